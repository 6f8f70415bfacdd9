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
//     squares of the float model. The factor = 1 - (n + 8)u also absorbs the
//     rounding of the double products that apply it.
//  2. Flat model samples are the float levels themselves. A ramp sample is
//     fl(fl(t * fl(fl(L2 - L1) / k)) + L1); against the real ramp
//     L1 + t (L2 - L1) / k it is off by at most
//     |L2 - L1| ((1 + u)^4 - 1) + |L1| u <= 10 u Lambda. With the real
//     residual e (|e| <= 2 Lambda, since the ramp lies between the levels)
//     and the error y (|y| <= 10 u Lambda), (e + y)^2 >= e^2 - 2|e||y|, so
//     every ramp sample loses at most 40 u Lambda^2; the slack is 48 u Lambda^2.
//  3. The bound terms are evaluated in double from prefix sums (the baseline
//     and tail pieces as real sums of squares at the float levels, folded
//     into the ramp terms next to them). Every prefix
//     sum holds at most n terms of size n Lambda, so each difference or
//     product used is off by at most a few n^3 Lambda^2 2^-53; the total
//     over all pieces of a placement stays below 1e-14 n^3 (1 + Lambda)^2.
//     The allowance is ten times that, plus 1e-30 for float underflow.
//
// A placement is skipped only when factor * (terms - allowance) is
// greater than the best float score found so far: its own score is then
// greater, so it can neither be smaller nor tie.
#include "estimation/trapfit/trapfit_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "estimation/trapfit/trapfit_pair_bound.h"

namespace trapfit_detail {

// Vector versions of the pair terms and minima (trapfit_search_simd.cpp).
void pair_terms_avx2(const double* rise_b, const double* rise_c, const double* ar, int count_rise, const double* fall_b,
                     const double* fall_c, const double* af, int count_fall, double level, double* rise, double* fall);
void pair_terms_avx512(const double* rise_b, const double* rise_c, const double* ar, int count_rise,
                       const double* fall_b, const double* fall_c, const double* af, int count_fall, double level,
                       double* rise, double* fall);

// Smallest term (a[i] * level + b[i]) * level + c[i] of one series.
double term_minimum_generic(const double* b, const double* c, const double* a, int count, double level);
double term_minimum_avx2(const double* b, const double* c, const double* a, int count, double level);
double term_minimum_avx512(const double* b, const double* c, const double* a, int count, double level);

// The exact-level pair bound built for AVX2 (trapfit_search_simd.cpp).
double pair_bound_within_avx2(const SearchTables& t, int b, int c, double limit);

namespace {

double term_minimum(const double* b, const double* c, const double* a, int count, double level, SimdPath path)
{
    switch (path) {
    case SimdPath::avx512: return term_minimum_avx512(b, c, a, count, level);
    case SimdPath::avx2: return term_minimum_avx2(b, c, a, count, level);
    case SimdPath::scalar: break;
    }
    return term_minimum_generic(b, c, a, count, level);
}

}  // namespace

BoundedSearch::BoundedSearch(const float* g, int n, SimdPath path, FitWorkspace& workspace)
    : g_(g), n_(n), path_(path), own_(nullptr), best_score_(std::numeric_limits<float>::infinity()), exact_scores_(0),
      pairs_examined_(0)
{
    best_[0] = best_[1] = best_[2] = best_[3] = 0;
    build_search_tables(g, n, path, workspace, t_);
}

BoundedSearch::BoundedSearch(const float* g, int n, SimdPath path)
    : g_(g), n_(n), path_(path), own_(new FitWorkspace), best_score_(std::numeric_limits<float>::infinity()),
      exact_scores_(0), pairs_examined_(0)
{
    best_[0] = best_[1] = best_[2] = best_[3] = 0;
    build_search_tables(g, n, path, *own_, t_);
}

BoundedSearch::~BoundedSearch() { delete own_; }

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

double BoundedSearch::plateau(int b, int c) const
{
    // Flat samples i2+1..i3 at L2 (sample i2 ends the rise).
    return t_.plateau[(long)c * n_ + b];
}

void BoundedSearch::pair_terms(int b, int c, SimdPath path, double* rise, double* fall) const
{
    const int n = n_;
    const double level = t_.l2[(long)c * n + b];
    const double* rb = t_.riseB + (long)b * n;
    const double* rc = t_.riseC + (long)b * n;
    const double* ar = t_.ramp->revSumW2 + (kMaxBoundedWindow - b);  // ar[a] = coefficient of length b - a
    const double* fb = t_.fallB + (long)c * n + c + 1;
    const double* fc = t_.fallC + (long)c * n + c + 1;
    const double* af = t_.ramp->sum1W2 + 1;  // af[d - c - 1]
    const int count_fall = n - 1 - c;
    double* fall_out = fall + c + 1;
    switch (path) {
    case SimdPath::avx512: pair_terms_avx512(rb, rc, ar, b, fb, fc, af, count_fall, level, rise, fall_out); return;
    case SimdPath::avx2: pair_terms_avx2(rb, rc, ar, b, fb, fc, af, count_fall, level, rise, fall_out); return;
    case SimdPath::scalar: break;
    }
    for (int a = 0; a < b; ++a)
        rise[a] = (ar[a] * level + rb[a]) * level + rc[a];
    for (int k = 0; k < count_fall; ++k)
        fall_out[k] = (af[k] * level + fb[k]) * level + fc[k];
}

double BoundedSearch::pair_bound_relaxed(int b, int c) const { return t_.relaxed[(long)c * n_ + b]; }

double BoundedSearch::pair_bound(int b, int c, SimdPath path) const
{
    return pair_bound_within(b, c, std::numeric_limits<double>::infinity(), path);
}

double BoundedSearch::pair_bound_within(int b, int c, double limit, SimdPath path) const
{
    if (path == SimdPath::avx2)
        return pair_bound_within_avx2(t_, b, c, limit);
    return pair_bound_from(t_, b, c, limit,
                           [path](const double* tb, const double* tc, const double* ta, int count, double level) {
                               return term_minimum(tb, tc, ta, count, level, path);
                           });
}

double BoundedSearch::triple_bound(int a, int b, int c, SimdPath path) const
{
    double* rise = t_.riseBuf;
    double* fall = t_.fallBuf;
    pair_terms(b, c, path, rise, fall);
    double mf = std::numeric_limits<double>::infinity();
    for (int d = c + 1; d < n_; ++d)
        mf = std::fmin(mf, fall[d]);
    return t_.factor * (rise[a] + plateau(b, c) + mf - t_.allowance);
}

double BoundedSearch::placement_bound(int a, int b, int c, int d, SimdPath path) const
{
    double* rise = t_.riseBuf;
    double* fall = t_.fallBuf;
    pair_terms(b, c, path, rise, fall);
    return t_.factor * (rise[a] + plateau(b, c) + fall[d] - t_.allowance);
}

float BoundedSearch::partial_through_i3(int a, int b, int c) const
{
    const float* g = g_;
    const float level1 = t_.l1[a];
    const float level2 = t_.l2[(long)c * n_ + b];
    // Baseline 0..a at L1, summed as the exhaustive search sums it.
    float s = 0.0f;
    for (int j = 0; j <= a; ++j) {
        const float r = level1 - g[j];
        s += r * r;
    }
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
    const float level2 = t_.l2[(long)c * n_ + b];
    const float level3 = t_.l3[d];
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
    double* rise = t_.riseBuf;
    double* fall = t_.fallBuf;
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
    const double base = plateau(b, c) - t_.allowance;
    const double min_fall = fall[arg_fall];
    const double f = t_.factor;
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

    // Start from the pair with the smallest relaxed bound (the first one in
    // row order); its real-valued optimum gives a first limit.
    const bool vector = path != SimdPath::scalar;
    int start_c = 2;
    for (int c = 3; c <= n - 2; ++c)
        if (t_.relaxedRowMin[c] < t_.relaxedRowMin[start_c])
            start_c = c;
    const int start_count = start_c - 1 < n - 3 ? start_c - 1 : n - 3;
    const double* start_row = t_.relaxed + (long)start_c * n + 1;  // [b - 1]
    const double low = t_.relaxedRowMin[start_c];
    int first =
        vector ? first_within_avx2(start_row, start_count, low) : first_within_generic(start_row, start_count, low);
    if (first == start_count)
        first = 0;  // (no finite bound: not for accepted windows)
    int start_b = first + 1;
    // Coordinate descent on the exact-level pair bound: the best i3 for the
    // current i2, then the best i2 for that i3, for two rounds or until
    // neither moves (a third round rarely pays for its bounds on response
    // windows). Pairs whose relaxed bound is not below the current bound
    // cannot improve on it and are skipped.
    {
        const int rounds = 2;
        double current = pair_bound(start_b, start_c, path);
        for (int round = 0; round < rounds; ++round) {
            const int was_b = start_b, was_c = start_c;
            for (int c = start_b + 1; c <= n - 2; ++c) {
                if (c == was_c || !(t_.relaxed[(long)c * n + start_b] < current))
                    continue;
                const double v = pair_bound_within(start_b, c, current, path);
                if (v < current) {
                    current = v;
                    start_c = c;
                }
            }
            if (round > 0 && start_c == was_c)
                break;
            const int bmax = start_c - 1 < n - 3 ? start_c - 1 : n - 3;
            const double* row = t_.relaxed + (long)start_c * n;
            const int from_b = start_b;
            for (int b = 1; b <= bmax; ++b) {
                if (b == from_b || !(row[b] < current))
                    continue;
                const double v = pair_bound_within(b, start_c, current, path);
                if (v < current) {
                    current = v;
                    start_b = b;
                }
            }
            if (start_b == was_b && start_c == was_c)
                break;
        }
    }
    process_pair(start_b, start_c, path);

    // Pairs that pass the relaxed bound get their bound with exact levels;
    // those that pass it too are examined in increasing order of that bound.
    long count = 0;
    const double limit = best_score_;
    int* within = t_.indices;
    for (int c = 2; c <= n - 2; ++c) {
        if (t_.relaxedRowMin[c] > limit)
            continue;
        const double* row = t_.relaxed + (long)c * n + 1;  // [b - 1]
        const int bmax = c - 1 < n - 3 ? c - 1 : n - 3;
        const int found =
            vector ? indices_within_avx2(row, bmax, limit, within) : indices_within_generic(row, bmax, limit, within);
        for (int k = 0; k < found; ++k) {
            const int b = within[k] + 1;
            if (b == start_b && c == start_c)
                continue;
            const double bound = pair_bound_within(b, c, limit, path);
            if (bound > limit)
                continue;
            t_.candidates[count].bound = bound;
            t_.candidates[count].b = b;
            t_.candidates[count].c = c;
            ++count;
        }
    }
    std::sort(t_.candidates, t_.candidates + count,
              [](const Candidate& x, const Candidate& y) { return x.bound < y.bound; });
    for (long k = 0; k < count; ++k) {
        if (t_.candidates[k].bound > (double)best_score_)
            break;
        process_pair(t_.candidates[k].b, t_.candidates[k].c, path);
    }
    i1 = best_[0];
    i2 = best_[1];
    i3 = best_[2];
    i4 = best_[3];
}

}  // namespace trapfit_detail
