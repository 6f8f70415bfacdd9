// How sure each average-trial estimate is, and whether two conditions
// differ: the trials of each run are resampled and the trial average is
// refitted for every resample exactly as the plug-in fits it.
//
// The estimate of a unit (region or voxel) and condition is the plug-in's:
// per run the trapezoid fit of the average of the condition's trials, then
// the mean over the runs with a usable value (the maps' rule). A resample
// replaces each run's trials by as many drawn from them; its estimate is the
// one the plug-in would give for a protocol listing the drawn trials in
// their time order (a trial drawn twice is added twice; the common window
// length is the shortest window drawn; the baseline is the drawn trials'
// mean baseline). Windows are cut and resampled once per unit; only the
// average is re-formed per resample.
//
// Intervals: the bootstrap of the trials within each run, percentile
// interval. The times move in steps of the resampled interval dt: per run a
// resample's estimate is a multiple of dt, so the replicates lie on a
// lattice and many tie. The interval's ends are replicate values taken from
// the mid-distribution (a value's tied replicates count half below and half
// above it: lower = the smallest value with at least n alpha / 2 replicates
// below it so counted, upper likewise from above), the rule that makes a
// discrete statistic's intervals and tests neither liberal nor conservative
// (ordinary order statistics include a tied end whole and over-cover: 99.9 %
// instead of 95 % at dt = 1 s). An interval from a standard error (mean +-
// z se) cuts through the lattice instead, and a bias correction (BCa) is
// not defined where a quarter of the replicates equal the estimate. The
// jackknife is not used: leaving one trial out of twenty rarely moves a
// breakpoint by a step, so the leave-one-out estimates mostly tie and its
// standard error collapses (the delete-one jackknife of a non-smooth
// statistic, like that of the median, is not consistent).
//
// Contrasts A - B: the effect is A's estimate minus B's. Its interval: the
// same percentile interval of the differences of A's and B's resamples (A's
// and B's trials drawn independently). Its p: the permutation test that
// exchanges the A and B labels of the trials within each run (same counts),
// two-sided, on the difference; under the null of one response for both
// conditions the labels are exchangeable, so the test keeps its level
// whatever the estimator's distribution. Ties count half (mid-p): p = (#{|d*|
// > |d|} + (1 + #{|d*| = |d|}) / 2) / (1 + G), G the permutations with both
// estimates usable (the observed labelling counted as one of them). Then
// Benjamini-Hochberg q over the units.
//
// Draws are shared by every unit: resample r of a condition draws the same
// trials in every region and voxel (as a resample of whole trials of the
// study does), so the differences between regions keep their shared noise.
// They come from a generator seeded with the run's seed and the
// condition's (or the contrast's) name, drawn before any unit is
// estimated, so the results do not depend on the thread count or on which
// units are analysed.
//
// Units are as in VoxelEstimates (0-based, the plug-in's order). Times in
// s, amplitudes in percent signal change, single precision; NaN where
// there is no value (a bad fit of the estimate, fewer than half of the
// resamples usable, a condition without trials, or a run with one trial of
// it, which cannot be resampled).
#ifndef VELMORA_HOST_ANALYSIS_TRIAL_RESAMPLING_H
#define VELMORA_HOST_ANALYSIS_TRIAL_RESAMPLING_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/analysis/voxel_estimates.h"

namespace velmora::analysis {

/// The seed of a run when none is given.
constexpr uint64_t kDefaultResamplingSeed = 1;

/// One condition's trials: its onsets (msec, before the trial rules) in
/// every pass (run) of the study.
struct ConditionOnsets {
    std::string name;
    std::vector<std::vector<int32_t>> onsetsMs;  ///< [pass]
};

struct ResamplingRequest {
    int resamples = 1000;  ///< B: bootstrap resamples, and permutations per contrast
    uint64_t seed = kDefaultResamplingSeed;
    /// 1 - the intervals' confidence (0.05: 95 % intervals).
    float alpha = 0.05f;
    std::vector<ConditionOnsets> conditions;
    /// (a, b): condition a minus condition b, indices into conditions.
    std::vector<std::pair<int, int>> contrasts;
    /// Keep every resample's estimate (for differences between units).
    bool keepReplicates = false;
};

/// Per unit, one measure.
struct UnitInterval {
    std::vector<float> estimate;  ///< the plug-in's value (NaN: bad fit)
    std::vector<float> se;        ///< standard deviation of the usable resamples
    std::vector<float> lower;     ///< percentile interval
    std::vector<float> upper;
    std::vector<int> usable;  ///< resamples with a usable value
};

struct ConditionIntervals {
    std::string name;
    std::vector<int> trials;  ///< per pass, after the trial rules
    UnitInterval field[kFields];
    /// replicates[f][r * units + u] (keepReplicates): resample r's estimate, -1 unusable.
    std::vector<float> replicates[kFields];
};

struct ContrastResult {
    int a = 0, b = 0;              ///< condition indices
    UnitInterval field[kFields];   ///< effect = estimate of a - estimate of b
    std::vector<float> p[kFields];  ///< permutation p (NaN without an effect)
    std::vector<float> q[kFields];  ///< Benjamini-Hochberg over the units with a p
    std::vector<int> permutations[kFields];  ///< permutations with both estimates usable
};

struct ResamplingResults {
    int units = 0;
    int resamples = 0;
    uint64_t seed = 0;
    float alpha = 0.05f;
    std::vector<ConditionIntervals> conditions;
    std::vector<ContrastResult> contrasts;
};

/// Resamples the trials of every condition of `request` for every unit of
/// `series` (its passes' series and units; its passes' own onsets are not
/// used) with the plug-in's `settings`, on `threads` threads (the values do
/// not depend on it).
ResamplingResults resampleTrials(const VoxelStudy& series, const EstimationSettings& settings,
                                 const ResamplingRequest& request, int threads);

/// The trials that resample `resample` of condition `condition` of
/// `request` draws in each pass: indices into the pass's trials that the
/// trial rules keep, in increasing order (a trial drawn twice twice).
std::vector<std::vector<int>> drawnTrials(const VoxelStudy& series, const EstimationSettings& settings,
                                          const ResamplingRequest& request, int condition, int resample);

/// The difference of one measure between two units of one condition
/// (unit a minus unit b) with its percentile interval over the shared
/// resamples: needs keepReplicates.
struct UnitDifference {
    float effect = 0, se = 0, lower = 0, upper = 0;
    int usable = 0;
};
UnitDifference unitDifference(const ResamplingResults& results, int condition, int field, int a, int b);

/// The percentile interval of values[0..n-1] (sorted in place) at 1 - alpha
/// from the mid-distribution: lower = the smallest value x with #(< x) +
/// #(= x) / 2 >= n alpha / 2, upper = the largest with #(> x) + #(= x) / 2 >=
/// n alpha / 2; NaN for n = 0.
void percentileInterval(std::vector<float>& values, float alpha, float& lower, float& upper);

}  // namespace velmora::analysis

#endif
