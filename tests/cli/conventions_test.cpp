// Command-line conventions: --version on every subcommand, --nprocs beside
// --n-jobs (BIDS Apps), -v/--verbose for the plug-in's log on the terminal,
// `velmora run --mask auto`, and the first missing input named with a hint.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"
#include "host/bids/auto_mask.h"
#include "host/nifti/nifti_io.h"
#include "host/simulation/simulate.h"
#include "study_fixture.h"

namespace {

using namespace velmora::clitest;
using namespace velmora::cli;
namespace image = velmora::image;

TEST(Conventions, EverySubcommandTakesVersion)
{
    for (const char* command : {"", "info", "run", "simulate", "demo", "bids", "design"}) {
        SCOPED_TRACE(command);
        const Completed r = runVelmora(*command ? Args{command, "--version"} : Args{"--version"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("velmora ") + VELMORA_VERSION + "\n");
    }
}

TEST(Conventions, NprocsIsTheParticipantCountOfNJobs)
{
    TempDir dir;
    ASSERT_EQ(runVelmora({"simulate", "--participants", "1", "--out", dir / "sim"}).status, 0);
    for (const char* flag : {"--n-jobs", "--nprocs"}) {
        const Completed r = runVelmora(
            {"bids", dir / "sim/bids", dir / "out", "participant", "--mode", "3", "--mask", "auto", flag, "0"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("must be at least 1"), std::string::npos) << flag << ": " << r.err;
    }
}

// Every command that runs the plug-in keeps the terminal short by default:
// no log line on standard output, no dialog on standard error; the whole
// log is in its log file either way, and -v shows it as it comes (for
// velmora run and a participant of velmora bids, the same bytes), with
// each dialog and its answer.
TEST(Conventions, VerboseShowsThePluginsLogWhichIsInTheLogFileEitherWay)
{
    SmallStudy study;
    const std::string dir = study.dir.path();
    ASSERT_EQ(runVelmora({"simulate", "--participants", "1", "--out", dir + "/sim"}).status, 0);
    const std::string atlas = dir + "/sim/atlas/tpl-SimTemplate_atlas-planted_dseg";
    struct Case {
        std::string name;
        std::function<Args(const std::string& out)> args;
        std::string log;      ///< the log file, below out
        bool stdoutIsTheLog;  ///< with -v standard output is the log file's bytes
    };
    const Case cases[] = {
        {"run", [&](const std::string& out) { return argsReplaced(study.runArgs(), "--out", out); }, "velmora.log",
         true},
        {"demo", [](const std::string& out) { return Args{"demo", "--out", out}; }, "results/velmora.log", false},
        {"bids",
         [&](const std::string& out) {
             return Args{"bids",   dir + "/sim/bids", out,      "participant", "--rois",
                         atlas + ".nii.gz", "--roi-names", atlas + ".tsv", "--window", "14000"};
         },
         "sub-01/func/sub-01_task-flash_log.txt", true},
    };
    const std::string logLine = "Velmora Map> Starting Velmora Map plugin ...";
    for (const Case& c : cases) {
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(c.name + (verbose ? " -v" : ""));
            const std::string out = dir + "/" + c.name + (verbose ? "-verbose" : "");
            Args args = c.args(out);
            if (verbose)
                args.push_back("-v");
            const Completed r = runVelmora(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string log = readFile(out + "/" + c.log);
            EXPECT_NE(log.find(logLine), std::string::npos) << c.log;
            EXPECT_EQ(r.out.find(logLine) != std::string::npos, verbose) << r.out;
            EXPECT_EQ(r.err.find("velmora: ? ") != std::string::npos, verbose) << r.err;
            if (verbose && c.stdoutIsTheLog) {
                EXPECT_TRUE(r.out == log) << "standard output is not the log file";
            }
        }
    }
    // The dialogs of a participant are in its log of messages either way.
    EXPECT_NE(readFile(dir + "/bids/logs/sub-01.log").find("velmora: ? "), std::string::npos);
}

TEST(Conventions, RunMaskAutoIsTheMeanBoldsBrainMask)
{
    TempDir dir;
    const SimulatedStudy files = writeSimulation(demoSimulation(), dir / "study");
    const Completed r = runVelmora({"run", "--bold", files.bold[0], "--bold", files.bold[1], "--events",
                                    files.events[0], "--events", files.events[1], "--mask", "auto", "--mode", "3",
                                    "--single-trial", "no", "--out", dir / "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both runs' masks by the rule velmora bids uses, intersected.
    std::vector<uint8_t> expected = velmora::bids::autoMask(readNifti(files.bold[0]));
    const std::vector<uint8_t> second = velmora::bids::autoMask(readNifti(files.bold[1]));
    int64_t count = 0;
    for (size_t v = 0; v < expected.size(); v++)
        count += expected[v] = expected[v] && second[v];
    ASSERT_GT(count, 0);
    EXPECT_NE(r.err.find("--mask auto: " + std::to_string(count) + " voxels"), std::string::npos) << r.err;
    // The analysed voxels are the mask's: 0 outside it in every map.
    const image::Image onset = readNifti(dir / "out/latency_desc-onset_map.nii.gz");
    for (size_t v = 0; v < expected.size(); v++) {
        if (!expected[v]) {
            ASSERT_EQ(onset.values[v], 0.0f) << v;
        }
    }
    EXPECT_EQ(onset.nonFinite + [&] {
                  int64_t estimated = 0;
                  for (float x : onset.values)
                      estimated += x != 0.0f;
                  return estimated;
              }(),
              count);  // every mask voxel has an estimate (a value) or none (NaN, read as 0 and counted)
    const nlohmann::json side = nlohmann::json::parse(readFile(dir / "out/latency.json"));
    EXPECT_EQ(side["Settings"]["inputs"]["mask"], "auto (from the mean BOLD)");
}

TEST(Conventions, TheFirstMissingInputIsNamedWithWhereAStudyComesFrom)
{
    TempDir dir;
    const Completed r = runVelmora({"run", "--bold", dir / "run-1_bold.nii.gz", "--events", dir / "run-1_events.tsv",
                                    "--rois", dir / "rois.nii.gz", "--out", dir / "out"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "velmora: --bold: " + dir / "run-1_bold.nii.gz" +
                         ": no such file (velmora simulate --out DIR writes a study to try; velmora run --help lists "
                         "the inputs)\n");
    EXPECT_FALSE(exists(dir / "out"));
}

}  // namespace

namespace {

using namespace velmora::clitest;

TEST(Conventions, BidsFilterFileSelectsTheBoldSeriesAsFmriprepsDoes)
{
    TempDir dir;
    ASSERT_EQ(runVelmora({"simulate", "--participants", "1", "--out", dir / "sim"}).status, 0);
    const Args base = {"bids", dir / "sim/bids", "", "participant", "--mode", "3", "--mask", "auto",
                       "--single-trial", "no", "--bids-filter-file", ""};
    struct Case {
        const char* name;
        std::string filter;
        int status;
        std::vector<std::string> runs;  // the runs mapped, or the parts of the error line
    };
    const Case cases[] = {
        {"one run", R"({"bold": {"run": 2}, "t1w": {"datatype": "anat"}})", 0, {"run-2"}},
        {"a list, an absent entity, the suffix", R"({"bold": {"run": [1, "02"], "acquisition": null, "suffix": "bold"}})",
         0, {"run-1", "run-2"}},
        {"no bold query", R"({"fmap": {"datatype": "fmap"}})", 0, {"run-1", "run-2"}},
        {"an entity that is no entity", R"({"bold": {"colour": "red"}})", 2,
         {"velmora: --bids-filter-file: ", "\"colour\", which is no entity"}},
        {"a value of another kind", R"({"bold": {"run": 1.5}})", 2, {"\"run\" must be a label"}},
        {"not JSON", "{bold", 2, {"not a JSON object of queries"}},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string filter = dir / ("filter" + std::to_string(k) + ".json");
        const std::string out = dir / ("out" + std::to_string(k++));
        writeFile(filter, c.filter);
        Args args = base;
        args[2] = out;
        args.back() = filter;
        const Completed r = runVelmora(args);
        ASSERT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            for (const std::string& part : c.runs)
                EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
            EXPECT_FALSE(exists(out + "/sub-01"));
            continue;
        }
        const nlohmann::json side =
            nlohmann::json::parse(readFile(out + "/sub-01/func/sub-01_task-flash_desc-latency_maps.json"));
        const nlohmann::json& bold = side["Settings"]["inputs"]["bold"];
        ASSERT_EQ(bold.size(), c.runs.size()) << bold.dump();
        for (size_t i = 0; i < c.runs.size(); i++)
            EXPECT_NE(bold[i].get<std::string>().find(c.runs[i]), std::string::npos) << bold.dump();
    }
}

}  // namespace
