// Vector versions of the bound terms of one breakpoint pair. The bounds
// need not be bit-exact, but every lane performs the scalar loop's
// operations in the same order (no fused multiply-add), so all paths give
// the same values.
//
// A term is (a[i] * level + b[i]) * level + c[i]; each pair has a rise
// series and a fall series of them.
#include <immintrin.h>

namespace trapfit_detail {

namespace {

inline double scalar_term(const double* b, const double* c, const double* a, int i, double level)
{
    return (a[i] * level + b[i]) * level + c[i];
}

// ---- AVX2: four lanes ----

__attribute__((target("avx2"))) inline __m256d term4(const double* b, const double* c, const double* a, int i,
                                                     __m256d l)
{
    __m256d v = _mm256_mul_pd(_mm256_loadu_pd(a + i), l);
    v = _mm256_add_pd(v, _mm256_loadu_pd(b + i));
    v = _mm256_mul_pd(v, l);
    return _mm256_add_pd(v, _mm256_loadu_pd(c + i));
}

__attribute__((target("avx2"))) inline void terms4(const double* b, const double* c, const double* a, int count,
                                                   double level, double* out)
{
    const __m256d l = _mm256_set1_pd(level);
    int i = 0;
    for (; i + 4 <= count; i += 4)
        _mm256_storeu_pd(out + i, term4(b, c, a, i, l));
    for (; i < count; ++i)
        out[i] = scalar_term(b, c, a, i, level);
}

__attribute__((target("avx2"))) inline double minimum4(const double* b, const double* c, const double* a, int count,
                                                       double level)
{
    const __m256d l = _mm256_set1_pd(level);
    __m256d m = _mm256_set1_pd(__builtin_inf());
    int i = 0;
    for (; i + 4 <= count; i += 4)
        m = _mm256_min_pd(term4(b, c, a, i, l), m);
    double buf[4];
    _mm256_storeu_pd(buf, m);
    double r = buf[0] < buf[1] ? buf[0] : buf[1];
    r = buf[2] < r ? buf[2] : r;
    r = buf[3] < r ? buf[3] : r;
    for (; i < count; ++i) {
        const double v = scalar_term(b, c, a, i, level);
        r = v < r ? v : r;
    }
    return r;
}

// ---- AVX-512: eight lanes, the tail under a mask ----

__attribute__((target("avx512f"))) inline __m512d term8(const double* b, const double* c, const double* a, int i,
                                                        __m512d l)
{
    __m512d v = _mm512_mul_pd(_mm512_loadu_pd(a + i), l);
    v = _mm512_add_pd(v, _mm512_loadu_pd(b + i));
    v = _mm512_mul_pd(v, l);
    return _mm512_add_pd(v, _mm512_loadu_pd(c + i));
}

__attribute__((target("avx512f"))) inline __m512d masked_term8(const double* b, const double* c, const double* a, int i,
                                                               __mmask8 mask, __m512d l)
{
    __m512d v = _mm512_mul_pd(_mm512_maskz_loadu_pd(mask, a + i), l);
    v = _mm512_add_pd(v, _mm512_maskz_loadu_pd(mask, b + i));
    v = _mm512_mul_pd(v, l);
    return _mm512_add_pd(v, _mm512_maskz_loadu_pd(mask, c + i));
}

// v < m ? v : m per lane.
__attribute__((target("avx512f"))) inline __m512d smaller(__m512d v, __m512d m)
{
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(v, m, _CMP_LT_OQ), m, v);
}

__attribute__((target("avx512f"))) inline double lane_minimum(__m512d v)
{
    double buf[8];
    _mm512_storeu_pd(buf, v);
    double m = buf[0];
    for (int k = 1; k < 8; ++k)
        m = buf[k] < m ? buf[k] : m;
    return m;
}

__attribute__((target("avx512f"))) inline void terms8(const double* b, const double* c, const double* a, int count,
                                                      double level, double* out)
{
    const __m512d l = _mm512_set1_pd(level);
    int i = 0;
    for (; i + 8 <= count; i += 8)
        _mm512_storeu_pd(out + i, term8(b, c, a, i, l));
    for (; i < count; ++i)
        out[i] = scalar_term(b, c, a, i, level);
}

__attribute__((target("avx512f"))) inline double minimum8(const double* b, const double* c, const double* a, int count,
                                                          double level)
{
    const __m512d l = _mm512_set1_pd(level);
    const __m512d inf = _mm512_set1_pd(__builtin_inf());
    __m512d m = inf;
    int i = 0;
    for (; i + 8 <= count; i += 8)
        m = smaller(term8(b, c, a, i, l), m);
    if (i < count) {
        const __mmask8 mask = (__mmask8)((1u << (count - i)) - 1u);
        m = smaller(_mm512_mask_blend_pd(mask, inf, masked_term8(b, c, a, i, mask, l)), m);
    }
    return lane_minimum(m);
}

}  // namespace

__attribute__((target("avx2"))) void pair_terms_avx2(const double* rise_b, const double* rise_c, const double* ar,
                                                     int count_rise, const double* fall_b, const double* fall_c,
                                                     const double* af, int count_fall, double level, double* rise,
                                                     double* fall)
{
    terms4(rise_b, rise_c, ar, count_rise, level, rise);
    terms4(fall_b, fall_c, af, count_fall, level, fall);
}

__attribute__((target("avx512f"))) void pair_terms_avx512(const double* rise_b, const double* rise_c, const double* ar,
                                                          int count_rise, const double* fall_b, const double* fall_c,
                                                          const double* af, int count_fall, double level, double* rise,
                                                          double* fall)
{
    terms8(rise_b, rise_c, ar, count_rise, level, rise);
    terms8(fall_b, fall_c, af, count_fall, level, fall);
}

// Smallest rise and fall terms of one pair (the values pair_terms stores).
__attribute__((target("avx2"))) void pair_minima_avx2(const double* rise_b, const double* rise_c, const double* ar,
                                                      int count_rise, const double* fall_b, const double* fall_c,
                                                      const double* af, int count_fall, double level, double& min_rise,
                                                      double& min_fall)
{
    min_rise = minimum4(rise_b, rise_c, ar, count_rise, level);
    min_fall = minimum4(fall_b, fall_c, af, count_fall, level);
}

__attribute__((target("avx512f"))) void pair_minima_avx512(const double* rise_b, const double* rise_c, const double* ar,
                                                           int count_rise, const double* fall_b, const double* fall_c,
                                                           const double* af, int count_fall, double level,
                                                           double& min_rise, double& min_fall)
{
    min_rise = minimum8(rise_b, rise_c, ar, count_rise, level);
    min_fall = minimum8(fall_b, fall_c, af, count_fall, level);
}

}  // namespace trapfit_detail
