// The table steps compiled for AVX2 (the vector path checks that the CPU
// has it before calling). Only the functions of trapfit_table_steps.h,
// which have internal linkage, are built for AVX2: every standard header is
// included before the target switch, so no shared inline function gets an
// AVX2 copy that a generic caller could pick up.
#include <immintrin.h>

#include "estimation/trapfit/trapfit_tables.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "estimation/trapfit/trapfit_table_steps.h"

namespace trapfit_detail {

namespace {

/// Smallest of v[0..count-1] (finite values, count >= 1), four lanes at a
/// time; inlined into the steps.
inline double row_minimum(const double* v, int count)
{
    __m256d m = _mm256_set1_pd(__builtin_inf());
    int i = 0;
    for (; i + 4 <= count; i += 4)
        m = _mm256_min_pd(_mm256_loadu_pd(v + i), m);
    const __m128d half = _mm_min_pd(_mm256_castpd256_pd128(m), _mm256_extractf128_pd(m, 1));
    double r = _mm_cvtsd_f64(_mm_min_sd(_mm_unpackhi_pd(half, half), half));
    for (; i < count; ++i)
        r = v[i] < r ? v[i] : r;
    return r;
}

}  // namespace

void build_table_steps_avx2(const float* g, SearchTables& t)
{
    build_steps(g, t, [](const double* v, int count) { return row_minimum(v, count); });
}

}  // namespace trapfit_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
