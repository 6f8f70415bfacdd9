// The exact-level bound of one breakpoint pair (internal), written once for
// the plain search code and for the AVX2 build (trapfit_search_simd.cpp),
// which passes its vector term minimum so that the whole bound is one
// function. See trapfit_search.h for the bound and trapfit_tables.h for the
// tables (0-based, bounds in double).
//
// Include after every standard header; defines functions with internal
// linkage only.
#ifndef VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_PAIR_BOUND_H
#define VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_PAIR_BOUND_H

#include "estimation/trapfit/trapfit_tables.h"

namespace {

/// Lower bound of every placement with the pair (b, c): the smallest rise
/// term at the pair's level L2, the plateau and the smallest fall term, less
/// the allowance, times the rounding factor. The rise side comes first with
/// the fall relaxed: when that already exceeds `limit`, it is returned (a
/// weaker rigorous bound, greater than `limit`) and the fall side is
/// skipped.
/// `minimum(b, c, a, count, level)` is the smallest term
/// (a[i] * level + b[i]) * level + c[i] over i < count.
template <typename TermMinimum>
inline double pair_bound_from(const trapfit_detail::SearchTables& t, int b, int c, double limit, TermMinimum minimum)
{
    const int n = t.n;
    const double level = t.l2[(long)c * n + b];
    const double plat = t.plateau[(long)c * n + b];
    const double* rb = t.riseB + (long)b * n;
    const double* rc = t.riseC + (long)b * n;
    const double* ar = t.ramp->revSumW2 + (trapfit_detail::kMaxBoundedWindow - b);  // ar[a]: length b - a
    const double mr = minimum(rb, rc, ar, b, level);
    const double partial = t.factor * (mr + plat + t.minFall[c] - t.allowance);
    if (partial > limit)
        return partial;
    const double* fb = t.fallB + (long)c * n + c + 1;
    const double* fc = t.fallC + (long)c * n + c + 1;
    const double* af = t.ramp->sum1W2 + 1;  // af[d - c - 1]
    const double mf = minimum(fb, fc, af, n - 1 - c, level);
    return t.factor * (mr + plat + mf - t.allowance);
}

}  // namespace

#endif
