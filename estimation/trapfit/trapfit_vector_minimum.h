// The smallest of a row of doubles, four lanes at a time, for the AVX2
// builds of the table steps and of the search's scans. Defined here so that
// each AVX2 caller has it inlined; callers check that the CPU has AVX2.
#ifndef VELMORA_ESTIMATION_TRAPFIT_VECTOR_MINIMUM_H
#define VELMORA_ESTIMATION_TRAPFIT_VECTOR_MINIMUM_H

#include <immintrin.h>

namespace trapfit_detail {

/// Smallest of v[0..count-1] (count >= 1; +inf for values that all are).
__attribute__((target("avx2"))) static inline double minimum4_avx2(const double* v, int count)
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

}  // namespace trapfit_detail

#endif
