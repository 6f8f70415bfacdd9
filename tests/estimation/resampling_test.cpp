// Cubic-spline resampling and Neville interpolation.
#include "estimation/resampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// Natural cubic spline evaluated independently in long double: the second
// derivatives come from the symmetric tridiagonal system
//   h[i-1] M[i-1] + 2 (h[i-1] + h[i]) M[i] + h[i] M[i+1] = 6 (d[i] - d[i-1])
// with M[0] = M[n-1] = 0, solved by plain Gaussian elimination.
long double natural_spline_reference(const std::vector<float>& x, const std::vector<float>& y, long double t)
{
    const int n = static_cast<int>(x.size());
    std::vector<long double> h(n - 1), d(n - 1);
    for (int i = 0; i < n - 1; i++) {
        h[i] = static_cast<long double>(x[i + 1]) - x[i];
        d[i] = (static_cast<long double>(y[i + 1]) - y[i]) / h[i];
    }
    std::vector<long double> diag(n, 1.0L), lower(n, 0.0L), upper(n, 0.0L), rhs(n, 0.0L);
    for (int i = 1; i < n - 1; i++) {
        lower[i] = h[i - 1];
        diag[i] = 2.0L * (h[i - 1] + h[i]);
        upper[i] = h[i];
        rhs[i] = 6.0L * (d[i] - d[i - 1]);
    }
    for (int i = 1; i < n; i++) {
        const long double factor = lower[i] / diag[i - 1];
        diag[i] -= factor * upper[i - 1];
        rhs[i] -= factor * rhs[i - 1];
    }
    std::vector<long double> M(n);
    M[n - 1] = rhs[n - 1] / diag[n - 1];
    for (int i = n - 2; i >= 0; i--)
        M[i] = (rhs[i] - upper[i] * M[i + 1]) / diag[i];

    int k = 0;
    while (k < n - 2 && t >= x[k + 1])
        k++;
    const long double a = (x[k + 1] - t) / h[k];
    const long double b = (t - x[k]) / h[k];
    return a * y[k] + b * y[k + 1] + ((a * a * a - a) * M[k] + (b * b * b - b) * M[k + 1]) * h[k] * h[k] / 6.0L;
}

std::vector<float> resample(std::vector<float> x, std::vector<float> y, int F, std::vector<float>* X_out = nullptr)
{
    const int n = static_cast<int>(x.size());
    const int M = (n - 1) * F + 1;
    // Two guard elements after the M samples catch writes past the series.
    const float guard = -777.0f;
    std::vector<float> X(M + 2, guard), Y(M + 2, guard);
    interp(x.data(), y.data(), n, X.data(), Y.data(), F);
    EXPECT_EQ(X[M], guard);
    EXPECT_EQ(Y[M + 1], guard);
    X.resize(M);
    Y.resize(M);
    if (X_out)
        *X_out = X;
    return Y;
}

TEST(Interp, WorkedExamples)
{
    struct Case {
        std::vector<float> x, y;
        int F;
        std::vector<float> X, Y;
        const char* why;
    };
    const Case cases[] = {
        {{0.0f, 2000.0f, 4000.0f},
         {0.0f, 1.0f, 0.0f},
         2,
         {0.0f, 1000.0f, 2000.0f, 3000.0f, 4000.0f},
         {0.0f, 0.6875f, 1.0f, 0.6875f, 0.0f},
         "natural spline through a single bump"},
        {{0.0f, 3000.0f},
         {2.0f, 5.0f},
         3,
         {0.0f, 1000.0f, 2000.0f, 3000.0f},
         {2.0f, 3.0f, 4.0f, 5.0f},
         "two knots: natural ends give the straight line"},
        {{0.0f, 1000.0f, 2000.0f, 3000.0f},
         {1.0f, 1.5f, 2.0f, 2.5f},
         4,
         {0.0f, 250.0f, 500.0f, 750.0f, 1000.0f, 1250.0f, 1500.0f, 1750.0f, 2000.0f, 2250.0f, 2500.0f, 2750.0f,
          3000.0f},
         {1.0f, 1.125f, 1.25f, 1.375f, 1.5f, 1.625f, 1.75f, 1.875f, 2.0f, 2.125f, 2.25f, 2.375f, 2.5f},
         "collinear knots stay on their line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> X;
        const std::vector<float> Y = resample(c.x, c.y, c.F, &X);
        ASSERT_EQ(Y.size(), c.Y.size());
        for (size_t k = 0; k < Y.size(); k++) {
            EXPECT_EQ(X[k], c.X[k]) << "k=" << k;
            EXPECT_NEAR(Y[k], c.Y[k], 2e-7f) << "k=" << k;
        }
    }
}

TEST(Interp, FactorOneReturnsTheKnotsExactly)
{
    const std::vector<float> x = {0.0f, 2000.0f, 4000.0f, 6000.0f, 8000.0f, 10000.0f, 12000.0f};
    const std::vector<float> y = {0.1234567f, -3.5f, 7.25f, 1e-3f, 42.0f, -0.3333333f, 5.0f};
    std::vector<float> X;
    const std::vector<float> Y = resample(x, y, 1, &X);
    for (size_t k = 0; k < x.size(); k++) {
        EXPECT_EQ(X[k], x[k]);
        EXPECT_EQ(Y[k], y[k]);
    }
}

TEST(Interp, ResampledGridUsesTheFloatFormula)
{
    // s = (i * (x[j+1] - x[j])) / F + x[j] in float; the first step is the
    // resampled sampling interval.
    const std::vector<float> x = {0.0f, 1700.0f, 3400.0f, 5100.0f};
    const std::vector<float> y = {0.0f, 1.0f, -1.0f, 0.5f};
    std::vector<float> X;
    resample(x, y, 3, &X);
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 3; i++) {
            const float expected = (static_cast<float>(i) * (x[j + 1] - x[j])) / 3.0f + x[j];
            EXPECT_EQ(X[j * 3 + i], expected);
        }
    EXPECT_EQ(X[1] - X[0], 1700.0f / 3.0f);
    EXPECT_EQ(X[9], 5100.0f);
}

TEST(Interp, MatchesAnIndependentNaturalSpline)
{
    const std::vector<float> x = {0.0f, 0.7f, 1.5f, 2.0f, 3.6f, 4.1f, 5.0f, 6.3f};
    const std::vector<float> y = {1.0f, 2.5f, -0.5f, 0.25f, 3.0f, 2.0f, -1.0f, 0.0f};
    std::vector<float> X;
    const std::vector<float> Y = resample(x, y, 4, &X);
    for (size_t k = 0; k < Y.size(); k++) {
        const long double expected = natural_spline_reference(x, y, X[k]);
        EXPECT_NEAR(Y[k], static_cast<double>(expected), 2e-5 * (1.0 + std::fabs(static_cast<double>(expected))))
            << "t=" << X[k];
    }
}

TEST(Spline, ClampedEndsReproduceACubic)
{
    // A cubic with its exact end derivatives is its own clamped spline.
    auto f = [](float t) { return 0.5f * t * t * t - 2.0f * t * t + t + 3.0f; };
    auto df = [](float t) { return 1.5f * t * t - 4.0f * t + 1.0f; };
    std::vector<float> x = {-1.0f, 0.0f, 0.5f, 1.5f, 2.0f, 3.0f};
    std::vector<float> y;
    for (float t : x)
        y.push_back(f(t));
    const int n = static_cast<int>(x.size());
    std::vector<float> q(n);
    spline(x.data(), y.data(), n, df(x.front()), df(x.back()), q.data());
    for (int k = 0; k < n; k++)
        EXPECT_NEAR(q[k], 3.0f * x[k] - 4.0f, 1e-4f) << "second derivative at knot " << k;
    for (float t = -1.0f; t < 3.0f; t += 0.125f) {
        float v;
        splint(x.data(), y.data(), q.data(), n, t, &v);
        EXPECT_NEAR(v, f(t), 1e-5f * (1.0f + std::fabs(f(t)))) << "t=" << t;
    }
}

TEST(Spline, NaturalEndThresholdComparesInDouble)
{
    // The float nearest to 0.99e30 lies above the double 9.9e29: natural.
    // The next smaller float lies below it: a clamped end with an enormous
    // derivative, which makes the end curvature non-zero.
    const float natural = 0.99e30f;
    ASSERT_GT(static_cast<double>(natural), 9.9e29);
    const float clamped = std::nextafter(natural, 0.0f);
    ASSERT_LT(static_cast<double>(clamped), 9.9e29);

    float x[3] = {0.0f, 1.0f, 2.0f};
    float y[3] = {0.0f, 1.0f, 0.0f};
    float q[3];
    spline(x, y, 3, natural, natural, q);
    EXPECT_EQ(q[0], 0.0f);
    EXPECT_EQ(q[2], 0.0f);
    EXPECT_FLOAT_EQ(q[1], -3.0f);

    spline(x, y, 3, clamped, 1e30f, q);
    EXPECT_NE(q[0], 0.0f);
    EXPECT_EQ(q[2], 0.0f);
}

TEST(Splint, KnotsAndTheEndsOfTheRange)
{
    float x[5] = {0.0f, 1.0f, 2.5f, 3.0f, 4.5f};
    float y[5] = {0.3f, -1.7f, 2.9f, 0.1f, 1.1f};
    float q[5];
    spline(x, y, 5, 1e30f, 1e30f, q);
    for (int k = 0; k < 4; k++) {
        float v;
        splint(x, y, q, 5, x[k], &v);
        EXPECT_EQ(v, y[k]) << "knot " << k;
    }
    // The last knot and beyond use the last interval; below the first knot
    // the first interval. Nothing outside the arrays is read.
    float v;
    splint(x, y, q, 5, x[4], &v);
    EXPECT_EQ(v, y[4]);
    splint(x, y, q, 5, 5.0f, &v);
    EXPECT_TRUE(std::isfinite(v));
    splint(x, y, q, 5, -1.0f, &v);
    EXPECT_TRUE(std::isfinite(v));
}

TEST(Spline, DegenerateCounts)
{
    float x[1] = {5.0f};
    float y[1] = {2.5f};
    float q[1] = {-1.0f};
    spline(x, y, 1, 1e30f, 1e30f, q);
    EXPECT_EQ(q[0], 0.0f);
    float v = -1.0f;
    splint(x, y, q, 1, 7.0f, &v);
    EXPECT_EQ(v, 2.5f);
    float X[2] = {-1.0f, -1.0f};
    float Y[2] = {-1.0f, -1.0f};
    interp(x, y, 1, X, Y, 3);
    EXPECT_EQ(X[0], 5.0f);
    EXPECT_EQ(Y[0], 2.5f);
    EXPECT_EQ(X[1], -1.0f);
    interp(x, y, 0, X + 1, Y + 1, 3);
    EXPECT_EQ(X[1], -1.0f);

    // A factor of 0 or less writes only the copied last knot.
    float xs[3] = {0.0f, 1.0f, 2.0f};
    float ys[3] = {4.0f, 5.0f, 6.0f};
    for (int F : {0, -2}) {
        float Xs[2] = {-1.0f, -1.0f};
        float Ys[2] = {-1.0f, -1.0f};
        interp(xs, ys, 3, Xs, Ys, F);
        EXPECT_EQ(Xs[0], 2.0f) << F;
        EXPECT_EQ(Ys[0], 6.0f) << F;
        EXPECT_EQ(Xs[1], -1.0f) << F;
    }

    // polint without points: value 0, error estimate untouched.
    float v0 = -1.0f, e0 = -7.0f;
    polint(xs, ys, 0, 1.5f, &v0, &e0);
    EXPECT_EQ(v0, 0.0f);
    EXPECT_EQ(e0, -7.0f);
}

TEST(Polint, ReproducesPolynomialsAndEstimatesTheError)
{
    // Unit-offset arrays: element 0 is unused.
    auto cubic = [](double t) { return 2.0 * t * t * t - t * t + 0.5 * t - 3.0; };
    float x[5] = {0.0f, -1.0f, 0.5f, 2.0f, 3.0f};
    float y[5] = {0.0f};
    for (int i = 1; i <= 4; i++)
        y[i] = static_cast<float>(cubic(x[i]));
    for (float t : {-0.75f, 0.0f, 1.25f, 2.5f}) {
        float v, e;
        polint(x, y, 4, t, &v, &e);
        EXPECT_NEAR(v, cubic(t), 2e-5 * (1.0 + std::fabs(cubic(t)))) << "t=" << t;
        EXPECT_TRUE(std::isfinite(e));
    }
    // At a knot the value is that knot's ordinate and the corrections vanish.
    float v, e;
    polint(x, y, 4, 0.5f, &v, &e);
    EXPECT_NEAR(v, y[2], 1e-6f);
    EXPECT_NEAR(e, 0.0f, 1e-6f);

    // Fewer points than the polynomial needs: the error estimate is the last
    // correction, here the difference between the degree-2 and degree-1
    // interpolants (points 0.5, 2, 3 at t = 1.25, nearest knot 0.5 first).
    float xs[4] = {0.0f, 0.5f, 2.0f, 3.0f};
    float ys[4] = {0.0f, 1.0f, 4.0f, 9.0f};
    polint(xs, ys, 3, 1.25f, &v, &e);
    const double line = 1.0 + (4.0 - 1.0) / 1.5 * 0.75;
    const double parabola = 1.0 + 2.0 * 0.75 + 1.2 * 0.75 * (1.25 - 2.0);
    EXPECT_NEAR(v, parabola, 1e-6);
    EXPECT_NEAR(e, parabola - line, 1e-6);
}

TEST(Polint, SinglePointLeavesTheErrorUntouched)
{
    float x[2] = {0.0f, 3.0f};
    float y[2] = {0.0f, 7.5f};
    float v = 0.0f;
    float e = 123.0f;
    polint(x, y, 1, 10.0f, &v, &e);
    EXPECT_EQ(v, 7.5f);
    EXPECT_EQ(e, 123.0f);
}

TEST(PolintDeathTest, EqualAbscissaeEndTheProcess)
{
    float x[4] = {0.0f, 1.0f, 2.0f, 1.0f};
    float y[4] = {0.0f, 1.0f, 4.0f, 2.0f};
    float v, e;
    EXPECT_EXIT(polint(x, y, 3, 1.5f, &v, &e), ::testing::ExitedWithCode(1),
                "Numerical toolkit run-time error...\nError in routine polint\n...now exiting to system...");
}

}  // namespace

// interp finds each bracket from the current interval; every value must
// still be bit-identical to evaluating the same spline point by point with
// splint (which scans from the top), on long, uneven and degenerate series.
TEST(Interp, EveryValueIsSplintsValue)
{
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::uniform_real_distribution<float> gap(0.1f, 3000.0f);
    for (int trial = 0; trial < 300; trial++) {
        const int n = 2 + int(rng() % 300);
        const int F = 1 + int(rng() % 4);
        std::vector<float> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
        float t = float(int(rng() % 100)) - 50.0f;
        for (int i = 0; i < n; i++) {
            x[size_t(i)] = t;
            t += (trial % 3 == 0) ? 2000.0f : gap(rng);
            y[size_t(i)] = 100.0f + gauss(rng);
        }
        if (trial % 7 == 1)
            y[size_t(rng() % size_t(n))] = std::numeric_limits<float>::quiet_NaN();
        if (trial % 11 == 2)  // not increasing: interp falls back to splint's scan
            x[size_t(rng() % size_t(n))] = std::numeric_limits<float>::quiet_NaN();
        if (trial % 13 == 3 && n > 3)
            x[2] = x[1];

        const int M = (n - 1) * F + 1;
        std::vector<float> X(static_cast<size_t>(M)), Y(static_cast<size_t>(M));
        interp(x.data(), y.data(), n, X.data(), Y.data(), F);

        std::vector<float> q(static_cast<size_t>(n));
        spline(x.data(), y.data(), n, 1e30f, 1e30f, q.data());
        for (int k = 0; k + 1 < M; k++) {
            float v;
            splint(x.data(), y.data(), q.data(), n, X[size_t(k)], &v);
            if (std::isnan(v)) {
                ASSERT_TRUE(std::isnan(Y[size_t(k)])) << "trial " << trial << " k " << k;
            } else {
                ASSERT_EQ(std::memcmp(&v, &Y[size_t(k)], sizeof v), 0)
                    << "trial " << trial << " k " << k << ": " << v << " vs " << Y[size_t(k)];
            }
        }
    }
}
