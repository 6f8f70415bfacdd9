// The host's statistics of a voxel-mode run: the recomputed estimates of
// every analysed voxel, their statistics, and which voxels pass a threshold
// on the amplitude test. Shared by the map writer and the report.
#ifndef VELMORA_HOST_ANALYSIS_VOXEL_RESULTS_H
#define VELMORA_HOST_ANALYSIS_VOXEL_RESULTS_H

#include <optional>
#include <string>
#include <vector>

#include "host/analysis/run_replay.h"
#include "host/analysis/voxel_estimates.h"
#include "host/analysis/voxel_statistics.h"
#include "host/standin/workspace.h"

namespace velmora::analysis {

struct VoxelResults {
    ReplayedRun run;
    VoxelEstimates estimates;
    VoxelStatistics statistics;
    std::optional<Threshold> threshold;
    std::vector<bool> passing;  ///< [u]: passes the threshold (all false without one)
    int threads = 1;            ///< threads the estimation used
    double seconds = 0;         ///< wall-clock time of the estimation

    int units() const { return estimates.units; }
    bool singleTrial() const { return run.settings.singleTrial; }
    /// Units sorted for tables: response t descending, ties by unit.
    std::vector<int> tableOrder() const;
    /// The single trials fitted per unit: every pass's recorded trials, pooled.
    int fittedTrials() const;
};

/// Recomputes the voxel-mode run recorded in `ws` on `threads` threads.
/// Nothing, with the reason in `why`, when the run was not one the host
/// can recompute (see replayVoxelRun).
std::optional<VoxelResults> analyseVoxelRun(const host::Workspace& ws, const std::optional<Threshold>& threshold,
                                            int threads, bool keepDetails, std::string& why);

}  // namespace velmora::analysis

#endif
