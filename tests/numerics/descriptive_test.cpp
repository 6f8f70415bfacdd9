// Mean and variance, two-sample tests, correlations, running regressions,
// ranks and the straight-line fit.
#include "numerics/descriptive/descriptive.h"
#include "tests/kit/same_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Checks the toolkit's statistics routines against values worked out by hand or recomputed in
// double precision by the helpers below. The routines count array elements from 1, so vectors
// reach them through unit() or with an unused element put in front. Outputs are often preset to
// kUntouched, which tells a result the routine left unwritten from one it set to 0. Some routines
// sort or overwrite their input, so table cases are copied before the call where that matters.
const float kUntouched = -12345.0f;
const double kPi = 3.14159265358979323846;

// Element 1 of the returned view is v[0] and element n is v[n - 1]; index 0 lies outside the
// vector. The view is valid until v reallocates.
float* unit(std::vector<float>& v) { return v.data() - 1; }

double mean(const std::vector<float>& v)
{
    double s = 0.0;
    for (float x : v)
        s += x;
    return s / double(v.size());
}

// Divides by n - 1, so it needs at least two values. For {1, 2, 3, 4} the mean is 2.5, the squares
// sum to 5 and the result is 5/3.
double variance(const std::vector<float>& v)
{
    double m = mean(v), s = 0.0;
    for (float x : v)
        s += (x - m) * (x - m);
    return s / double(v.size() - 1);
}

double pearsonDouble(const std::vector<double>& x, const std::vector<double>& y)
{
    double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); i++) {
        mx += x[i];
        my += y[i];
    }
    mx /= double(x.size());
    my /= double(y.size());
    double sxx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); i++) {
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
        sxy += (x[i] - mx) * (y[i] - my);
    }
    return sxy / std::sqrt(sxx * syy);
}

// Mid-ranks (1-based) of v, computed by brute force.
std::vector<double> midRanks(const std::vector<float>& v)
{
    std::vector<double> r(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        double below = 0, equal = 0;
        for (float x : v) {
            below += x < v[i];
            equal += x == v[i];
        }
        // A group of equal values fills the ranks below + 1 to below + equal, and each member gets
        // their average. In {1, 2, 2, 3} the value 2 has below = 1 and equal = 2, hence rank 2.5.
        r[i] = below + 0.5 * (equal + 1.0);
    }
    return r;
}

// ------------------------------------------------------------- t tests

TEST(Ttest, PooledAndUnequalVarianceStatistics)
{
    std::vector<float> a = {1, 2, 3, 4}, b = {2, 4, 6};
    float t = 0.0f, prob = kUntouched;
    ttest(unit(a), 4, unit(b), 3, &t, &prob);
    // Each variance is weighted by its degrees of freedom, 3 and 2: (3 * 5/3 + 2 * 4) / 5 = 2.6,
    // which makes t about -1.218.
    double pooled = (3 * variance(a) + 2 * variance(b)) / 5.0;
    EXPECT_NEAR(t, (mean(a) - mean(b)) / std::sqrt(pooled * (1.0 / 4 + 1.0 / 3)), 1e-6);
    // ttest computes the statistic alone and leaves its probability output unwritten; the same is
    // checked for tutest below.
    EXPECT_EQ(prob, kUntouched);

    std::vector<float> c = {1, 2, 3}, d = {2, 3, 4};
    tutest(unit(c), 3, unit(d), 3, &t, &prob);
    // The means are 2 and 3 and both variances are 1, so t = -1 / sqrt(1/3 + 1/3), about -1.2247.
    EXPECT_FLOAT_EQ(t, float(-1.0 / std::sqrt(2.0 / 3.0)));
    EXPECT_EQ(prob, kUntouched);
    tutest(unit(a), 4, unit(b), 3, &t, &prob);
    EXPECT_NEAR(t, (mean(a) - mean(b)) / std::sqrt(variance(a) / 4 + variance(b) / 3), 1e-6);
}

TEST(Ttest, ZeroVarianceGivesZeroEvenWhenMeansDiffer)
{
    std::vector<float> a = {5, 5, 5}, b = {7, 7};
    float t = kUntouched, prob = kUntouched;
    // The means differ by -2 over a standard error of 0. Both routines return 0 here instead of an
    // infinite t, so a caller cannot read t = 0 as proof of equal means.
    ttest(unit(a), 3, unit(b), 2, &t, &prob);
    EXPECT_EQ(t, 0.0f);
    t = kUntouched;
    tutest(unit(a), 3, unit(b), 2, &t, &prob);
    EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(prob, kUntouched);
}

// --------------------------------------------------------------- kstwo

TEST(Kstwo, WorkedExamples)
{
    struct Case {
        std::vector<float> a, b;
        float d;
        const char* why;
    };
    // In the last case the single value 2.5 splits {1, 2, 3, 4} in half: at 2.5 the two
    // distribution functions are 0.5 and 1, so the distance is 0.5.
    const Case cases[] = {
        {{3, 1, 2}, {2, 3, 1}, 0.0f, "identical samples"},
        {{1, 2}, {3, 4}, 1.0f, "disjoint samples"},
        {{1, 2, 3, 4}, {2.5f}, 0.5f, "unequal sizes"},
    };
    // Taken by value because kstwo sorts both samples in place, as the is_sorted checks confirm;
    // the table itself is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.why);
        float d = kUntouched, prob = kUntouched;
        kstwo(unit(c.a), c.a.size(), unit(c.b), c.b.size(), &d, &prob);
        EXPECT_FLOAT_EQ(d, c.d);
        EXPECT_EQ(prob, kUntouched);
        EXPECT_TRUE(std::is_sorted(c.a.begin(), c.a.end()));
        EXPECT_TRUE(std::is_sorted(c.b.begin(), c.b.end()));
    }
}

TEST(Kstwo, MatchesLargestDistanceOfEmpiricalDistributions)
{
    std::mt19937 gen(6);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (int trial = 0; trial < 20; trial++) {
        // Sizes run from 5 against 30 to 24 against 11, so either sample gets to be the larger
        // one.
        std::vector<float> a(5 + trial), b(30 - trial);
        for (float& x : a)
            x = g(gen);
        for (float& x : b)
            x = g(gen) + 0.3f;
        // Both empirical distributions are step functions that change only at sample values, so
        // trying every value of a and b is enough to find the largest gap.
        double best = 0.0;
        for (const std::vector<float>* s : {&a, &b})
            for (float v : *s) {
                double fa = std::count_if(a.begin(), a.end(), [&](float x) { return x <= v; });
                double fb = std::count_if(b.begin(), b.end(), [&](float x) { return x <= v; });
                best = std::max(best, std::fabs(fa / a.size() - fb / b.size()));
            }
        float d, prob;
        kstwo(unit(a), a.size(), unit(b), b.size(), &d, &prob);
        EXPECT_NEAR(d, best, 1e-6) << trial;
    }
}

// -------------------------------------------------------- correlations

TEST(Pearsn, PerfectConstantAndRandomCorrelations)
{
    std::vector<float> x = {1, 2, 3}, y = {2, 4, 6}, flat = {5, 5, 5};
    float r = kUntouched, prob = kUntouched, z = kUntouched;
    pearsn(unit(x), unit(y), 3, &r, &prob, &z);
    EXPECT_FLOAT_EQ(r, 1.0f);
    // A constant input has no variance and the quotient would be 0/0; pearsn gives 0 instead, and
    // does the same for zero pairs.
    pearsn(unit(x), unit(flat), 3, &r, &prob, &z);
    EXPECT_EQ(r, 0.0f);
    pearsn(unit(x), unit(y), 0, &r, &prob, &z);
    EXPECT_EQ(r, 0.0f);
    // pearsn writes r alone; the significance comes from pearsn_prob, tested next.
    EXPECT_EQ(prob, kUntouched);
    EXPECT_EQ(z, kUntouched);

    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> a(50), b(50);
    std::vector<double> ad(50), bd(50);
    for (int i = 0; i < 50; i++) {
        a[i] = u(gen);
        b[i] = 0.5f * a[i] + u(gen);
        ad[i] = a[i];
        bd[i] = b[i];
    }
    pearsn(unit(a), unit(b), 50, &r, &prob, &z);
    EXPECT_NEAR(r, pearsonDouble(ad, bd), 1e-6);
}

TEST(PearsnProb, SignificanceMatchesStudentTClosedForms)
{
    // Two-sided p of Student's t: df = 1: 1 - 2 atan|t| / pi;
    // df = 2: 1 - |t| / sqrt(2 + t^2).
    struct Case {
        std::vector<float> x, y;
        const char* why;
    };
    const Case cases[] = {
        {{1, 2, 3}, {1, 3, 2}, "df 1, r = 0.5"},
        {{0.3f, -1, 2}, {1, 0.2f, 2.5f}, "df 1"},
        {{1, 2, 3, 4}, {2, 1, 4, 3}, "df 2, r = 0.6"},
        {{1, 2, 3, 4}, {4, 1, -2, 0}, "df 2, negative r"},
    };
    // A copy per case, because unit() needs a vector that is not const.
    for (Case c : cases) {
        SCOPED_TRACE(c.why);
        size_t n = c.x.size();
        float r, prob = kUntouched, z = kUntouched;
        pearsn_prob(unit(c.x), unit(c.y), n, &r, &prob, &z);
        std::vector<double> xd(c.x.begin(), c.x.end()), yd(c.y.begin(), c.y.end());
        double rd = pearsonDouble(xd, yd);
        EXPECT_NEAR(r, rd, 1e-6);
        double df = double(n - 2);
        double t = std::fabs(rd) * std::sqrt(df / (1 - rd * rd));
        // Three pairs leave one degree of freedom and four leave two, the two cases with the
        // closed forms above. For the first case r = 0.5, t = 0.5 / sqrt(0.75) = 0.577 and p = 1 -
        // 2 * (pi/6) / pi = 2/3.
        double p = n == 3 ? 1 - 2 * std::atan(t) / kPi : 1 - t / std::sqrt(2 + t * t);
        EXPECT_NEAR(prob, p, 2e-6);
        EXPECT_EQ(z, kUntouched);
    }
    std::vector<float> x = {1, 2, 3}, flat = {2, 2, 2};
    float r, prob, z;
    pearsn_prob(unit(x), unit(flat), 3, &r, &prob, &z);
    EXPECT_EQ(r, 0.0f);
    EXPECT_FLOAT_EQ(prob, 1.0f) << "r = 0 is not significant";

    // Fewer than 3 pairs leave no degrees of freedom: not significant.
    for (unsigned long few : {1ul, 2ul}) {
        // Two pairs always lie on a line, so r carries no evidence here however large it is; the
        // probability must come out as exactly 1.
        std::vector<float> a = {1, 2}, b = {3, 5};
        float rf, pf = kUntouched, zf = kUntouched;
        pearsn_prob(unit(a), unit(b), few, &rf, &pf, &zf);
        EXPECT_EQ(pf, 1.0f) << few;
        EXPECT_EQ(zf, kUntouched) << few;
    }
}

TEST(RunningSums, PearsnIncAndRegrIncFromZeroedSums)
{
    // The caller owns the running sums and must zero them before the first point; each call
    // updates them and returns the result so far.
    float n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, r = kUntouched;
    const float points[3][2] = {{1, 2}, {2, 4}, {3, 6}};
    // One point has no spread, so r starts at 0. From the second point on the points lie on a
    // rising line and r is 1.
    const float expectedR[3] = {0.0f, 1.0f, 1.0f};
    for (int i = 0; i < 3; i++) {
        pearsn_inc(points[i][0], points[i][1], n, sx, sy, sxx, syy, sxy, &r);
        EXPECT_FLOAT_EQ(r, expectedR[i]) << "after point " << i + 1;
    }

    // A new series starts by zeroing all six sums, or the points of the earlier one would still
    // count.
    n = sx = sy = sxx = syy = sxy = 0;
    float a, b, ymean;
    regr_inc(0, 1, n, sx, sy, sxx, syy, sxy, &a, &b, &ymean);
    EXPECT_EQ(b, 0.0f);
    EXPECT_EQ(a, 1.0f);
    EXPECT_EQ(ymean, 1.0f);
    regr_inc(1, 3, n, sx, sy, sxx, syy, sxy, &a, &b, &ymean);
    // The point (1, 3) moves the means to 0.5 and 2, so its deviations are 0.5 and 1. That adds
    // 0.25 to sxx and 0.5 to sxy, giving slope 2 and intercept 2 - 2 * 0.5 = 1.
    EXPECT_EQ(sxx, 0.25f);
    EXPECT_EQ(sxy, 0.5f);
    EXPECT_EQ(b, 2.0f);
    EXPECT_EQ(a, 1.0f);
    EXPECT_EQ(ymean, 2.0f);

    // Deviations from running means that include the new point: not the
    // exact least-squares slope (0) of these three points.
    n = sx = sy = sxx = syy = sxy = 0;
    regr_inc(0, 0, n, sx, sy, sxx, syy, sxy, &a, &b, &ymean);
    regr_inc(1, 1, n, sx, sy, sxx, syy, sxy, &a, &b, &ymean);
    regr_inc(2, 0, n, sx, sy, sxx, syy, sxy, &a, &b, &ymean);
    // The first two points leave 0.25 in both sums. The third, (2, 0), deviates by 1 and -1/3 from
    // the new means 1 and 1/3, so the slope is about -0.067 and the intercept 0.4.
    EXPECT_FLOAT_EQ(sxx, 1.25f);
    EXPECT_FLOAT_EQ(sxy, 0.25f - 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(b, (0.25f - 1.0f / 3.0f) / 1.25f);
    EXPECT_FLOAT_EQ(ymean, 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(a, 1.0f / 3.0f - b);
}

// ------------------------------------------------------ ranks and spear

TEST(Crank, MidRanksAndTieCorrection)
{
    struct Case {
        std::vector<float> w, ranks;
        float s;
        const char* why;
    };
    // Each w is in ascending order with ties side by side. The tie term s sums t^3 - t over groups
    // of t equal values: a pair gives 6, a triple 24 and the two groups together 30.
    const Case cases[] = {
        {{1, 2, 2, 3}, {1, 2.5f, 2.5f, 4}, 6.0f, "one pair of ties"},
        {{1, 2, 3}, {1, 2, 3}, 0.0f, "no ties"},
        {{4, 4, 4}, {2, 2, 2}, 24.0f, "all tied"},
        {{1, 3, 3}, {1, 2.5f, 2.5f}, 6.0f, "ties at the end"},
        {{1, 1, 2, 2, 2}, {1.5f, 1.5f, 4, 4, 4}, 30.0f, "two groups"},
        {{7}, {1}, 0.0f, "single value"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.why);
        float s = kUntouched;
        crank(c.w.size(), unit(c.w), &s);
        // crank replaces the values by their ranks in the same array, so c.w holds ranks after the
        // call.
        EXPECT_EQ(c.w, c.ranks);
        EXPECT_EQ(s, c.s);
    }
}

TEST(Spear, RankCorrelationEqualsPearsonOfMidRanks)
{
    std::mt19937 gen(12);
    // Forty draws from a million levels rarely tie, while forty draws from 6 levels must, so the
    // second round exercises the tie corrections.
    for (int levels : {1000000, 6}) {
        SCOPED_TRACE(levels);
        std::uniform_int_distribution<int> pick(0, levels - 1);
        const size_t n = 40;
        std::vector<float> x(n), y(n);
        for (size_t i = 0; i < n; i++) {
            x[i] = float(pick(gen));
            y[i] = float(pick(gen)) + (levels > 10 ? 0.5f * x[i] : 0.0f);
        }
        // spear must leave its inputs as they were, unlike kstwo and crank; the copies prove it,
        // and the mid-ranks below are taken from the same vectors.
        std::vector<float> x0 = x, y0 = y;
        float d, dz = kUntouched, dprob = kUntouched, rs, rsprob = kUntouched;
        spear(unit(x), unit(y), n, &d, &dz, &dprob, &rs, &rsprob);
        EXPECT_EQ(x, x0);
        EXPECT_EQ(y, y0);
        std::vector<double> rx = midRanks(x), ry = midRanks(y);
        double dd = 0.0;
        for (size_t i = 0; i < n; i++)
            dd += (rx[i] - ry[i]) * (rx[i] - ry[i]);
        EXPECT_NEAR(d, dd, 1e-3);
        EXPECT_NEAR(rs, pearsonDouble(rx, ry), 1e-5);
        // dz and its two-sided normal probability.
        auto ties = [](const std::vector<float>& v) {
            // Walks the sorted copy group by group: j stops at the first different value, and t =
            // j - i is the group size. A value without a tie adds 1 - 1 = 0.
            double s = 0;
            std::vector<float> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            for (size_t i = 0; i < sorted.size();) {
                size_t j = i;
                while (j < sorted.size() && sorted[j] == sorted[i])
                    j++;
                double t = double(j - i);
                s += t * t * t - t;
                i = j;
            }
            return s;
        };
        // For n = 40, n3n is 63960. Without ties the expected d is 63960 / 6 = 10660 and its
        // standard deviation about 1707; ties lower both through sf and sg.
        double nf = n, n3n = nf * nf * nf - nf, sf = ties(x), sg = ties(y);
        double fac = (1 - sf / n3n) * (1 - sg / n3n);
        double var = (nf - 1) * nf * nf * (nf + 1) * (nf + 1) / 36 * fac;
        double z = (dd - (n3n / 6 - (sf + sg) / 12)) / std::sqrt(var);
        EXPECT_NEAR(dz, z, 1e-4);
        EXPECT_NEAR(dprob, std::erfc(std::fabs(z) / std::sqrt(2.0)), 1e-6);
        // In the ordinary case rsprob stays unwritten, whereas the complete ties of the next test
        // set it to 0.
        EXPECT_EQ(rsprob, kUntouched);
    }
}

TEST(Spear, CompleteTiesGiveZero)
{
    std::vector<float> x = {3, 3, 3, 3}, y = {1, 4, 2, 3};
    float d, dz = kUntouched, dprob = kUntouched, rs = kUntouched, rsprob = kUntouched;
    // Four equal values give a tie term of 4^3 - 4 = 60, the same as n^3 - n, so the correction
    // factor is 1 - 60/60 = 0 and nothing can be divided by it. rs and rsprob become 0, and dz and
    // dprob are not written.
    spear(unit(x), unit(y), 4, &d, &dz, &dprob, &rs, &rsprob);
    EXPECT_EQ(rs, 0.0f);
    EXPECT_EQ(rsprob, 0.0f);
    EXPECT_EQ(dz, kUntouched);
    EXPECT_EQ(dprob, kUntouched);
    rs = rsprob = kUntouched;
    // The arguments are swapped so that the constant sample comes second; either position must be
    // caught.
    spear(unit(y), unit(x), 4, &d, &dz, &dprob, &rs, &rsprob);
    EXPECT_EQ(rs, 0.0f);
    EXPECT_EQ(rsprob, 0.0f);
    rs = rsprob = kUntouched;
    // For one pair n^3 - n is itself 0, so this has to be caught before any division by it.
    spear(unit(y), unit(y), 1, &d, &dz, &dprob, &rs, &rsprob);
    EXPECT_EQ(rs, 0.0f) << "a single pair";
    EXPECT_EQ(dz, kUntouched);
}

// ----------------------------------------------------------------- fit

TEST(Fit, UnweightedExactLine)
{
    std::vector<float> x = {0, 1, 2}, y = {1, 3, 5};
    float a, b, sa, sb, chi2, q;
    // With the weight flag 0 no errors are needed, so sig may be null. The points lie exactly on y
    // = 1 + 2x: chi2 is 0, and so are both parameter errors, which are scaled by the residuals.
    fit(unit(x), unit(y), 3, nullptr, 0, &a, &b, &sa, &sb, &chi2, &q);
    EXPECT_EQ(a, 1.0f);
    EXPECT_EQ(b, 2.0f);
    EXPECT_EQ(chi2, 0.0f);
    EXPECT_EQ(q, 1.0f);
    EXPECT_EQ(sa, 0.0f);
    EXPECT_EQ(sb, 0.0f);
}

TEST(Fit, MatchesClosedFormLeastSquares)
{
    std::mt19937 gen(13);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int n = 4;  // weighted q = gammq(1, chi2/2) = exp(-chi2/2)
    std::vector<float> x(n), y(n), sig(n);
    for (int i = 0; i < n; i++) {
        x[i] = float(i) + 0.3f * u(gen);
        y[i] = 2.0f - 0.7f * x[i] + 0.2f * u(gen);
        sig[i] = 0.5f + 0.25f * float(i);
    }
    for (int weighted : {0, 1}) {
        SCOPED_TRACE(weighted);
        double S = 0, Sx = 0, Sy = 0, Sxx = 0, Sxy = 0;
        for (int i = 0; i < n; i++) {
            // Weighted points count by 1 / sig^2; otherwise each weight is 1 and the same normal
            // equations serve both rounds.
            double w = weighted ? 1.0 / (double(sig[i]) * sig[i]) : 1.0;
            S += w;
            Sx += w * x[i];
            Sy += w * y[i];
            Sxx += w * x[i] * x[i];
            Sxy += w * x[i] * y[i];
        }
        // Zero if all x were equal; here the x stay apart, as each moves by at most 0.3 from its
        // whole number.
        double delta = S * Sxx - Sx * Sx;
        double ea = (Sxx * Sy - Sx * Sxy) / delta, eb = (S * Sxy - Sx * Sy) / delta;
        double echi2 = 0;
        for (int i = 0; i < n; i++) {
            double r = (y[i] - ea - eb * x[i]) / (weighted ? sig[i] : 1.0);
            echi2 += r * r;
        }
        // Without given errors the spread is estimated from the residuals, with n - 2 = 2 degrees
        // of freedom, and scales both parameter errors. With sig given, they follow from the
        // weights alone.
        double scale = weighted ? 1.0 : std::sqrt(echi2 / (n - 2));
        float a, b, sa, sb, chi2, q;
        fit(unit(x), unit(y), n, unit(sig), weighted, &a, &b, &sa, &sb, &chi2, &q);
        EXPECT_NEAR(a, ea, 1e-5);
        EXPECT_NEAR(b, eb, 1e-5);
        EXPECT_NEAR(sa, std::sqrt(Sxx / delta) * scale, 1e-5);
        EXPECT_NEAR(sb, std::sqrt(S / delta) * scale, 1e-5);
        EXPECT_NEAR(chi2, echi2, 1e-5);
        EXPECT_NEAR(q, weighted ? std::exp(-echi2 / 2) : 1.0, 1e-5);
    }
}

// Two points leave no degrees of freedom, so the goodness of fit asks gammq for a = 0, which it
// refuses by ending the process. As a function of its own, the body keeps its commas out of the
// arguments of the EXPECT_EXIT macro.
void weightedFitOfTwoPoints()
{
    std::vector<float> x = {0, 1}, y = {1, 2}, sig = {1, 1};
    float a, b, sa, sb, chi2, q;
    fit(unit(x), unit(y), 2, unit(sig), 1, &a, &b, &sa, &sb, &chi2, &q);
}

using FitDeathTest = testing::Test;

TEST_F(FitDeathTest, WeightedFitOfTwoPointsEndsInGammq)
{
    EXPECT_EXIT(weightedFitOfTwoPoints(), testing::ExitedWithCode(1), "Invalid arguments in routine gammq");
}

using velmora::testkit::SameValue;

// A NaN in mean or var means that NaN is the expected result; tol plays no part in that
// comparison.
struct AvevarCase {
    std::vector<float> data;  // 0-based; passed as the unit-offset view
    float mean, var, tol;
    const char* why;
};

TEST(Avevar, MeanAndVarianceTable)
{
    // In the first case the sum is 40 and the mean 5; the squared deviations add up to 32, divided
    // by 7.
    const AvevarCase cases[] = {
        {{2.0f, 4.0f, 4.0f, 4.0f, 5.0f, 5.0f, 7.0f, 9.0f},
         5.0f,
         32.0f / 7.0f,
         1e-6f,
         "sample variance divides by n - 1"},
        {{3.5f}, 3.5f, std::numeric_limits<float>::quiet_NaN(), 0.0f, "one value: variance 0/0"},
        {{},
         std::numeric_limits<float>::quiet_NaN(),
         std::numeric_limits<float>::quiet_NaN(),
         0.0f,
         "no value: both 0/0"},
        {{1e4f + 1.0f, 1e4f + 2.0f, 1e4f + 3.0f},
         1e4f + 2.0f,
         1.0f,
         1e-6f,
         "two passes keep the variance of a large offset exact"},
    };
    for (const auto& c : cases) {
        std::vector<float> d = c.data;
        // With the extra front element, d.data() already counts from 1 and needs no unit(). The
        // count passed below is that of c.data, without this element, and an empty case still has
        // a valid pointer.
        d.insert(d.begin(), 0.0f);  // element 0 unused
        float mean = 0.0f, var = 0.0f;
        avevar(d.data(), c.data.size(), &mean, &var);
        EXPECT_TRUE(SameValue(mean, c.mean, c.tol)) << c.why;
        EXPECT_TRUE(SameValue(var, c.var, c.tol)) << c.why;
    }
}

TEST(Avevar, MeanIsIndexOrderFloatSumOverCount)
{
    // The trapezoid levels rely on this exact rounding.
    float v[] = {0.0f, 0.1f, 0.7f, 1e-3f, 0.3333333f, 0.9f};  // v[1..5]
    // Must stay a float sum in rising index order: adding in double or in another order may round
    // differently, and the comparison below is exact.
    float sum = 0.0f;
    for (int j = 1; j <= 5; ++j)
        sum += v[j];
    float mean = 0.0f, var = 0.0f;
    avevar(v, 5, &mean, &var);
    EXPECT_EQ(mean, sum / 5.0f);
}

}  // namespace
