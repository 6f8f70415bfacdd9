// velmora bids's options: the command line of a participant's process and
// that of the group level's job, parsed by the command, set exactly the
// options of the dataset run that the level takes, whatever their words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/commands/bids_options.h"
#include "host/session/run_options.h"

namespace {

using namespace velmora::cli;

/// `arguments` (after the program) parsed as velmora bids parses them.
/// every: each option was given.
BidsOptions parsed(std::vector<std::string> arguments, bool every = false)
{
    CLI::App app;
    BidsOptions o;
    CLI::App* cmd = app.add_subcommand("bids");
    cmd->add_option("bids_dir", o.bidsDir)->required();
    cmd->add_option("output_dir", o.outputDir)->required();
    cmd->add_option("analysis_level", o.level)->required();
    addBidsOptions(cmd, o);
    std::reverse(arguments.begin(), arguments.end());  // CLI11 takes them last first
    app.parse(arguments);
    if (every) {
        for (const CLI::Option* option : cmd->get_options())
            if (!option->get_positional() && option->get_name() != "--help") {
                EXPECT_GT(option->count(), 0u) << option->get_name() << " is missing from the test's command line";
            }
    }
    return o;
}

TEST(BidsOptions, EachLevelsProcessesGetTheOptionsTheyTakeWordForWord)
{
    // Every option, its words ones a shell or a parser would take apart.
    const BidsOptions given = parsed(
        {"bids", "in dir", "out'dir", "participant",
         // the dataset, the inputs and the preparation
         "--participant-label", "01", "--participant-label", "a b", "--task", "t$(touch x)", "--session", "; s",
         "--run", "1", "--run", "-n", "--bids-filter-file", "f'f.json", "--derivatives", "d\nd", "--space", "MNI*",
         "--mask", "--mask", "--confounds-strategy", "motion6 `x`", "--rois", "r o.nii", "--roi-names", "\"n\".tsv",
         "--tr", "1500.25", "--glm-fir", "6", "--high-pass", "100", "--detrend", "none",
         // the answers and the output
         "--mode", "3", "--condition", "$HOME", "--factor", "2", "--interpolate", "yes", "--window", "16000",
         "--single-trial", "yes", "--confidence", "0.9", "--return-to-baseline", "no", "--use-glm", "yes",
         "--first-beta", "1", "--last-beta", "5", "--answers", "a&&b.json", "--threads", "3", "--threshold",
         "q=0.05'", "--voxel-trials", "--intervals", "50", "--contrast", "a-b", "--contrast", "c d-e",
         "--seed", "7", "--viewer", "--plugin", "p\\p.so", "--verbose", "--n-jobs", "4",
         // the cluster and the group
         "--scheduler", "slurm", "--slurm-option", "--time=1", "--wait", "--min-participants", "2",
         "--background", "#b.nii", "--permutations", "99", "--correction", "fdr"},
        true);

    const std::vector<std::string> participant = participantArguments(given, "resolved task");
    ASSERT_GE(participant.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(participant.begin(), participant.begin() + 4),
              (std::vector<std::string>{"bids", "in dir", "out'dir", "participant"}));
    const BidsOptions p = parsed(participant);
    EXPECT_EQ(p.selection.task, "resolved task");
    EXPECT_TRUE(p.selection.labels.empty()) << "the launcher adds each participant's label";
    EXPECT_EQ(p.selection.session, given.selection.session);
    EXPECT_EQ(p.selection.runs, given.selection.runs);
    EXPECT_EQ(p.filterFile, given.filterFile);
    EXPECT_EQ(p.selection.derivatives, given.selection.derivatives);
    EXPECT_EQ(p.selection.space, given.selection.space);
    EXPECT_EQ(p.mask, given.mask);
    EXPECT_EQ(p.confoundsStrategy, given.confoundsStrategy);
    EXPECT_EQ(runOptionArguments(p.request, kBidsCommand), runOptionArguments(given.request, kBidsCommand));
    // Neither the count of processes, the cluster nor the group level.
    EXPECT_EQ(p.jobs, 1);
    EXPECT_EQ(p.scheduler, "local");
    EXPECT_TRUE(p.slurmOptions.empty() && !p.wait);
    EXPECT_EQ(p.group.permutations, BidsOptions{}.group.permutations);
    EXPECT_EQ(p.group.background, "");

    const std::vector<std::string> group = groupJobArguments(given);
    ASSERT_GE(group.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(group.begin(), group.begin() + 4),
              (std::vector<std::string>{"bids", "in dir", "out'dir", "group"}));
    const BidsOptions g = parsed(group);
    EXPECT_EQ(g.selection.labels, given.selection.labels);
    EXPECT_EQ(g.selection.task, given.selection.task);
    EXPECT_EQ(g.selection.session, given.selection.session);
    EXPECT_EQ(g.group.minParticipants, 2);
    EXPECT_EQ(g.group.background, given.group.background);
    EXPECT_EQ(g.group.permutations, 99);
    EXPECT_EQ(g.group.correction, "fdr");
    // Of the run options, those the group level reads, and only those.
    const std::vector<std::string> read = runOptionArguments(given.request, kBidsGroup);
    EXPECT_EQ(read, (std::vector<std::string>{"--threads", "3", "--threshold", "q=0.05'", "--contrast", "a-b",
                                              "--contrast", "c d-e", "--seed", "7", "--viewer", "--condition",
                                              "$HOME"}));
    EXPECT_EQ(runOptionArguments(g.request, kBidsCommand), read);
    EXPECT_TRUE(g.selection.runs.empty() && g.filterFile.empty() && g.selection.derivatives.empty() &&
                g.selection.space.empty() && g.mask.empty() && g.confoundsStrategy.empty());
    EXPECT_EQ(g.jobs, 1);
    EXPECT_EQ(g.scheduler, "local");
}

TEST(BidsOptions, OptionsAtTheirDefaultsAreNotRepeated)
{
    const BidsOptions given = parsed({"bids", "in", "out", "participant"});
    EXPECT_EQ(participantArguments(given, "flash"),
              (std::vector<std::string>{"bids", "in", "out", "participant", "--task", "flash"}));
    EXPECT_EQ(groupJobArguments(given), (std::vector<std::string>{"bids", "in", "out", "group"}));
}

}  // namespace
