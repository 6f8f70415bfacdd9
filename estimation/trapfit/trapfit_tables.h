// The tables of the bounded trapezoid search (internal), built in named
// steps: levels, partial sums, rise, fall and bounds (see trapfit_search.h
// for what the bounds mean and trapfit_search.cpp for their slacks).
//
// Indices are 0-based; tables of pairs are stored by [i3 * n + i2] (plateau
// levels, relaxed bounds) or by [i2 * n + i1] / [i3 * n + i4] (ramp terms).
// Levels and partial scores are float and computed exactly as the
// exhaustive search computes them; every bound term is double.
#ifndef VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_TABLES_H
#define VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_TABLES_H

#include "estimation/trapfit/trapfit_paths.h"
#include "estimation/trapfit/trapfit_workspace.h"

namespace trapfit_detail {

/// Constants of a ramp of k samples (k = 1 .. kMaxBoundedWindow - 1, 0 at
/// k = 0), with rise weights w = t / k, t = 1..k: computed once per process.
/// The forward tables are indexed by k; the reversed ones by
/// kMaxBoundedWindow - k, so that a loop over i1 for a fixed i2 (k = i2 - i1
/// falling) reads them in increasing order.
struct RampConstants {
    static constexpr int kSize = kMaxBoundedWindow + 1;
    double index[kSize];    ///< k as a double
    double sumW2[kSize];    ///< sum w^2 = (k + 1)(2k + 1) / 6k
    double sum1W2[kSize];   ///< sum (1 - w)^2 = (k - 1)(2k - 1) / 6k
    double inverse[kSize];  ///< 1 / k
    double sumW1W[kSize];   ///< sum w (1 - w) = (k^2 - 1) / 6k
    double riseInv[kSize];  ///< 1 / (4 sum w^2)
    double fallInv[kSize];  ///< 1 / (4 sum (1 - w)^2), 0 for k = 1
    double revIndex[kSize], revSumW2[kSize], revSum1W2[kSize], revInverse[kSize], revSumW1W[kSize], revRiseInv[kSize];
};

/// The process-wide ramp constants (built on first use, thread-safe).
const RampConstants& ramp_constants();

/// One candidate pair of the search.
struct Candidate {
    double bound;
    int b, c;
};

/// Every table of one window g[0..n-1] (storage in a FitWorkspace).
struct SearchTables {
    int n = 0;
    double factor = 0;                    ///< lower bound of the float rounding of a score
    double allowance = 0;                 ///< absolute allowance for double rounding
    double slack = 0;                     ///< per ramp sample: float ramp vs real ramp
    const RampConstants* ramp = nullptr;  ///< ramp_constants()

    float* l1 = nullptr;         ///< L1[i1]
    float* l3 = nullptr;         ///< L3[i4]
    float* p1 = nullptr;         ///< exact float partial score through i1
    float* l2 = nullptr;         ///< L2[i3 * n + i2]
    double* tail = nullptr;      ///< real tail sum after i4
    double* prefixG = nullptr;   ///< [0..n], sums of g
    double* prefixG2 = nullptr;  ///< [0..n], sums of g^2
    double* prefixJG = nullptr;  ///< [0..n], sums of j g[j]
    double* riseB = nullptr;     ///< [i2 * n + i1]
    double* riseC = nullptr;     ///< [i2 * n + i1], with base(i1) and the ramp slack
    double* fallB = nullptr;     ///< [i3 * n + i4]
    double* fallC = nullptr;     ///< [i3 * n + i4], with tail(i4) and the ramp slack
    double* minRise = nullptr;   ///< relaxed minimum over i1 < i2, per i2
    double* minFall = nullptr;   ///< relaxed minimum over i4 > i3, per i3
    double* relaxed = nullptr;   ///< relaxed pair bounds [i3 * n + i2]
    double* scratch = nullptr;   ///< n doubles for the steps
    double* wideL1 = nullptr;    ///< l1, l3, p1 and one row of l2 as doubles (n each)
    double* wideL3 = nullptr;
    double* wideP1 = nullptr;
    double* wideL2 = nullptr;
    double* riseBuf = nullptr;        ///< n doubles: one pair's rise terms
    double* fallBuf = nullptr;        ///< n doubles: one pair's fall terms
    Candidate* candidates = nullptr;  ///< one per pair, at most n^2 / 2
};

/// Builds every table of g[0..n-1] (finite, |g| <= kMaxBoundedMagnitude,
/// 4 <= n <= kMaxBoundedWindow) with the loops of `path` (avx2 and avx512
/// share the AVX2 build), in the storage of `workspace`.
void build_search_tables(const float* g, int n, SimdPath path, FitWorkspace& workspace, SearchTables& t);

/// The steps after the storage and the slacks are set, one loop set per
/// instruction-set path (the same source compiled twice).
void build_table_steps_generic(const float* g, SearchTables& t);
void build_table_steps_avx2(const float* g, SearchTables& t);

}  // namespace trapfit_detail

#endif
