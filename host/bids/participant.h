// The participant level of `velmora bids` for one participant, in this
// process: per analysis (session) the runs found in the dataset go through
// the run path of `velmora run` (runRequest), with the outputs under BIDS
// derivative names:
//   OUTPUT_DIR/sub-L/[ses-S/]func/<stem>_desc-<map>_map.nii.gz + .json  each map
//   .../<stem>_desc-<map>valid_mask.nii.gz + .json  where each map has an estimate
//   .../<stem>_contrast-<c>_stat-<s>[_desc-<d>]_statmap.nii.gz + .json  voxel statistics
//   .../<stem>_desc-latency_maps.nii.gz + .json  the maps as one 4D image, the plug-in's values
//   .../<stem>_answers.json              the answers used (for --answers)
//   .../<stem>_desc-brain_mask.nii.gz    the mask used (mode 3, derivatives or auto)
//   .../<stem>_desc-<units>_timing.tsv + .json  the tidy results table
//   .../<stem>_log.txt                   the plug-in's log
//   .../<stem>_tables/                   the plug-in's tables and curve files
//   OUTPUT_DIR/<stem-without-task-and-space>.html  the run's report (sub-L.html)
//   OUTPUT_DIR/logs/sub-L_status.json, sub-L.log    status and messages
#ifndef VELMORA_HOST_BIDS_PARTICIPANT_H
#define VELMORA_HOST_BIDS_PARTICIPANT_H

#include <iosfwd>
#include <string>

#include "host/bids/bids_dataset.h"
#include "host/bids/participant_status.h"
#include "host/session/run_command.h"

namespace velmora::bids {

/// How every participant is analysed.
/// The confound columns regressed by default with --derivatives: the six
/// motion parameters and the white-matter and CSF signals.
constexpr const char* kDefaultConfoundsStrategy = "motion6+wm+csf";

struct ParticipantOptions {
    std::string outputDir;
    /// Everything but the runs: --rois, --roi-names, --mask FILE, --answers,
    /// --plugin, --tr, --glm-fir and the dialog flags.
    cli::RunRequest base;
    bool maskAuto = false;  ///< --mask auto
    int accessMode = 1;     ///< from --mode or the answers file
    std::string condition;  ///< the trial_type every participant maps
    bool glmPath = false;   ///< the GLM deconvolves each participant's first trial type
    /// --confounds-strategy: the columns of each run's confounds table (from
    /// the derivatives) to regress, as --confound-columns takes them; "none":
    /// no confounds. Given: a run without a table is a failure; the default:
    /// such an analysis is only filtered, with a line.
    std::string confoundsStrategy = kDefaultConfoundsStrategy;
    bool confoundsStrategyGiven = false;
};

/// The access mode the request's answers choose (flags, then the answers
/// file; 1 by default). Throws cli::InputError for a bad answer or file.
int requestedAccessMode(const cli::RunRequest& request);

/// Maps one participant and writes its status file. Messages (one
/// "velmora: ..." line each) go to `messages` and to logs/sub-L.log.
ParticipantStatus runParticipant(const Dataset& dataset, const std::string& label, const ParticipantOptions& options,
                                 std::ostream& messages);

}  // namespace velmora::bids

#endif
