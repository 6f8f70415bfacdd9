// Bodies of the table steps (internal): included by trapfit_tables.cpp and
// trapfit_tables_avx2.cpp, which compile the same loops for generic x86-64
// and for AVX2. Every loop runs over contiguous elements and each element
// is computed by its own chain of operations in a fixed order (no
// reassociation, no fused multiply-add), so the vector build gives the
// scalar build's values. The row minima are taken afterwards by the
// function the build passes in.
//
// Include after every standard header; defines functions with internal
// linkage only.

// The loops below write their own rows only (no element is read after
// another iteration wrote it): tell the vectoriser so, instead of run-time
// alias checks.
#if defined(__clang__)
#define TRAPFIT_INDEPENDENT _Pragma("clang loop vectorize(assume_safety)")
#else
#define TRAPFIT_INDEPENDENT _Pragma("GCC ivdep")
#endif

namespace {

using trapfit_detail::kMaxBoundedWindow;
using trapfit_detail::RampConstants;
using trapfit_detail::SearchTables;

/// Elements a row loop runs over: its count rounded up to whole vectors of
/// four doubles, so that no element is left to a scalar remainder loop.
/// The extra elements read the padding after each input (kRowPad finite
/// values) and write scratch or padding that is overwritten or never read.
constexpr int kRowPad = 4;
inline int whole_vectors(int count) { return (count + 3) & ~3; }

/// Prefix sums in double of g, g^2 and j g (exact inputs; their rounding is
/// covered by the allowance).
void step_prefix_sums(const float* g, SearchTables& t)
{
    const int n = t.n;
    double sg = 0.0, sg2 = 0.0, sjg = 0.0;  // running sums kept in registers
    t.prefixG[0] = t.prefixG2[0] = t.prefixJG[0] = 0.0;
    for (int i = 0; i < n; ++i) {
        const double v = g[i];
        sg = sg + v;
        sg2 = sg2 + v * v;
        sjg = sjg + i * v;
        t.prefixG[i + 1] = sg;
        t.prefixG2[i + 1] = sg2;
        t.prefixJG[i + 1] = sjg;
    }
    // Zeros after the sums of j g, which the fall's whole vectors read.
    for (int i = n + 1; i < n + 1 + kRowPad; ++i)
        t.prefixJG[i] = 0.0;
}

/// Levels, each the float sum in index order over the count, as avevar
/// computes them: L1 by a running sum; L3 and the plateau levels L2 by one
/// accumulator per start index, each still adding its samples in index
/// order.
void step_levels(const float* g, SearchTables& t)
{
    const int n = t.n;
    {
        float sum = 0.0f;
        for (int a = 0; a < n; ++a) {
            sum += g[a];
            t.l1[a] = sum / (float)(a + 1);
        }
    }
    float* acc = (float*)t.scratch;  // n floats
    for (int d = 0; d < n; ++d)
        acc[d] = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float v = g[j];
        for (int d = 0; d <= j; ++d)
            acc[d] += v;
    }
    for (int d = 0; d < n; ++d)
        t.l3[d] = acc[d] / (float)(n - d);
    // Plateau levels, stored by [i3 * n + i2].
    for (int b = 0; b < n; ++b)
        acc[b] = 0.0f;
    for (int c = 1; c <= n - 2; ++c) {
        const float v = g[c];
        float* row = t.l2 + (long)c * n;
        const int bmax = c < n - 3 ? c : n - 3;
        for (int b = 1; b <= bmax; ++b) {
            acc[b] += v;
            row[b] = acc[b] / (float)(c - b + 1);
        }
        // Zeros after the row's levels, which the bounds' whole vectors read.
        for (int b = bmax + 1; b < bmax + kRowPad; ++b)
            row[b] = 0.0f;
    }
}

/// Rise over samples i1+1..i2 as a quadratic in L2:
///   sum (w L2 + e)^2, e = (1 - w) L1 - g, w = (j - i1) / k, k = i2 - i1,
/// plus the real baseline sum over samples 0..i1 at L1, and its relaxed
/// minimum over L2 and i1 for every i2. With the baseline folded in, the
/// constant term is L1^2 (sum (1 - w)^2 + i1 + 1) - 2 L1 (G(i2) - sum w g)
/// + G2(i2), G and G2 the prefix sums of g and g^2 through i2.
template <typename Minimum>
void step_rise(SearchTables& t, const RampConstants& r, Minimum minimum_of)
{
    const int n = t.n;
    const double* pg = t.prefixG + 1;
    const double* pjg = t.prefixJG + 1;
    const double* index = r.index;
    double* __restrict relaxed = t.scratch;
    // The levels widened once, so that the loop below reads doubles only.
    double* __restrict l1 = t.wideL1;
    for (int a = 0; a < n; ++a)
        l1[a] = t.l1[a];
    const double slack = t.slack;
    for (int b = 1; b <= n - 3; ++b) {
        double* __restrict rb = t.riseB + (long)b * n;
        double* __restrict rc = t.riseC + (long)b * n;
        const int o = kMaxBoundedWindow - b;  // constants of k = b - a at [o + a]
        const double* inv = r.revInverse + o;
        const double* w1w = r.revSumW1W + o;
        const double* s1w2 = r.revSum1W2 + o;
        const double* riseInv = r.revRiseInv + o;
        const double pgb = pg[b], pg2b = t.prefixG2[b + 1], pjgb = pjg[b];
        const double bd = b;
        // Whole vectors: the terms past the row's end are overwritten by its
        // padding below.
        const int end = whole_vectors(b);
        TRAPFIT_INDEPENDENT
        for (int a = 0; a < end; ++a) {
            const double level = l1[a];
            const double ad = index[a];
            const double sg = pgb - pg[a];
            const double swg = ((pjgb - pjg[a]) - ad * sg) * inv[a];
            const double coefB = 2.0 * (level * w1w[a] - swg);
            const double count = s1w2[a] + (ad + 1.0);
            const double coefC = level * level * count - 2.0 * level * (pgb - swg) + pg2b - slack * (bd - ad);
            rb[a] = coefB;
            rc[a] = coefC;
            relaxed[a] = coefC - coefB * coefB * riseInv[a];
        }
        t.minRise[b] = minimum_of(relaxed, b);
        if (b == n - 3)
            for (int k = n - 2; k < n + kRowPad; ++k)
                t.minRise[k] = 0.0;  // read by the bounds' whole vectors
        // Padding after the row's last term: whole vectors of terms can be
        // read, the extra ones +inf. Row n - 3's padding ends in row n - 2,
        // which holds no rise terms.
        for (int a = b; a < b + 4; ++a) {
            rb[a] = 0.0;
            rc[a] = __builtin_inf();
        }
    }
}

/// Fall over samples i3+1..i4 as a quadratic in L2:
///   sum ((1 - w) L2 + e)^2, e = w L3 - g, w = (j - i3) / k, k = i4 - i3,
/// plus the real tail sum over samples i4+1..n-1 at L3, and its relaxed
/// minimum over L2 and i4 for every i3. With the tail folded in, the
/// constant term is L3^2 (sum w^2 + n - 1 - i4) - 2 L3 (sum w g + G(n-1)
/// - G(i4)) + G2(n-1) - G2(i3).
template <typename Minimum>
void step_fall(SearchTables& t, const RampConstants& r, Minimum minimum_of)
{
    const int n = t.n;
    const double* pg = t.prefixG + 1;
    const double* pjg = t.prefixJG + 1;
    const double* index = r.index;
    double* __restrict relaxed = t.scratch;
    double* __restrict l3 = t.wideL3;
    for (int d = 0; d < n; ++d)
        l3[d] = t.l3[d];
    for (int d = n; d < n + kRowPad; ++d)
        l3[d] = 0.0;
    const double slack = t.slack;
    const double pgn = t.prefixG[n], pg2n = t.prefixG2[n];
    const double last = n - 1;
    for (int c = 2; c <= n - 2; ++c) {
        double* __restrict fb = t.fallB + (long)c * n;
        double* __restrict fc = t.fallC + (long)c * n;
        // Constants of k = d - c at [d].
        const double* inv = r.inverse - c;
        const double* w1w = r.sumW1W - c;
        const double* sw2 = r.sumW2 - c;
        const double* fallInv = r.fallInv - c;
        const double pgc = pg[c], pjgc = pjg[c];
        const double rest2 = pg2n - t.prefixG2[c + 1];
        const double cd = c;
        // Whole vectors: the terms past the row's end (i4 >= n) are
        // overwritten by its padding below.
        const int end = c + 1 + whole_vectors(n - 1 - c);
        TRAPFIT_INDEPENDENT
        for (int d = c + 1; d < end; ++d) {
            const double level = l3[d];
            const double dd = index[d];
            const double sg = pg[d] - pgc;
            const double swg = ((pjg[d] - pjgc) - cd * sg) * inv[d];
            const double coefB = 2.0 * (level * w1w[d] - (sg - swg));
            const double count = sw2[d] + (last - dd);
            const double coefC =
                level * level * count - 2.0 * level * (swg + (pgn - pg[d])) + rest2 - slack * (dd - cd);
            fb[d] = coefB;
            fc[d] = coefC;
            relaxed[d] = coefC - coefB * coefB * fallInv[d];
        }
        t.minFall[c] = minimum_of(relaxed + c + 1, n - 1 - c);
        // Padding after the row's last term (i4 = n .. n + 2, the first
        // entries of the next row, which holds no terms there).
        for (int d = n; d < n + 3; ++d) {
            fb[d] = 0.0;
            fc[d] = __builtin_inf();
        }
    }
}

/// Relaxed pair bounds, by [i3 * n + i2]: the plateau at its exact level
/// plus the relaxed rise and fall minima, less the allowance, times the
/// rounding factor, and the smallest of each row.
template <typename Minimum>
void step_bounds(SearchTables& t, const RampConstants& r, Minimum minimum_of)
{
    const int n = t.n;
    const double* pg = t.prefixG + 1;
    const double* pg2 = t.prefixG2 + 1;
    const double* index = r.index;
    const double* __restrict minRise = t.minRise;
    const double factor = t.factor;
    for (int c = 2; c <= n - 2; ++c) {
        double* __restrict row = t.relaxed + (long)c * n;
        double* __restrict plateauRow = t.plateau + (long)c * n;
        const float* __restrict l2narrow = t.l2 + (long)c * n;
        const double tailPart = t.minFall[c] - t.allowance;
        const double pgc = pg[c], pg2c = pg2[c];
        const double cd = c;
        const int bmax = c - 1 < n - 3 ? c - 1 : n - 3;
        // Whole vectors: the entries past bmax are no pair's and are not read.
        const int end = 1 + whole_vectors(bmax);
        TRAPFIT_INDEPENDENT
        for (int b = 1; b < end; ++b) {
            const double level = l2narrow[b];
            const double sg = pgc - pg[b];
            const double sg2 = pg2c - pg2[b];
            const double plat = sg2 - 2.0 * level * sg + (cd - index[b]) * level * level;
            plateauRow[b] = plat;
            row[b] = factor * (minRise[b] + plat + tailPart);
        }
        t.relaxedRowMin[c] = minimum_of(row + 1, bmax);
    }
}

/// Every step in order, the row minima taken by `minimum` (a callable
/// returning the smallest of v[0..count-1]).
template <typename Minimum>
void build_steps(const float* g, SearchTables& t, Minimum minimum)
{
    const RampConstants& r = *t.ramp;
    step_prefix_sums(g, t);
    step_levels(g, t);
    step_rise(t, r, minimum);
    step_fall(t, r, minimum);
    step_bounds(t, r, minimum);
}

}  // namespace

#undef TRAPFIT_INDEPENDENT
