// The host's statistics of a voxel-mode run.
#include "host/analysis/voxel_results.h"

#include <algorithm>
#include <chrono>
#include <numeric>

namespace velmora::analysis {

std::vector<int> VoxelResults::tableOrder() const
{
    std::vector<int> order(static_cast<size_t>(units()));
    std::iota(order.begin(), order.end(), 0);
    const std::vector<float>& key = statistics.responseT;
    // Units start in increasing order and the sort is stable, so equal t values keep the lower
    // unit first. With t values {1, 3, 3} the order is 1, 2, 0.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key[size_t(a)] > key[size_t(b)]; });
    return order;
}

int VoxelResults::fittedTrials() const
{
    // The counts are per pass and shared by the units, so the sum is already per unit: passes with
    // 40 and 38 recorded trials give 78.
    return std::accumulate(estimates.recordedTrials.begin(), estimates.recordedTrials.end(), 0);
}

std::optional<VoxelResults> analyseVoxelRun(const host::Workspace& ws, const std::optional<Threshold>& threshold,
                                            int threads, bool keepDetails, std::string& why)
{
    std::optional<ReplayedRun> run = replayVoxelRun(ws, why);
    if (!run)
        return std::nullopt;
    VoxelResults r;
    r.run = std::move(*run);
    r.threads = std::max(1, threads);
    // The clock covers both the estimates and the statistics, but not the replay above.
    const auto start = std::chrono::steady_clock::now();
    r.estimates = estimateVoxels(r.run.study, r.run.settings, r.threads, keepDetails);
    r.statistics = voxelStatistics(r.estimates, r.run.settings.singleTrial, r.run.settings.confidenceLevel, r.threads);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Sized even without a threshold, so that callers can index it by unit either way.
    r.passing.assign(size_t(r.units()), false);
    if (threshold) {
        r.threshold = threshold;
        for (size_t u = 0; u < r.passing.size(); u++)
            r.passing[u] = passes(r.statistics, *threshold, u);
    }
    return r;
}

}  // namespace velmora::analysis
