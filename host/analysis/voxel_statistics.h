// Per-voxel statistics of the recomputed estimates: how many trials fit,
// how sure each single-trial mean is, whether the voxel responds at all,
// and how well the trapezoid describes its average response.
//
// Rules (the maps' sidecars say the same):
// - good fits: the number of pooled single trials whose fit is good;
// - half-width of each single-trial mean at the run's confidence level c
//   (the (1 - c) interval): t* sqrt(S), t* = p_to_t(c, m), the Student t
//   whose two-sided tail probability is c, with m the good fits as the
//   degrees of freedom (the plug-in's region-report rule for the degrees of
//   freedom) and S the squared standard error of avevarpos; 0 for identical
//   values (a slightly negative S from rounding counts as 0); -1 with fewer
//   than 2 good fits or fewer than 2 usable values of the measure (a good
//   fit's time can be negative, a missing value to every statistic);
// - response t: one-sample t of the trial responses against 0, each
//   trial's response being the mean percent signal change of its window
//   (over the pass's common length) against its own pre-onset baseline;
//   df = trials - 1. The fitted amplitudes cannot serve: the measure rule
//   makes every amplitude positive or a bad fit, and pure noise fits well
//   in about half of the trials, so a test of the fitted amplitudes (bad
//   fits as 0) against 0 finds nearly every silent voxel. 0 with fewer than
//   2 trials or when every response is 0; +-the largest float when the
//   responses are identical and not 0 (an infinite t);
// - p: one-sided (response above 0): 0.5 * t_to_p(t, df) for t >= 0, else
//   1 - 0.5 * t_to_p(-t, df), with the toolkit's incomplete beta function;
//   1 where t could not be formed;
// - q: Benjamini-Hochberg over every analysed voxel;
// - fit R²: mean across passes of each pass's explained variance of the
//   average response (bad fits 0).
// Every value is finite.
#ifndef VELMORA_HOST_ANALYSIS_VOXEL_STATISTICS_H
#define VELMORA_HOST_ANALYSIS_VOXEL_STATISTICS_H

#include <optional>
#include <string>
#include <vector>

#include "host/analysis/voxel_estimates.h"

namespace velmora::analysis {

/// Per-unit statistics (units as in VoxelEstimates), all float.
struct VoxelStatistics {
    std::vector<float> goodFits;            ///< single-trial analysis only
    std::vector<float> halfWidth[kFields];  ///< single-trial analysis only
    std::vector<float> responseT;           ///< always
    std::vector<float> responseP;           ///< always
    std::vector<float> responseQ;           ///< always
    std::vector<float> fitR2;               ///< always
};

/// The statistics of `estimates` at confidence level `confidence` (the
/// run's single-trial confidence level, e.g. 0.05 for 95 %), on `threads`
/// threads (the values do not depend on it).
VoxelStatistics voxelStatistics(const VoxelEstimates& estimates, bool singleTrial, float confidence, int threads = 1);

/// Benjamini-Hochberg q values of p[0..n-1] (double arithmetic, at most 1).
std::vector<float> benjaminiHochberg(const std::vector<float>& p);

/// A threshold on the response test: q <= value or p <= value.
struct Threshold {
    enum class Kind { Q, P } kind = Kind::Q;
    double value = 0.05;
    /// "q=0.05" or "p=0.001".
    std::string text() const;
};

/// Parses "q=0.05" or "p=0.001" (value in (0, 1]); nothing, with the
/// reason in `why`, otherwise.
std::optional<Threshold> parseThreshold(const std::string& text, std::string& why);

/// The --threshold option: nothing when `text` is empty, else the parsed
/// threshold; throws cli::InputError naming --threshold when it does not parse.
std::optional<Threshold> thresholdOption(const std::string& text);

/// Whether unit u passes the threshold.
inline bool passes(const VoxelStatistics& s, const Threshold& t, size_t u)
{
    const float v = t.kind == Threshold::Kind::Q ? s.responseQ[u] : s.responseP[u];
    return double(v) <= t.value;
}

}  // namespace velmora::analysis

#endif
