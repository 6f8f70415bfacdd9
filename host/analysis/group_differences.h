// Tests across participants of a per-participant difference (a contrast's
// effect A - B): is the group's mean difference 0?
//
// Per unit (a region, a voxel) each participant gives one difference or
// none (NaN). The test statistic is the one-sample t, mean / (sd / sqrt(n))
// over the n participants with a value, sd with n - 1 in the denominator;
// it is referred to Student's t with n - 1 degrees of freedom (two-sided,
// Boost.Math) and to its sign-flip distribution: under the null hypothesis
// of a difference symmetric about 0, every participant's sign may be
// flipped. The flips are every one of the 2^N sign patterns of the N
// participants where that is at most the number of permutations asked for
// (the test is then exact: p = the share of patterns whose |t| reaches the
// observed one, the observed pattern among them), else that many patterns
// drawn from the seed (p = (1 + those reaching it) / (1 + drawn)). The
// same patterns serve every unit, so a unit's p does not depend on the
// others or on the thread count.
//
// Voxels: per voxel where at least `minParticipants` participants have a
// value, the mean difference, t and its uncorrected sign-flip p, and one
// correction over the tested voxels: the family-wise error by the maximum
// statistic (p = the share of patterns whose largest |t| over the tested
// voxels reaches the voxel's |t|) or the false discovery rate
// (Benjamini-Hochberg q of the uncorrected p).
//
// Arithmetic: double, participants in the order given; a flipped pattern's
// sum is the same sum with the flipped values negated, and its sum of
// squares is the unflipped one, so sd^2 = (sum of squares - sum * mean) /
// (n - 1). |t| is infinite where that is 0 with a mean other than 0, and 0
// where the mean is 0. Maps are float (rounded from double); indices are
// the caller's voxel order.
#ifndef VELMORA_HOST_ANALYSIS_GROUP_DIFFERENCES_H
#define VELMORA_HOST_ANALYSIS_GROUP_DIFFERENCES_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host/analysis/group_statistics.h"

namespace velmora::analysis {

/// The sign patterns of a sign-flip test of N participants.
struct SignFlips {
    int participants = 0;
    bool exact = false;           ///< every pattern (2^N), the unflipped one first
    int patterns = 0;             ///< how many
    std::vector<uint8_t> flipped; ///< [pattern * participants + i]: 1 where participant i's sign is flipped
};

/// Every pattern when 2^participants <= permutations, else `permutations`
/// patterns drawn from `seed` (64-bit Mersenne twister, one bit per
/// participant). participants >= 1, permutations >= 1.
SignFlips signFlips(int participants, int permutations, uint64_t seed);

/// The sign-flip p when `reaching` of the patterns reach the observed |t|.
double signFlipP(const SignFlips& flips, int64_t reaching);

/// One unit's test.
struct GroupDifference {
    GroupSummary summary;  ///< n, mean, sd, the mean's 95 % interval, median, quartiles
    double t = NAN;        ///< the one-sample t (NaN for n < 2)
    double pT = NAN;       ///< two-sided p of t, Student t with n - 1 df
    double pSignFlip = NAN;  ///< two-sided sign-flip p
};

/// The test of `values` (values[i]: participant i's difference, NaN for
/// none; values.size() == flips.participants).
GroupDifference testGroupDifference(const std::vector<double>& values, const SignFlips& flips);

enum class Correction { Fwer, Fdr };

/// "fwer" or "fdr" (the option's words); parseCorrection returns false for another.
const char* correctionName(Correction c);
bool parseCorrection(const std::string& text, Correction& c);

/// The voxel test's maps: NaN where fewer than the minimum have a value.
struct VoxelGroupDifference {
    std::vector<float> effect;     ///< mean difference
    std::vector<float> t;          ///< one-sample t
    std::vector<float> p;          ///< uncorrected sign-flip p
    std::vector<float> corrected;  ///< family-wise (maximum statistic) p, or Benjamini-Hochberg q
    std::vector<float> count;      ///< participants with a value
    int64_t tested = 0;            ///< voxels with at least the minimum
};

/// The voxel test of `values` ([participant][voxel], NaN for none; every
/// participant the same voxel count) on `threads` threads (the results do
/// not depend on it).
VoxelGroupDifference voxelGroupDifference(const std::vector<std::vector<float>>& values, int minParticipants,
                                          const SignFlips& flips, Correction correction, int threads);

}  // namespace velmora::analysis

#endif
