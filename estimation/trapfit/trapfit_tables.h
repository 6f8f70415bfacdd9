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
/// falling) reads them in increasing order. kPad zeros follow the last
/// entry, so that a vector loop may read whole vectors past a row's end.
struct RampConstants {
    static constexpr int kPad = 4;
    static constexpr int kSize = kMaxBoundedWindow + 1 + kPad;
    double index[kSize];    ///< k as a double
    double sumW2[kSize];    ///< sum w^2 = (k + 1)(2k + 1) / 6k
    double sum1W2[kSize];   ///< sum (1 - w)^2 = (k - 1)(2k - 1) / 6k
    double inverse[kSize];  ///< 1 / k
    double sumW1W[kSize];   ///< sum w (1 - w) = (k^2 - 1) / 6k
    double riseInv[kSize];  ///< 1 / (4 sum w^2)
    double fallInv[kSize];  ///< 1 / (4 sum (1 - w)^2), 0 for k = 1
    double revSumW2[kSize], revSum1W2[kSize], revInverse[kSize], revSumW1W[kSize], revRiseInv[kSize];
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

    float* l1 = nullptr;              ///< L1[i1]
    float* l3 = nullptr;              ///< L3[i4]
    float* l2 = nullptr;              ///< L2[i3 * n + i2]
    double* prefixG = nullptr;        ///< [0..n], sums of g
    double* prefixG2 = nullptr;       ///< [0..n], sums of g^2
    double* prefixJG = nullptr;       ///< [0..n], sums of j g[j]
    double* riseB = nullptr;          ///< [i2 * n + i1]
    double* riseC = nullptr;          ///< [i2 * n + i1], with the real base(i1) and the ramp slack; +inf at
                                      ///< i1 = i2 .. i2 + 3 (riseB 0 there)
    double* fallB = nullptr;          ///< [i3 * n + i4]
    double* fallC = nullptr;          ///< [i3 * n + i4], with the real tail(i4) and the ramp slack; +inf at
                                      ///< i4 = n .. n + 2 (fallB 0 there)
    double* plateau = nullptr;        ///< plateau term at the exact level L2, [i3 * n + i2]
    double* minRise = nullptr;        ///< relaxed minimum over i1 < i2, per i2
    double* minFall = nullptr;        ///< relaxed minimum over i4 > i3, per i3
    double* relaxed = nullptr;        ///< relaxed pair bounds [i3 * n + i2]
    double* relaxedRowMin = nullptr;  ///< smallest relaxed bound of each i3 (2..n-2)
    double* scratch = nullptr;        ///< n doubles for the steps
    double* wideL1 = nullptr;         ///< l1 and l3 as doubles (n each)
    double* wideL3 = nullptr;
    double* riseBuf = nullptr;        ///< n doubles: one pair's rise terms
    double* fallBuf = nullptr;        ///< n doubles: one pair's fall terms
    Candidate* candidates = nullptr;  ///< one per pair, at most n^2 / 2
    int* indices = nullptr;           ///< n + 4 ints: entries of a row of relaxed found by a scan
};

/// Builds every table of g[0..n-1] (finite, |g| <= kMaxBoundedMagnitude,
/// 4 <= n <= kMaxBoundedWindow) with the loops of `path` (avx2 and avx512
/// share the AVX2 build), in the storage of `workspace`.
void build_search_tables(const float* g, int n, SimdPath path, FitWorkspace& workspace, SearchTables& t);

/// The steps after the storage and the slacks are set, one loop set per
/// instruction-set path (the same source compiled twice).
void build_table_steps_generic(const float* g, SearchTables& t);
void build_table_steps_avx2(const float* g, SearchTables& t);

/// Smallest of v[0..count-1] (finite values, count >= 1): plain code and
/// AVX2 (the minimum of a set does not depend on the order it is taken in).
double minimum_generic(const double* v, int count);
double minimum_avx2(const double* v, int count);

/// The first index i of v[0..count-1] with v[i] <= limit (count when there
/// is none). Plain code and AVX2.
int first_within_generic(const double* v, int count, double limit);
int first_within_avx2(const double* v, int count, double limit);

/// Indices i of v[0..count-1] with v[i] <= limit, in increasing order,
/// written to out[0..]; returns how many. out must hold count + 4 ints (the
/// AVX2 version stores four at a time). Plain code and AVX2.
int indices_within_generic(const double* v, int count, double limit, int* out);
int indices_within_avx2(const double* v, int count, double limit, int* out);

}  // namespace trapfit_detail

#endif
