// What a finished voxel-mode run of the plug-in estimated, read back from
// the stand-in host's workspace: the settings from the dialogs as they were
// answered, the linked series in linking order with the reference
// condition's onsets, and the selected voxels in unit order.
#ifndef VELMORA_HOST_ANALYSIS_RUN_REPLAY_H
#define VELMORA_HOST_ANALYSIS_RUN_REPLAY_H

#include <optional>
#include <string>

#include "host/analysis/voxel_estimates.h"
#include "host/standin/workspace.h"

namespace velmora::analysis {

struct ReplayedRun {
    int accessMode = 0;  ///< 2 (voxels in the VOIs) or 3 (voxels in the mask)
    EstimationSettings settings;
    std::string condition;  ///< the reference condition's name (its trial_type)
    VoxelStudy study;  ///< points into the workspace's time courses
};

/// The reason replayVoxelRun gives for a region-based run.
extern const char* const kNotVoxelBased;

/// The voxel-mode run recorded in `ws`, or nothing with the reason in `why`
/// (access mode 1, responses from the GLM, no linked series or no selected
/// voxel). The workspace must outlive the result.
std::optional<ReplayedRun> replayVoxelRun(const host::Workspace& ws, std::string& why);

}  // namespace velmora::analysis

#endif
