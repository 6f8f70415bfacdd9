// Vector versions of the bound terms of one breakpoint pair. The bounds
// need not be bit-exact, but every lane performs the scalar loop's
// operations in the same order (no fused multiply-add), so all paths give
// the same values.
#include <immintrin.h>

namespace trapfit_detail {

__attribute__((target("avx2"))) void pair_terms_avx2(const double* rise_b, const double* rise_c,
                                                     const double* ar, int count_rise,
                                                     const double* fall_b, const double* fall_c,
                                                     const double* af, int count_fall,
                                                     double level, double* rise, double* fall)
{
    const __m256d l = _mm256_set1_pd(level);
    int a = 0;
    for (; a + 4 <= count_rise; a += 4) {
        __m256d v = _mm256_mul_pd(_mm256_loadu_pd(ar + a), l);
        v = _mm256_add_pd(v, _mm256_loadu_pd(rise_b + a));
        v = _mm256_mul_pd(v, l);
        v = _mm256_add_pd(v, _mm256_loadu_pd(rise_c + a));
        _mm256_storeu_pd(rise + a, v);
    }
    for (; a < count_rise; ++a)
        rise[a] = (ar[a] * level + rise_b[a]) * level + rise_c[a];
    int k = 0;
    for (; k + 4 <= count_fall; k += 4) {
        __m256d v = _mm256_mul_pd(_mm256_loadu_pd(af + k), l);
        v = _mm256_add_pd(v, _mm256_loadu_pd(fall_b + k));
        v = _mm256_mul_pd(v, l);
        v = _mm256_add_pd(v, _mm256_loadu_pd(fall_c + k));
        _mm256_storeu_pd(fall + k, v);
    }
    for (; k < count_fall; ++k)
        fall[k] = (af[k] * level + fall_b[k]) * level + fall_c[k];
}

__attribute__((target("avx512f"))) void pair_terms_avx512(
    const double* rise_b, const double* rise_c, const double* ar, int count_rise,
    const double* fall_b, const double* fall_c, const double* af, int count_fall, double level,
    double* rise, double* fall)
{
    const __m512d l = _mm512_set1_pd(level);
    int a = 0;
    for (; a + 8 <= count_rise; a += 8) {
        __m512d v = _mm512_mul_pd(_mm512_loadu_pd(ar + a), l);
        v = _mm512_add_pd(v, _mm512_loadu_pd(rise_b + a));
        v = _mm512_mul_pd(v, l);
        v = _mm512_add_pd(v, _mm512_loadu_pd(rise_c + a));
        _mm512_storeu_pd(rise + a, v);
    }
    for (; a < count_rise; ++a)
        rise[a] = (ar[a] * level + rise_b[a]) * level + rise_c[a];
    int k = 0;
    for (; k + 8 <= count_fall; k += 8) {
        __m512d v = _mm512_mul_pd(_mm512_loadu_pd(af + k), l);
        v = _mm512_add_pd(v, _mm512_loadu_pd(fall_b + k));
        v = _mm512_mul_pd(v, l);
        v = _mm512_add_pd(v, _mm512_loadu_pd(fall_c + k));
        _mm512_storeu_pd(fall + k, v);
    }
    for (; k < count_fall; ++k)
        fall[k] = (af[k] * level + fall_b[k]) * level + fall_c[k];
}

}  // namespace trapfit_detail

namespace trapfit_detail {

// Smallest rise and fall terms of one pair (the values pair_terms stores).
__attribute__((target("avx2"))) void pair_minima_avx2(
    const double* rise_b, const double* rise_c, const double* ar, int count_rise,
    const double* fall_b, const double* fall_c, const double* af, int count_fall, double level,
    double& min_rise, double& min_fall)
{
    const __m256d l = _mm256_set1_pd(level);
    const __m256d inf = _mm256_set1_pd(__builtin_inf());
    __m256d m = inf;
    int a = 0;
    for (; a + 4 <= count_rise; a += 4) {
        __m256d v = _mm256_mul_pd(_mm256_loadu_pd(ar + a), l);
        v = _mm256_add_pd(v, _mm256_loadu_pd(rise_b + a));
        v = _mm256_mul_pd(v, l);
        v = _mm256_add_pd(v, _mm256_loadu_pd(rise_c + a));
        m = _mm256_min_pd(v, m);
    }
    double buf[4];
    _mm256_storeu_pd(buf, m);
    double mr = buf[0] < buf[1] ? buf[0] : buf[1];
    mr = buf[2] < mr ? buf[2] : mr;
    mr = buf[3] < mr ? buf[3] : mr;
    for (; a < count_rise; ++a) {
        const double v = (ar[a] * level + rise_b[a]) * level + rise_c[a];
        mr = v < mr ? v : mr;
    }
    m = inf;
    int k = 0;
    for (; k + 4 <= count_fall; k += 4) {
        __m256d v = _mm256_mul_pd(_mm256_loadu_pd(af + k), l);
        v = _mm256_add_pd(v, _mm256_loadu_pd(fall_b + k));
        v = _mm256_mul_pd(v, l);
        v = _mm256_add_pd(v, _mm256_loadu_pd(fall_c + k));
        m = _mm256_min_pd(v, m);
    }
    _mm256_storeu_pd(buf, m);
    double mf = buf[0] < buf[1] ? buf[0] : buf[1];
    mf = buf[2] < mf ? buf[2] : mf;
    mf = buf[3] < mf ? buf[3] : mf;
    for (; k < count_fall; ++k) {
        const double v = (af[k] * level + fall_b[k]) * level + fall_c[k];
        mf = v < mf ? v : mf;
    }
    min_rise = mr;
    min_fall = mf;
}

namespace {

// v < m ? v : m per lane.
__attribute__((target("avx512f"))) inline __m512d smaller(__m512d v, __m512d m)
{
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(v, m, _CMP_LT_OQ), m, v);
}

__attribute__((target("avx512f"))) double lane_minimum(__m512d v)
{
    double buf[8];
    _mm512_storeu_pd(buf, v);
    double m = buf[0];
    for (int k = 1; k < 8; ++k)
        m = buf[k] < m ? buf[k] : m;
    return m;
}

}  // namespace

__attribute__((target("avx512f"))) void pair_minima_avx512(
    const double* rise_b, const double* rise_c, const double* ar, int count_rise,
    const double* fall_b, const double* fall_c, const double* af, int count_fall, double level,
    double& min_rise, double& min_fall)
{
    const __m512d l = _mm512_set1_pd(level);
    const __m512d inf = _mm512_set1_pd(__builtin_inf());
    __m512d m = inf;
    int a = 0;
    for (; a + 8 <= count_rise; a += 8) {
        __m512d v = _mm512_mul_pd(_mm512_loadu_pd(ar + a), l);
        v = _mm512_add_pd(v, _mm512_loadu_pd(rise_b + a));
        v = _mm512_mul_pd(v, l);
        v = _mm512_add_pd(v, _mm512_loadu_pd(rise_c + a));
        m = smaller(v, m);
    }
    if (a < count_rise) {
        const __mmask8 mask = (__mmask8)((1u << (count_rise - a)) - 1u);
        __m512d v = _mm512_mul_pd(_mm512_maskz_loadu_pd(mask, ar + a), l);
        v = _mm512_add_pd(v, _mm512_maskz_loadu_pd(mask, rise_b + a));
        v = _mm512_mul_pd(v, l);
        v = _mm512_add_pd(v, _mm512_maskz_loadu_pd(mask, rise_c + a));
        m = smaller(_mm512_mask_blend_pd(mask, inf, v), m);
    }
    min_rise = lane_minimum(m);
    m = inf;
    int k = 0;
    for (; k + 8 <= count_fall; k += 8) {
        __m512d v = _mm512_mul_pd(_mm512_loadu_pd(af + k), l);
        v = _mm512_add_pd(v, _mm512_loadu_pd(fall_b + k));
        v = _mm512_mul_pd(v, l);
        v = _mm512_add_pd(v, _mm512_loadu_pd(fall_c + k));
        m = smaller(v, m);
    }
    if (k < count_fall) {
        const __mmask8 mask = (__mmask8)((1u << (count_fall - k)) - 1u);
        __m512d v = _mm512_mul_pd(_mm512_maskz_loadu_pd(mask, af + k), l);
        v = _mm512_add_pd(v, _mm512_maskz_loadu_pd(mask, fall_b + k));
        v = _mm512_mul_pd(v, l);
        v = _mm512_add_pd(v, _mm512_maskz_loadu_pd(mask, fall_c + k));
        m = smaller(_mm512_mask_blend_pd(mask, inf, v), m);
    }
    min_fall = lane_minimum(m);
}

}  // namespace trapfit_detail
