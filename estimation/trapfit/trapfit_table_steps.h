// Bodies of the table steps (internal): included by trapfit_tables.cpp and
// trapfit_tables_avx2.cpp, which compile the same loops for generic x86-64
// and for AVX2. Every loop runs over contiguous elements and each element
// is computed by its own chain of operations in a fixed order (no
// reassociation, no fused multiply-add), so the vector build gives the
// scalar build's values. The minima are taken in plain loops afterwards.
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

/// Prefix sums in double of g, g^2 and j g (exact inputs; their rounding is
/// covered by the allowance).
void step_prefix_sums(const float* g, SearchTables& t)
{
    const int n = t.n;
    t.prefixG[0] = t.prefixG2[0] = t.prefixJG[0] = 0.0;
    for (int i = 0; i < n; ++i) {
        const double v = g[i];
        t.prefixG[i + 1] = t.prefixG[i] + v;
        t.prefixG2[i + 1] = t.prefixG2[i] + v * v;
        t.prefixJG[i + 1] = t.prefixJG[i] + i * v;
    }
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
    }
}

/// Partial sums: the exact float partial score through i1 (the baseline
/// pieces 0..i1) and the real tail sums after i4 (samples i4+1..n-1 at L3).
void step_partial_sums(const float* g, SearchTables& t)
{
    const int n = t.n;
    float* __restrict p1 = t.p1;
    const float* __restrict l1 = t.l1;
    for (int a = 0; a < n; ++a)
        p1[a] = 0.0f;
    for (int j = 0; j <= n - 4; ++j) {
        const float v = g[j];
        for (int a = j; a <= n - 4; ++a) {
            const float r = l1[a] - v;
            p1[a] += r * r;
        }
    }
    for (int d = 3; d < n; ++d) {
        const double level = t.l3[d];
        const double sg = t.prefixG[n] - t.prefixG[d + 1];
        const double sg2 = t.prefixG2[n] - t.prefixG2[d + 1];
        t.tail[d] = sg2 - 2.0 * level * sg + (double)(n - 1 - d) * level * level;
    }
}

double minimum_of(const double* v, int count)
{
    double best = __builtin_inf();
    for (int i = 0; i < count; ++i)
        best = v[i] < best ? v[i] : best;
    return best;
}

/// Rise over samples i1+1..i2 as a quadratic in L2:
///   sum (w L2 + e)^2, e = (1 - w) L1 - g, w = (j - i1) / k, k = i2 - i1,
/// and its relaxed minimum over L2 and i1 for every i2.
void step_rise(SearchTables& t, const RampConstants& r)
{
    const int n = t.n;
    const double* pg = t.prefixG + 1;
    const double* pg2 = t.prefixG2 + 1;
    const double* pjg = t.prefixJG + 1;
    const double* index = r.index;
    double* __restrict relaxed = t.scratch;
    // The levels and partial scores widened once, so that the loop below
    // reads doubles only.
    double* __restrict l1 = t.wideL1;
    double* __restrict p1 = t.wideP1;
    for (int a = 0; a < n; ++a) {
        l1[a] = t.l1[a];
        p1[a] = t.p1[a];
    }
    const double slack = t.slack;
    for (int b = 1; b <= n - 3; ++b) {
        double* __restrict rb = t.riseB + (long)b * n;
        double* __restrict rc = t.riseC + (long)b * n;
        const int o = kMaxBoundedWindow - b;  // constants of k = b - a at [o + a]
        const double* inv = r.revInverse + o;
        const double* w1w = r.revSumW1W + o;
        const double* s1w2 = r.revSum1W2 + o;
        const double* kd = r.revIndex + o;
        const double* riseInv = r.revRiseInv + o;
        const double pgb = pg[b], pg2b = pg2[b], pjgb = pjg[b];
        TRAPFIT_INDEPENDENT
        for (int a = 0; a < b; ++a) {
            const double level = l1[a];
            const double sg = pgb - pg[a];
            const double sg2 = pg2b - pg2[a];
            const double swg = ((pjgb - pjg[a]) - index[a] * sg) * inv[a];
            const double coefB = 2.0 * (level * w1w[a] - swg);
            const double coefC = level * level * s1w2[a] - 2.0 * level * (sg - swg) + sg2 + p1[a] - slack * kd[a];
            rb[a] = coefB;
            rc[a] = coefC;
            relaxed[a] = coefC - coefB * coefB * riseInv[a];
        }
        t.minRise[b] = minimum_of(relaxed, b);
    }
}

/// Fall over samples i3+1..i4 as a quadratic in L2:
///   sum ((1 - w) L2 + e)^2, e = w L3 - g, w = (j - i3) / k, k = i4 - i3,
/// and its relaxed minimum over L2 and i4 for every i3.
void step_fall(SearchTables& t, const RampConstants& r)
{
    const int n = t.n;
    const double* pg = t.prefixG + 1;
    const double* pg2 = t.prefixG2 + 1;
    const double* pjg = t.prefixJG + 1;
    double* __restrict relaxed = t.scratch;
    double* __restrict l3 = t.wideL3;
    for (int d = 0; d < n; ++d)
        l3[d] = t.l3[d];
    const double* __restrict tail = t.tail;
    const double slack = t.slack;
    for (int c = 2; c <= n - 2; ++c) {
        double* __restrict fb = t.fallB + (long)c * n;
        double* __restrict fc = t.fallC + (long)c * n;
        // Constants of k = d - c at [d].
        const double* inv = r.inverse - c;
        const double* w1w = r.sumW1W - c;
        const double* sw2 = r.sumW2 - c;
        const double* kd = r.index - c;
        const double* fallInv = r.fallInv - c;
        const double pgc = pg[c], pg2c = pg2[c], pjgc = pjg[c];
        const double cd = c;
        TRAPFIT_INDEPENDENT
        for (int d = c + 1; d < n; ++d) {
            const double level = l3[d];
            const double sg = pg[d] - pgc;
            const double sg2 = pg2[d] - pg2c;
            const double swg = ((pjg[d] - pjgc) - cd * sg) * inv[d];
            const double coefB = 2.0 * (level * w1w[d] - (sg - swg));
            const double coefC = level * level * sw2[d] - 2.0 * level * swg + sg2 + tail[d] - slack * kd[d];
            fb[d] = coefB;
            fc[d] = coefC;
            relaxed[d] = coefC - coefB * coefB * fallInv[d];
        }
        t.minFall[c] = minimum_of(relaxed + c + 1, n - 1 - c);
    }
}

/// Relaxed pair bounds, by [i3 * n + i2]: the plateau at its exact level
/// plus the relaxed rise and fall minima, less the allowance, times the
/// rounding factor.
void step_bounds(SearchTables& t, const RampConstants& r)
{
    const int n = t.n;
    const double* pg = t.prefixG + 1;
    const double* pg2 = t.prefixG2 + 1;
    const double* index = r.index;
    const double* __restrict minRise = t.minRise;
    const double factor = t.factor;
    for (int c = 2; c <= n - 2; ++c) {
        double* __restrict row = t.relaxed + (long)c * n;
        const float* __restrict l2narrow = t.l2 + (long)c * n;
        double* __restrict l2row = t.wideL2;
        const double tailPart = t.minFall[c] - t.allowance;
        const double pgc = pg[c], pg2c = pg2[c];
        const double cd = c;
        const int bmax = c - 1 < n - 3 ? c - 1 : n - 3;
        for (int b = 1; b <= bmax; ++b)
            l2row[b] = l2narrow[b];
        TRAPFIT_INDEPENDENT
        for (int b = 1; b <= bmax; ++b) {
            const double level = l2row[b];
            const double sg = pgc - pg[b];
            const double sg2 = pg2c - pg2[b];
            const double plat = sg2 - 2.0 * level * sg + (cd - index[b]) * level * level;
            row[b] = factor * (minRise[b] + plat + tailPart);
        }
    }
}

/// Every step in order.
void build_steps(const float* g, SearchTables& t)
{
    const RampConstants& r = *t.ramp;
    step_prefix_sums(g, t);
    step_levels(g, t);
    step_partial_sums(g, t);
    step_rise(t, r);
    step_fall(t, r);
    step_bounds(t, r);
}

}  // namespace

#undef TRAPFIT_INDEPENDENT
