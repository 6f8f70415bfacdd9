// Bounded exact search for the trapezoid placement; see trapfit_search.h.
//
// Rounding slacks of the lower bounds (u = 2^-24, the float unit roundoff;
// Lambda = max |g| times a small excess that covers the float levels, which
// are means of g values and so lie within a few ulps of [min g, max g]):
//
//  1. A float square of a float difference is at least (1 - u)^3 times the
//     real square; a float sum of k non-negative terms, added one at a time,
//     is at least (1 - u)^k times the real sum. A score has n terms, so it
//     is at least (1 - u)^(n + 3) >= 1 - (n + 3)u times the real sum of
//     squares of the float model. factor_ = 1 - (n + 8)u also absorbs the
//     rounding of the double products that apply it.
//  2. Flat model samples are the float levels themselves. A ramp sample is
//     fl(fl(t * fl(fl(L2 - L1) / k)) + L1); against the real ramp
//     L1 + t (L2 - L1) / k it is off by at most
//     |L2 - L1| ((1 + u)^4 - 1) + |L1| u <= 10 u Lambda. With the real
//     residual e (|e| <= 2 Lambda, since the ramp lies between the levels)
//     and the error y (|y| <= 10 u Lambda), (e + y)^2 >= e^2 - 2|e||y|, so
//     every ramp sample loses at most 40 u Lambda^2; slack_ = 48 u Lambda^2.
//  3. The bound terms are evaluated in double from prefix sums. Every prefix
//     sum holds at most n terms of size n Lambda, so each difference or
//     product used is off by at most a few n^3 Lambda^2 2^-53; the total
//     over all pieces of a placement stays below 1e-14 n^3 (1 + Lambda)^2.
//     allowance_ is ten times that, plus 1e-30 for float underflow.
//
// A placement is skipped only when factor_ * (terms - allowance_) is
// greater than the best float score found so far: its own score is then
// greater, so it can neither be smaller nor tie.
#include "estimation/trapfit/trapfit_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "estimation/trapfit/trapfit_reference.h"
#include "numerics/nrutil/nrutil.h"

namespace trapfit_detail {

// Vector versions of the pair terms and minima (trapfit_search_simd.cpp).
void pair_terms_avx2(const double* rise_b, const double* rise_c, const double* ar, int count_rise,
                     const double* fall_b, const double* fall_c, const double* af,
                     int count_fall, double level, double* rise, double* fall);
void pair_terms_avx512(const double* rise_b, const double* rise_c, const double* ar,
                       int count_rise, const double* fall_b, const double* fall_c,
                       const double* af, int count_fall, double level, double* rise,
                       double* fall);

void pair_minima_avx2(const double* rise_b, const double* rise_c, const double* ar,
                      int count_rise, const double* fall_b, const double* fall_c,
                      const double* af, int count_fall, double level, double& min_rise,
                      double& min_fall);
void pair_minima_avx512(const double* rise_b, const double* rise_c, const double* ar,
                        int count_rise, const double* fall_b, const double* fall_c,
                        const double* af, int count_fall, double level, double& min_rise,
                        double& min_fall);

bool simd_path_supported(SimdPath path)
{
    switch (path) {
    case SimdPath::scalar:
        return true;
    case SimdPath::avx2:
        return __builtin_cpu_supports("avx2");
    case SimdPath::avx512:
        return __builtin_cpu_supports("avx512f");
    }
    return false;
}

SimdPath best_simd_path()
{
    if (simd_path_supported(SimdPath::avx512))
        return SimdPath::avx512;
    if (simd_path_supported(SimdPath::avx2))
        return SimdPath::avx2;
    return SimdPath::scalar;
}

void plain_search(const float* g, float* model, int n, int& i1, int& i2, int& i3, int& i4)
{
    float smin = 0.0f;
    bool first = true;
    for (int a = 0; a <= n - 4; ++a) {
        for (int b = a + 1; b <= n - 3; ++b) {
            for (int c = b + 1; c <= n - 2; ++c) {
                for (int d = c + 1; d <= n - 1; ++d) {
                    const float s = reference_placement_score(g, model, a, b, c, d, n);
                    if (first || smin > s) {
                        first = false;
                        smin = s;
                        i1 = a;
                        i2 = b;
                        i3 = c;
                        i4 = d;
                    }
                }
            }
        }
    }
}

void trapezoid_search(const float* g, float* model, int n, SimdPath path, int& i1, int& i2,
                      int& i3, int& i4)
{
    for (int i = 0; i < n; ++i) {
        if (std::isnan(g[i])) {
            // Every score is NaN; the first placement is never replaced.
            i1 = 0;
            i2 = 1;
            i3 = 2;
            i4 = 3;
            return;
        }
    }
    if (!BoundedSearch::accepts(g, n)) {
        plain_search(g, model, n, i1, i2, i3, i4);
        return;
    }
    BoundedSearch search(g, n, path);
    search.run(i1, i2, i3, i4);
}

bool BoundedSearch::accepts(const float* g, int n)
{
    if (n < 4 || n > kMaxBoundedWindow)
        return false;
    for (int i = 0; i < n; ++i) {
        if (!(std::fabs((double)g[i]) <= kMaxBoundedMagnitude))
            return false;
    }
    return true;
}

BoundedSearch::BoundedSearch(const float* g, int n, SimdPath path)
    : g_(g), n_(n), path_(path), best_score_(std::numeric_limits<float>::infinity()),
      exact_scores_(0), pairs_examined_(0)
{
    best_[0] = best_[1] = best_[2] = best_[3] = 0;
    const long nn = (long)n * n;
    fsize_ = 3L * n + nn;
    dsize_ = 5L * nn + 16L * n + 3;
    fblock_ = vector(0, fsize_ - 1);
    dblock_ = dvector(0, dsize_ - 1);
    // One candidate per breakpoint pair (i2, i3), at most n^2 / 2.
    candidate_words_ = (long)(sizeof(Candidate) / sizeof(float)) * (nn / 2 + 1);
    candidates_ = (Candidate*)vector(0, candidate_words_ - 1);

    l1_ = fblock_;
    l3_ = l1_ + n;
    p1_ = l3_ + n;
    l2_ = p1_ + n;

    rise_b_ = dblock_;
    rise_c_ = rise_b_ + nn;
    fall_b_ = rise_c_ + nn;
    fall_c_ = fall_b_ + nn;
    relaxed_ = fall_c_ + nn;
    tail_ = relaxed_ + nn;
    ar_rev_ = tail_ + n;
    af_ = ar_rev_ + n;
    min_rise_ = af_ + n;
    min_fall_ = min_rise_ + n;
    rise_buf_ = min_fall_ + n;
    fall_buf_ = rise_buf_ + n;
    prefix_g_ = fall_buf_ + n;              // n + 1
    prefix_g2_ = prefix_g_ + n + 1;         // n + 1
    double* prefix_jg = prefix_g2_ + n + 1; // n + 1
    double* k_inv = prefix_jg + n + 1;      // 1 / k
    double* k_w1w = k_inv + n;              // sum w (1 - w) over a ramp of length k
    double* k_rise_inv = k_w1w + n;         // 1 / (4 sum w^2)
    double* k_fall_inv = k_rise_inv + n;    // 1 / (4 sum (1 - w)^2), 0 for k = 1
    double* k_slack = k_fall_inv + n;       // slack_ * k

    // Magnitude and slacks.
    double gmax = 0.0;
    for (int i = 0; i < n; ++i)
        gmax = std::fmax(gmax, std::fabs((double)g[i]));
    const double u = std::ldexp(1.0, -24);
    const double lambda = gmax * (1.0 + 4.0 * (n + 2) * u);
    factor_ = 1.0 - (n + 8) * u;
    slack_ = 48.0 * u * lambda * lambda;
    const double nd = (double)n;
    allowance_ = 1e-13 * nd * nd * nd * (1.0 + lambda) * (1.0 + lambda) + 1e-30;

    // Prefix sums in double (exact inputs, rounding covered by allowance_).
    prefix_g_[0] = prefix_g2_[0] = prefix_jg[0] = 0.0;
    for (int i = 0; i < n; ++i) {
        const double v = g[i];
        prefix_g_[i + 1] = prefix_g_[i] + v;
        prefix_g2_[i + 1] = prefix_g2_[i] + v * v;
        prefix_jg[i + 1] = prefix_jg[i] + i * v;
    }

    // Ramp constants of length k: rise weights w = t / k, t = 1..k; the
    // fall uses 1 - w for the plateau level.
    for (int k = 1; k < n; ++k) {
        const double kd = k;
        const double sw2 = (kd + 1.0) * (2.0 * kd + 1.0) / (6.0 * kd);
        const double s1w2 = (kd - 1.0) * (2.0 * kd - 1.0) / (6.0 * kd);
        ar_rev_[n - 1 - k] = sw2;
        af_[k] = s1w2;
        k_inv[k] = 1.0 / kd;
        k_w1w[k] = (kd * kd - 1.0) / (6.0 * kd);
        k_rise_inv[k] = 1.0 / (4.0 * sw2);
        k_fall_inv[k] = s1w2 > 0.0 ? 1.0 / (4.0 * s1w2) : 0.0;
        k_slack[k] = slack_ * kd;
    }
    ar_rev_[n - 1] = 0.0;
    af_[0] = 0.0;

    // Levels, each the float sum in index order over the count, as avevar
    // computes them. The loops run across the independent sums (one per
    // start index), each sum still adding its samples in index order.
    {
        float sum = 0.0f;
        for (int a = 0; a < n; ++a) {
            sum += g[a];
            l1_[a] = sum / (float)(a + 1);
        }
    }
    float* acc = fblock_ + 3L * n;  // scratch: the first row of l2_ is unused
    for (int d = 0; d < n; ++d)
        acc[d] = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float v = g[j];
        for (int d = 0; d <= j; ++d)
            acc[d] += v;
    }
    for (int d = 0; d < n; ++d)
        l3_[d] = acc[d] / (float)(n - d);
    // Plateau levels, stored by [i3 * n + i2].
    for (int b = 0; b < n; ++b)
        acc[b] = 0.0f;
    for (int c = 1; c <= n - 2; ++c) {
        const float v = g[c];
        float* row = l2_ + (long)c * n;
        const int bmax = c < n - 3 ? c : n - 3;
        for (int b = 1; b <= bmax; ++b) {
            acc[b] += v;
            row[b] = acc[b] / (float)(c - b + 1);
        }
    }

    // Exact float partial score through i1: the baseline pieces 0..i1.
    for (int a = 0; a < n; ++a)
        p1_[a] = 0.0f;
    for (int j = 0; j <= n - 4; ++j) {
        const float v = g[j];
        for (int a = j; a <= n - 4; ++a) {
            const float r = l1_[a] - v;
            p1_[a] += r * r;
        }
    }

    // Real tail sums after i4 (samples i4+1..n-1 at L3).
    for (int d = 3; d < n; ++d) {
        const double level = l3_[d];
        const double sg = prefix_g_[n] - prefix_g_[d + 1];
        const double sg2 = prefix_g2_[n] - prefix_g2_[d + 1];
        tail_[d] = sg2 - 2.0 * level * sg + (double)(n - 1 - d) * level * level;
    }

    // Rise over samples i1+1..i2 as a quadratic in L2:
    //   sum (w L2 + e)^2, e = (1 - w) L1 - g, w = (j - i1) / k.
    for (int b = 1; b <= n - 3; ++b) {
        double* rb = rise_b_ + (long)b * n;
        double* rc = rise_c_ + (long)b * n;
        double best = std::numeric_limits<double>::infinity();
        for (int a = 0; a < b; ++a) {
            const int k = b - a;
            const double level = l1_[a];
            const double sg = prefix_g_[b + 1] - prefix_g_[a + 1];
            const double sg2 = prefix_g2_[b + 1] - prefix_g2_[a + 1];
            const double swg = ((prefix_jg[b + 1] - prefix_jg[a + 1]) - a * sg) * k_inv[k];
            const double coef_b = 2.0 * (level * k_w1w[k] - swg);
            const double coef_c = level * level * af_[k] - 2.0 * level * (sg - swg) + sg2 +
                                  (double)p1_[a] - k_slack[k];
            rb[a] = coef_b;
            rc[a] = coef_c;
            const double relaxed = coef_c - coef_b * coef_b * k_rise_inv[k];
            best = relaxed < best ? relaxed : best;
        }
        min_rise_[b] = best;
    }

    // Fall over samples i3+1..i4 as a quadratic in L2:
    //   sum ((1 - w) L2 + e)^2, e = w L3 - g, w = (j - i3) / k.
    for (int c = 2; c <= n - 2; ++c) {
        double* fb = fall_b_ + (long)c * n;
        double* fc = fall_c_ + (long)c * n;
        double best = std::numeric_limits<double>::infinity();
        for (int d = c + 1; d < n; ++d) {
            const int k = d - c;
            const double level = l3_[d];
            const double sg = prefix_g_[d + 1] - prefix_g_[c + 1];
            const double sg2 = prefix_g2_[d + 1] - prefix_g2_[c + 1];
            const double swg = ((prefix_jg[d + 1] - prefix_jg[c + 1]) - c * sg) * k_inv[k];
            const double coef_b = 2.0 * (level * k_w1w[k] - (sg - swg));
            const double coef_c = level * level * ar_rev_[n - 1 - k] - 2.0 * level * swg + sg2 +
                                  tail_[d] - k_slack[k];
            fb[d] = coef_b;
            fc[d] = coef_c;
            const double relaxed = coef_c - coef_b * coef_b * k_fall_inv[k];
            best = relaxed < best ? relaxed : best;
        }
        min_fall_[c] = best;
    }

    // Relaxed pair bounds, by [i3 * n + i2].
    for (int c = 2; c <= n - 2; ++c) {
        double* row = relaxed_ + (long)c * n;
        const float* l2row = l2_ + (long)c * n;
        const double tail_part = min_fall_[c] - allowance_;
        const double pg_c = prefix_g_[c + 1];
        const double pg2_c = prefix_g2_[c + 1];
        const int bmax = c - 1 < n - 3 ? c - 1 : n - 3;
        for (int b = 1; b <= bmax; ++b) {
            const double level = l2row[b];
            const double sg = pg_c - prefix_g_[b + 1];
            const double sg2 = pg2_c - prefix_g2_[b + 1];
            const double plat = sg2 - 2.0 * level * sg + (double)(c - b) * level * level;
            row[b] = factor_ * (min_rise_[b] + plat + tail_part);
        }
    }
}

BoundedSearch::~BoundedSearch()
{
    free_dvector(dblock_, 0, dsize_ - 1);
    free_vector(fblock_, 0, fsize_ - 1);
    free_vector((float*)candidates_, 0, candidate_words_ - 1);
}

double BoundedSearch::plateau(int b, int c) const
{
    // Flat samples i2+1..i3 at L2 (sample i2 ends the rise).
    const double level = l2_[(long)c * n_ + b];
    const double sg = prefix_g_[c + 1] - prefix_g_[b + 1];
    const double sg2 = prefix_g2_[c + 1] - prefix_g2_[b + 1];
    return sg2 - 2.0 * level * sg + (double)(c - b) * level * level;
}

void BoundedSearch::pair_terms(int b, int c, SimdPath path, double* rise, double* fall) const
{
    const int n = n_;
    const double level = l2_[(long)c * n + b];
    const double* rb = rise_b_ + (long)b * n;
    const double* rc = rise_c_ + (long)b * n;
    const double* ar = ar_rev_ + (n - 1 - b);  // ar[a] = coefficient of length b - a
    const double* fb = fall_b_ + (long)c * n + c + 1;
    const double* fc = fall_c_ + (long)c * n + c + 1;
    const double* af = af_ + 1;  // af[d - c - 1]
    const int count_fall = n - 1 - c;
    double* fall_out = fall + c + 1;
    switch (path) {
    case SimdPath::avx512:
        pair_terms_avx512(rb, rc, ar, b, fb, fc, af, count_fall, level, rise, fall_out);
        return;
    case SimdPath::avx2:
        pair_terms_avx2(rb, rc, ar, b, fb, fc, af, count_fall, level, rise, fall_out);
        return;
    case SimdPath::scalar:
        break;
    }
    for (int a = 0; a < b; ++a)
        rise[a] = (ar[a] * level + rb[a]) * level + rc[a];
    for (int k = 0; k < count_fall; ++k)
        fall_out[k] = (af[k] * level + fb[k]) * level + fc[k];
}

double BoundedSearch::pair_bound_relaxed(int b, int c) const
{
    return relaxed_[(long)c * n_ + b];
}

double BoundedSearch::pair_bound(int b, int c, SimdPath path) const
{
    const int n = n_;
    const double level = l2_[(long)c * n + b];
    const double* rb = rise_b_ + (long)b * n;
    const double* rc = rise_c_ + (long)b * n;
    const double* ar = ar_rev_ + (n - 1 - b);
    const double* fb = fall_b_ + (long)c * n + c + 1;
    const double* fc = fall_c_ + (long)c * n + c + 1;
    const double* af = af_ + 1;
    const int count_fall = n - 1 - c;
    double mr = std::numeric_limits<double>::infinity();
    double mf = std::numeric_limits<double>::infinity();
    switch (path) {
    case SimdPath::avx512:
        pair_minima_avx512(rb, rc, ar, b, fb, fc, af, count_fall, level, mr, mf);
        break;
    case SimdPath::avx2:
        pair_minima_avx2(rb, rc, ar, b, fb, fc, af, count_fall, level, mr, mf);
        break;
    case SimdPath::scalar:
        for (int a = 0; a < b; ++a) {
            const double v = (ar[a] * level + rb[a]) * level + rc[a];
            mr = v < mr ? v : mr;
        }
        for (int k = 0; k < count_fall; ++k) {
            const double v = (af[k] * level + fb[k]) * level + fc[k];
            mf = v < mf ? v : mf;
        }
        break;
    }
    return factor_ * (mr + plateau(b, c) + mf - allowance_);
}

double BoundedSearch::triple_bound(int a, int b, int c, SimdPath path) const
{
    double* rise = rise_buf_;
    double* fall = fall_buf_;
    pair_terms(b, c, path, rise, fall);
    double mf = std::numeric_limits<double>::infinity();
    for (int d = c + 1; d < n_; ++d)
        mf = std::fmin(mf, fall[d]);
    return factor_ * (rise[a] + plateau(b, c) + mf - allowance_);
}

double BoundedSearch::placement_bound(int a, int b, int c, int d, SimdPath path) const
{
    double* rise = rise_buf_;
    double* fall = fall_buf_;
    pair_terms(b, c, path, rise, fall);
    return factor_ * (rise[a] + plateau(b, c) + fall[d] - allowance_);
}

float BoundedSearch::partial_through_i3(int a, int b, int c) const
{
    const float* g = g_;
    const float level1 = l1_[a];
    const float level2 = l2_[(long)c * n_ + b];
    float s = p1_[a];
    // Rise: linspace from L1 to L2 over a..b; sample a (t = 0) equals L1
    // and is part of the baseline partial.
    const float step = (level2 - level1) / (float)(b - a);
    for (int t = 1; t <= b - a; ++t) {
        const float m = (float)t * step + level1;
        const float r = m - g[a + t];
        s += r * r;
    }
    // Plateau b+1..c; sample c (t = 0 of the fall) equals L2.
    for (int j = b + 1; j <= c; ++j) {
        const float r = level2 - g[j];
        s += r * r;
    }
    return s;
}

float BoundedSearch::finish(float s, int b, int c, int d, float limit) const
{
    const float* g = g_;
    const float level2 = l2_[(long)c * n_ + b];
    const float level3 = l3_[d];
    const float step = (level3 - level2) / (float)(d - c);
    for (int t = 1; t <= d - c; ++t) {
        const float m = (float)t * step + level2;
        const float r = m - g[c + t];
        s += r * r;
    }
    if (s > limit)
        return s;
    for (int j = d + 1; j < n_; ++j) {
        const float r = level3 - g[j];
        s += r * r;
        if (s > limit)
            return s;
    }
    return s;
}

float BoundedSearch::score(int a, int b, int c, int d) const
{
    return finish(partial_through_i3(a, b, c), b, c, d, std::numeric_limits<float>::infinity());
}

void BoundedSearch::consider(float s, int a, int b, int c, int d)
{
    ++exact_scores_;
    if (s < best_score_) {
        best_score_ = s;
    } else if (s == best_score_) {
        const int cand[4] = {a, b, c, d};
        bool earlier = false;
        for (int k = 0; k < 4; ++k) {
            if (cand[k] != best_[k]) {
                earlier = cand[k] < best_[k];
                break;
            }
        }
        if (!earlier)
            return;
    } else {
        return;
    }
    best_[0] = a;
    best_[1] = b;
    best_[2] = c;
    best_[3] = d;
}

void BoundedSearch::process_pair(int b, int c, SimdPath path)
{
    ++pairs_examined_;
    const int n = n_;
    double* rise = rise_buf_;
    double* fall = fall_buf_;
    pair_terms(b, c, path, rise, fall);

    int arg_rise = 0;
    for (int a = 1; a < b; ++a) {
        if (rise[a] < rise[arg_rise])
            arg_rise = a;
    }
    int arg_fall = c + 1;
    for (int d = c + 2; d < n; ++d) {
        if (fall[d] < fall[arg_fall])
            arg_fall = d;
    }
    const double base = plateau(b, c) - allowance_;
    const double min_fall = fall[arg_fall];
    const double f = factor_;
    if (f * (rise[arg_rise] + base + min_fall) > (double)best_score_)
        return;

    // The real-valued optimum of this pair first: it sets a tight limit.
    {
        const float q = partial_through_i3(arg_rise, b, c);
        const float s = finish(q, b, c, arg_fall, best_score_);
        if (s <= best_score_)
            consider(s, arg_rise, b, c, arg_fall);
    }

    for (int a = 0; a < b; ++a) {
        const double head = rise[a] + base;
        if (f * (head + min_fall) > (double)best_score_)
            continue;
        const float q = partial_through_i3(a, b, c);
        if (q > best_score_)
            continue;
        for (int d = c + 1; d < n; ++d) {
            if (f * (head + fall[d]) > (double)best_score_)
                continue;
            if (a == arg_rise && d == arg_fall)
                continue;
            const float s = finish(q, b, c, d, best_score_);
            if (s <= best_score_)
                consider(s, a, b, c, d);
        }
    }
}

void BoundedSearch::run(int& i1, int& i2, int& i3, int& i4)
{
    const int n = n_;
    const SimdPath path = path_;
    best_score_ = std::numeric_limits<float>::infinity();
    exact_scores_ = 0;
    pairs_examined_ = 0;

    // Start from the pair with the smallest relaxed bound; its real-valued
    // optimum gives a first limit.
    int start_b = 1, start_c = 2;
    double start_bound = std::numeric_limits<double>::infinity();
    for (int c = 2; c <= n - 2; ++c) {
        const double* row = relaxed_ + (long)c * n;
        const int bmax = c - 1 < n - 3 ? c - 1 : n - 3;
        for (int b = 1; b <= bmax; ++b) {
            if (row[b] < start_bound) {
                start_bound = row[b];
                start_b = b;
                start_c = c;
            }
        }
    }
    // Coordinate descent on the exact-level pair bound: best i3 for the
    // current i2, then best i2 for that i3, until neither moves.
    {
        double current = pair_bound(start_b, start_c, path);
        for (int round = 0; round < 8; ++round) {
            bool moved = false;
            for (int c = start_b + 1; c <= n - 2; ++c) {
                const double v = pair_bound(start_b, c, path);
                if (v < current) {
                    current = v;
                    start_c = c;
                    moved = true;
                }
            }
            const int bmax = start_c - 1 < n - 3 ? start_c - 1 : n - 3;
            for (int b = 1; b <= bmax; ++b) {
                const double v = pair_bound(b, start_c, path);
                if (v < current) {
                    current = v;
                    start_b = b;
                    moved = true;
                }
            }
            if (!moved)
                break;
        }
    }
    process_pair(start_b, start_c, path);

    // Pairs that pass the relaxed bound get their bound with exact levels;
    // those that pass it too are examined in increasing order of that bound.
    long count = 0;
    for (int c = 2; c <= n - 2; ++c) {
        const double* row = relaxed_ + (long)c * n;
        const int bmax = c - 1 < n - 3 ? c - 1 : n - 3;
        for (int b = 1; b <= bmax; ++b) {
            if (row[b] > (double)best_score_ || (b == start_b && c == start_c))
                continue;
            const double bound = pair_bound(b, c, path);
            if (bound > (double)best_score_)
                continue;
            candidates_[count].bound = bound;
            candidates_[count].b = b;
            candidates_[count].c = c;
            ++count;
        }
    }
    std::sort(candidates_, candidates_ + count,
              [](const Candidate& x, const Candidate& y) { return x.bound < y.bound; });
    for (long k = 0; k < count; ++k) {
        if (candidates_[k].bound > (double)best_score_)
            break;
        process_pair(candidates_[k].b, candidates_[k].c, path);
    }
    i1 = best_[0];
    i2 = best_[1];
    i3 = best_[2];
    i4 = best_[3];
}

}  // namespace trapfit_detail
