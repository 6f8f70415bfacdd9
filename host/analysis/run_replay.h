// What a finished run of the plug-in estimated, read back from the stand-in
// host's workspace: the settings from the dialogs as they were answered, the
// linked series in linking order with the reference condition's onsets, and
// the units in unit order: the selected voxels (access modes 2 and 3) or the
// regions with their mean time courses as the plug-in gathers them (mode 1).
#ifndef VELMORA_HOST_ANALYSIS_RUN_REPLAY_H
#define VELMORA_HOST_ANALYSIS_RUN_REPLAY_H

#include <optional>
#include <string>

#include "host/analysis/voxel_estimates.h"
#include "host/standin/workspace.h"

namespace velmora::analysis {

struct ReplayedRun {
    int accessMode = 0;  ///< 1 (regions), 2 (voxels in the VOIs) or 3 (voxels in the mask)
    EstimationSettings settings;
    std::string condition;  ///< the reference condition's name (its trial_type)
    /// Voxel modes: points into the workspace's time courses. Mode 1: unit r
    /// is region r (VOI order), its series in regionTimeCourses (a move of
    /// the run keeps the pointers valid; a copy does not).
    VoxelStudy study;
    int referenceCondition = 0;  ///< 0-based, into conditions
    /// The protocol's conditions (the first series' names) and their onsets
    /// in every pass: onsets[c][P].
    std::vector<std::string> conditions;
    std::vector<std::vector<std::vector<int32_t>>> onsets;
    /// Mode 1: per pass the regions' mean time courses, region r at r * volumes.
    std::vector<std::vector<float>> regionTimeCourses;
    std::vector<std::string> regionNames;  ///< mode 1: the VOIs' names
};

/// The reason replayVoxelRun gives for a region-based run.
extern const char* const kNotVoxelBased;

/// The voxel-mode run recorded in `ws`, or nothing with the reason in `why`
/// (access mode 1, responses from the GLM, no linked series or no selected
/// voxel). The workspace must outlive the result.
std::optional<ReplayedRun> replayVoxelRun(const host::Workspace& ws, std::string& why);

/// The run recorded in `ws` in any access mode (regions too), or nothing
/// with the reason in `why` (responses from the GLM, no linked series, no
/// unit). The workspace must outlive the result.
std::optional<ReplayedRun> replayRun(const host::Workspace& ws, std::string& why);

}  // namespace velmora::analysis

#endif
