// velmora bids's options, each declared once: its flag, value name, help
// and help group, how it is stored, and which level's processes it is
// passed on to (each participant's process, local or a SLURM task; the
// group level's SLURM job). The run options (host/session/run_options.h)
// stand beside them in the same help groups, and the processes' command
// lines are generated from both tables, so a process runs with exactly the
// options the dataset run was given.
#ifndef VELMORA_HOST_COMMANDS_BIDS_OPTIONS_H
#define VELMORA_HOST_COMMANDS_BIDS_OPTIONS_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/bids/bids_dataset.h"
#include "host/bids/group_members.h"
#include "host/session/run_command.h"

namespace velmora::cli {

struct BidsOptions {
    std::string bidsDir, outputDir, level;  ///< the positional arguments
    bids::Selection selection;
    std::string filterFile;                 ///< --bids-filter-file
    std::string mask;                       ///< --mask FILE|auto
    int jobs = 1;                           ///< --n-jobs
    bool jobsGiven = false;                 ///< --n-jobs on the command line
    std::string scheduler = "local";        ///< local | slurm
    std::vector<std::string> slurmOptions;  ///< --slurm-option values
    bool wait = false;                      ///< --wait
    std::string confoundsStrategy;          ///< --confounds-strategy ("" not given)
    /// The group level's own options (--min-participants, --background,
    /// --permutations, --correction), with their defaults.
    bids::GroupOptions group;
    RunRequest request;  ///< the run options
};

/// Registers the options of velmora bids on `cmd` (the positional arguments
/// are the command's), help group by group, each group's run options
/// before the command's own.
void addBidsOptions(CLI::App* cmd, BidsOptions& o);

/// The arguments (after the program) of one participant's process:
/// "bids BIDS_DIR OUTPUT_DIR participant", the task as resolved and every
/// option the participants are given; no labels (the launcher adds each
/// participant's) and no --n-jobs.
std::vector<std::string> participantArguments(const BidsOptions& o, const std::string& task);

/// The arguments (after the program) of the group level's job: "bids
/// BIDS_DIR OUTPUT_DIR group" and every option the group level reads.
std::vector<std::string> groupJobArguments(const BidsOptions& o);

}  // namespace velmora::cli

#endif
