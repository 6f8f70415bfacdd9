// The run options' table: each command takes exactly the options the table
// gives it, and a participant's generated command line sets the same
// options as the dataset run was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/commands/commands.h"
#include "host/session/run_options.h"

namespace {

using namespace velmora::cli;

/// A value each option takes (a switch: none), different from its default.
std::string sampleValue(const RunOption& o)
{
    static const std::map<std::string, std::string> samples = {
        {"--tr", "1500.25"},         {"--glm-fir", "6"},      {"--threads", "3"},         {"--seed", "7"},
        {"--high-pass", "100"},      {"--detrend", "none"},   {"--threshold", "q=0.05"},  {"--intervals", "50"},
        {"--contrast", "a-b"},       {"--mode", "3"},         {"--condition", "faces"},   {"--factor", "2"},
        {"--interpolate", "yes"},    {"--window", "16000"},   {"--single-trial", "yes"},  {"--confidence", "0.9"},
        {"--return-to-baseline", "no"}, {"--use-glm", "yes"}, {"--first-beta", "1"},      {"--last-beta", "5"},
        {"--maps-out", "m.nii.gz"},  {"--out", "outdir"}};
    if (o.valueName.empty())
        return "";
    const auto at = samples.find(o.flag);
    return at != samples.end() ? at->second : "some " + o.flag.substr(2) + ".file";
}

/// Parses `arguments` (after the program name) with the real commands.
void parseWithCommands(std::vector<std::string> arguments)
{
    CLI::App app("velmora");
    const Command run = addRunCommand(app);  // each holds the options it parses into
    const Command bids = addBidsCommand(app);
    app.require_subcommand(1);
    std::reverse(arguments.begin(), arguments.end());  // CLI11 takes them last first
    app.parse(arguments);
}

TEST(RunOptions, EachCommandTakesExactlyTheOptionsTheTableGivesIt)
{
    const std::vector<std::pair<RunSurface, std::vector<std::string>>> commands = {
        {kRunCommand, {"run", "--bold", "b.nii"}},
        {kBidsCommand, {"bids", "in", "out", "participant"}},
    };
    for (const RunOption& o : runOptions())
        for (const auto& [surface, start] : commands) {
            std::vector<std::string> arguments = start;
            arguments.push_back(o.flag);
            if (!o.valueName.empty())
                arguments.push_back(sampleValue(o));
            SCOPED_TRACE(start.front() + " " + o.flag);
            if (o.surfaces & surface)
                EXPECT_NO_THROW(parseWithCommands(arguments));
            else
                EXPECT_THROW(parseWithCommands(arguments), CLI::ParseError);
        }
}

/// Every option of the table registered on one app, as `surface` has them.
void addAll(CLI::App& app, RunRequest& request, RunSurface surface)
{
    for (const char* group : {"Inputs", "Preparation of the series", "Dialog answers", "Output", "Group"})
        addRunOptions(&app, request, surface, group);
}

TEST(RunOptions, AGeneratedCommandLineSetsTheSameOptions)
{
    for (const RunSurface surface : {kRunCommand, kBidsCommand}) {
        // Every option given, a repeatable one twice.
        RunRequest given;
        CLI::App first;
        addAll(first, given, surface);
        std::vector<std::string> arguments;
        for (const RunOption& o : runOptions())
            if (o.surfaces & surface)
                for (int k = 0; k < (o.flag == "--contrast" ? 2 : 1); k++) {
                    arguments.push_back(o.flag);
                    if (!o.valueName.empty())
                        arguments.push_back(sampleValue(o) + (k > 0 ? "x" : ""));
                }
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        first.parse(reversed);

        const std::vector<std::string> generated = runOptionArguments(given, surface);
        RunRequest again;
        CLI::App second;
        addAll(second, again, surface);
        std::vector<std::string> generatedReversed(generated.rbegin(), generated.rend());
        second.parse(generatedReversed);

        for (const RunOption& o : runOptions()) {
            if ((o.surfaces & surface) == 0)
                continue;
            SCOPED_TRACE(o.flag);
            EXPECT_FALSE(o.values(given).empty());
            EXPECT_EQ(o.values(again), o.values(given));
        }
        // Nothing given, nothing generated: defaults are not repeated.
        EXPECT_TRUE(runOptionArguments(RunRequest{}, surface).empty());
    }
}

}  // namespace
