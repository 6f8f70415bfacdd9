// Vector versions of the bound terms of one breakpoint pair. The bounds
// need not be bit-exact, but every lane performs the scalar loop's
// operations in the same order (no fused multiply-add), so all paths give
// the same values.
//
// A term is (a[i] * level + b[i]) * level + c[i]; each pair has a rise
// series and a fall series of them.
#include <immintrin.h>

#include "estimation/trapfit/trapfit_tables.h"
#include "estimation/trapfit/trapfit_vector_minimum.h"

namespace trapfit_detail {

namespace {

// Horner form with two multiplications and two additions, in the order the vector terms use, so an
// element gets the same value in a scalar tail as in a lane. For a = 2, b = -12, c = 20 and level
// 3: (6 - 12) * 3 + 20 = 2.
inline double scalar_term(const double* b, const double* c, const double* a, int i, double level)
{
    return (a[i] * level + b[i]) * level + c[i];
}

// ---- AVX2: four lanes ----

__attribute__((target("avx2"))) inline __m256d term4(const double* b, const double* c, const double* a, int i,
                                                     __m256d l)
{
    // The loads are unaligned because the rows may start anywhere: BoundedSearch::pair_terms
    // passes the fall rows from column c + 1.
    __m256d v = _mm256_mul_pd(_mm256_loadu_pd(a + i), l);
    v = _mm256_add_pd(v, _mm256_loadu_pd(b + i));
    v = _mm256_mul_pd(v, l);
    return _mm256_add_pd(v, _mm256_loadu_pd(c + i));
}

__attribute__((target("avx2"))) inline void terms4(const double* b, const double* c, const double* a, int count,
                                                   double level, double* out)
{
    // Whole vectors first, then single elements, so nothing past out[count - 1] is written and no
    // row padding is read. A count of 7 takes one vector and three scalar steps.
    const __m256d l = _mm256_set1_pd(level);
    int i = 0;
    for (; i + 4 <= count; i += 4)
        _mm256_storeu_pd(out + i, term4(b, c, a, i, l));
    for (; i < count; ++i)
        out[i] = scalar_term(b, c, a, i, level);
}

// Smallest term over rows padded to whole vectors (terms past `count` are
// +inf): no scalar tail.
__attribute__((target("avx2"))) inline double padded_minimum4(const double* b, const double* c, const double* a,
                                                              int count, double level)
{
    // The loop reads a, b and c up to the next multiple of four: a count of 5 touches entries
    // 0..7. All three arrays must be readable that far. A count of 0 returns +inf.
    const __m256d l = _mm256_set1_pd(level);
    // The running minimum stays the second operand of the min below, which is the one returned
    // when a term is NaN. A NaN term is therefore passed over, as in the scalar v < m ? v : m.
    __m256d m = _mm256_set1_pd(__builtin_inf());
    for (int i = 0; i < count; i += 4)
        m = _mm256_min_pd(term4(b, c, a, i, l), m);
    // Folds four lanes to two, then two to one: (5, 2, 7, 3) gives (5, 2), and the upper 2 against
    // 5 gives 2.
    const __m128d half = _mm_min_pd(_mm256_castpd256_pd128(m), _mm256_extractf128_pd(m, 1));
    return _mm_cvtsd_f64(_mm_min_sd(_mm_unpackhi_pd(half, half), half));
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

// Lanes outside the mask are not read from memory, so the rows need no padding here. They come out
// as zero terms at a finite level, which the caller has to replace before taking a minimum.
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
    // The ordered compare is false for NaN, so a NaN in v keeps m.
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
    // The tail of up to seven elements goes through scalar_term, which keeps the writes within
    // out[0..count - 1].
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
        // One bit for each remaining element: with count = 11 and i = 8, three are left and the
        // mask is (1 << 3) - 1 = 7, lanes 0 to 2. The shift is at most 7, so the mask fits its
        // eight bits.
        const __mmask8 mask = (__mmask8)((1u << (count - i)) - 1u);
        // The unused lanes are set to +inf first; their zero terms would otherwise win over every
        // positive term and give a false minimum.
        m = smaller(_mm512_mask_blend_pd(mask, inf, masked_term8(b, c, a, i, mask, l)), m);
    }
    return lane_minimum(m);
}

}  // namespace

// Both series are evaluated at the same plateau level. The caller has already advanced `fall` and
// its coefficient rows, so fall[0] here belongs to i4 = i3 + 1, while rise[0] belongs to i1 = 0.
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

// Smallest term of one series (the values pair_terms stores). The AVX2
// version reads the rows' padding (trapfit_tables.h).
double term_minimum_generic(const double* b, const double* c, const double* a, int count, double level)
{
    // Starting from +inf makes an empty series return +inf.
    double m = __builtin_inf();
    for (int i = 0; i < count; ++i) {
        const double v = scalar_term(b, c, a, i, level);
        m = v < m ? v : m;
    }
    return m;
}

__attribute__((target("avx2"))) double term_minimum_avx2(const double* b, const double* c, const double* a, int count,
                                                         double level)
{
    return padded_minimum4(b, c, a, count, level);
}

// Unlike the AVX2 version, this one masks its tail and reads exactly `count` entries of each row.
__attribute__((target("avx512f"))) double term_minimum_avx512(const double* b, const double* c, const double* a,
                                                              int count, double level)
{
    return minimum8(b, c, a, count, level);
}

double minimum_generic(const double* v, int count)
{
    // Four running minima over interleaved elements: independent compare
    // chains instead of one.
    double m[4] = {__builtin_inf(), __builtin_inf(), __builtin_inf(), __builtin_inf()};
    int i = 0;
    for (; i + 4 <= count; i += 4)
        for (int k = 0; k < 4; ++k)
            m[k] = v[i + k] < m[k] ? v[i + k] : m[k];
    // Up to three leftover elements all join the first chain; for a count of 6 these are v[4] and
    // v[5].
    for (; i < count; ++i)
        m[0] = v[i] < m[0] ? v[i] : m[0];
    const double low = m[1] < m[0] ? m[1] : m[0];
    const double high = m[3] < m[2] ? m[3] : m[2];
    return high < low ? high : low;
}

// Index of the first value not above `limit`, or `count` when there is none, which
// BoundedSearch::run tests for. Equality passes, so giving the row's own minimum as the limit
// finds its first occurrence.
int first_within_generic(const double* v, int count, double limit)
{
    for (int i = 0; i < count; ++i)
        if (v[i] <= limit)
            return i;
    return count;
}

int indices_within_generic(const double* v, int count, double limit, int* out)
{
    int found = 0;
    for (int i = 0; i < count; ++i) {
        // Written without a branch, so `out` needs room for `count` entries even if few pass. For
        // v = {3, 9, 1} and limit 4, index 1 goes into slot 1 and is then overwritten by 2,
        // leaving {0, 2}.
        out[found] = i;  // kept only when it passes
        found += v[i] <= limit ? 1 : 0;
    }
    return found;
}

__attribute__((target("avx2"))) double minimum_avx2(const double* v, int count) { return minimum4_avx2(v, count); }

__attribute__((target("avx2"))) int first_within_avx2(const double* v, int count, double limit)
{
    const __m256d l = _mm256_set1_pd(limit);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const int mask = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(v + i), l, _CMP_LE_OQ));
        // The lowest set bit is the earliest lane, which keeps the result equal to the generic
        // version's: mask 1100 in binary gives i + 2.
        if (mask != 0)
            return i + __builtin_ctz((unsigned)mask);
    }
    for (; i < count; ++i)
        if (v[i] <= limit)
            return i;
    return count;
}

__attribute__((target("avx2"))) int indices_within_avx2(const double* v, int count, double limit, int* out)
{
    // The lane numbers of each 4-bit mask, packed to the front.
    alignas(16) static const int kPacked[16][4] = {
        {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0}, {1, 2, 0, 0}, {0, 1, 2, 0},
        {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0}, {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};
    // Number of set bits in each mask, that is, how many leading entries of its kPacked row count.
    static const int kCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    const __m256d l = _mm256_set1_pd(limit);
    int found = 0;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const int mask = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(v + i), l, _CMP_LE_OQ));
        const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(kPacked[mask]));
        // Stores four ints whatever the mask; the surplus ones are overwritten by the next store
        // or lie beyond `found`. As found <= i and i + 4 <= count, the store stays within `count`
        // entries of `out`. With i = 8 and mask 1010 in binary, lanes {1, 3} become 9 and 11, and
        // `found` grows by 2.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + found), _mm_add_epi32(lanes, _mm_set1_epi32(i)));
        found += kCount[mask];
    }
    for (; i < count; ++i) {
        out[found] = i;
        found += v[i] <= limit ? 1 : 0;
    }
    return found;
}

}  // namespace trapfit_detail

// The pair bound built for AVX2 with the padded vector minimum inlined.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "estimation/trapfit/trapfit_pair_bound.h"

namespace trapfit_detail {

double pair_bound_within_avx2(const SearchTables& t, int b, int c, double limit)
{
    return pair_bound_from(t, b, c, limit,
                           [](const double* tb, const double* tc, const double* ta, int count, double level) {
                               // This lambda is compiled under the AVX2 options set above, as a
                               // caller needs the same target for padded_minimum4 to be inlined
                               // into it. The rows it receives must carry the padding, since up to
                               // three entries past `count` are read.
                               return padded_minimum4(tb, tc, ta, count, level);
                           });
}

}  // namespace trapfit_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
