// Special functions, distribution tails and their inverses.
#include "numerics/distributions/distributions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Checks the gamma, beta and error functions, the tail probabilities built on such functions and
// the searches that invert them. Expected values come from closed forms or the standard library,
// mostly evaluated in long double. The inverse searches make a limited number of moves, so some
// expected values are the ends of their reach and not true quantiles. The last test covers
// arguments for which the toolkit prints a message and ends the process.
const long double kPi = 3.141592653589793238462643383279502884L;

TEST(Gammln, AgainstKnownValuesAndLongDoubleLgamma)
{
    struct Case {
        double x;
        long double expected;
        const char* why;
    };
    const Case cases[] = {
        {1.0, 0.0L, "Gamma(1) = 1"},
        {2.0, 0.0L, "Gamma(2) = 1"},
        {0.5, 0.5L * std::log(kPi), "Gamma(1/2) = sqrt(pi)"},
        {10.0, std::log(362880.0L), "Gamma(10) = 9!"},
        {0.1, std::lgamma(0.1L), "small argument"},
        {3.7, std::lgamma(3.7L), "non-integer"},
        {57.25, std::lgamma(57.25L), "large argument"},
        {1000.5, std::lgamma(1000.5L), "very large argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The bound is absolute near 0 and relative for large values: 1e-10 for Gamma(1), but
        // about 6e-7 at 1000.5, where the logarithm is near 5909.
        EXPECT_NEAR(gammln(c.x), static_cast<double>(c.expected),
                    1e-10 * (1.0 + std::fabs(static_cast<double>(c.expected))));
    }
}

TEST(Betai, ClosedFormsAndBounds)
{
    struct Case {
        float a, b, x;
        long double expected;
        const char* why;
    };
    // Outside 0 to 1 betai returns 0 on both sides, so an x slightly above 1 drops from 1 to 0.
    // The value 0.5248 is 1 - 0.1296 - 0.3456.
    const Case cases[] = {
        {1.0f, 1.0f, 0.3f, 0.3L, "uniform"},
        {2.5f, 1.0f, 0.6f, std::pow(0.6L, 2.5L), "I_x(a, 1) = x^a"},
        {1.0f, 4.0f, 0.2f, 1.0L - std::pow(0.8L, 4.0L), "I_x(1, b) = 1 - (1-x)^b"},
        {0.5f, 0.5f, 0.1f, 2.0L / kPi * std::asin(std::sqrt(0.1L)), "arcsine law, lower branch"},
        {0.5f, 0.5f, 0.9f, 2.0L / kPi * std::asin(std::sqrt(0.9L)), "arcsine law, upper branch"},
        {2.0f, 3.0f, 0.4f, 0.5248L, "I_0.4(2, 3) = 1 - 0.6^4 - 4*0.4*0.6^3"},
        {3.0f, 7.0f, 0.0f, 0.0L, "x = 0"},
        {3.0f, 7.0f, 1.0f, 1.0L, "x = 1"},
        {3.0f, 7.0f, 1.5f, 0.0L, "x above 1 gives 0"},
        {3.0f, 7.0f, -0.1f, 0.0L, "x below 0 gives 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_NEAR(betai(c.a, c.b, c.x), static_cast<double>(c.expected), 2e-6);
    }
    // Symmetry I_x(a, b) = 1 - I_{1-x}(b, a) across both branches.
    for (float x : {0.05f, 0.25f, 0.5f, 0.75f, 0.95f})
        EXPECT_NEAR(betai(4.0f, 1.5f, x), 1.0f - betai(1.5f, 4.0f, 1.0f - x), 2e-6) << "x=" << x;
}

TEST(StudentT, TailsAgainstClosedForms)
{
    // df = 1: p = 1 - (2/pi) atan|t|; df = 2: p = 1 - |t| / sqrt(2 + t^2).
    for (float t : {0.0f, 0.3f, 1.0f, 2.5f, -4.0f, 12.7f}) {
        // The tail is two-sided, so the sign of t drops out. For t = 1 it is 0.5 with one degree
        // of freedom and about 0.4226 with two.
        const long double lt = t;
        EXPECT_NEAR(t_to_p(t, 1), static_cast<double>(1.0L - 2.0L / kPi * std::atan(std::fabs(lt))), 2e-6) << "t=" << t;
        EXPECT_NEAR(t_to_p(t, 2), static_cast<double>(1.0L - std::fabs(lt) / std::sqrt(2.0L + lt * lt)), 2e-6)
            << "t=" << t;
    }
    for (unsigned long df : {1ul, 5ul, 30ul, 1000ul})
        EXPECT_FLOAT_EQ(t_to_p(0.0f, df), 1.0f) << "df=" << df;
}

TEST(StudentT, QuantileSearch)
{
    // A tolerance of 0 asks for exact equality and so pins the very path of the search: 2.2281418
    // is where it stops, while the true quantile is 2.2281389. A change to the start, the step or
    // the number of moves shows up in these rows.
    struct Case {
        float p;
        unsigned long df;
        float expected;
        float tolerance;
        const char* why;
    };
    // The step halves only when the direction changes, so 25 moves resolve
    // the quantile to about 1e-4, not to float precision.
    const Case cases[] = {
        {0.05f, 10, 2.2281418f, 0.0f, "two-sided 5 % point, df 10"},
        {0.025f, 10, 2.6337585f, 0.0f, "the report's call at level 0.05"},
        {1e-6f, 1, 54.0f, 0.0f, "beyond the reachable range: upper end"},
        {2.0f, 5, -22.0f, 0.0f, "every move down: lower end"},
        {0.05f, 1, 12.706205f, 2e-4f, "df 1: tan(pi/2 * 0.95)"},
        {0.2f, 2, 1.8856181f, 1e-4f, "df 2: closed form t = sqrt(2 / (1 - (1-p)^2) - 2)"},
        {0.05f, 1000, 1.9623391f, 2e-4f, "large df near the normal 1.96"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.tolerance == 0.0f)
            EXPECT_EQ(p_to_t(c.p, c.df), c.expected);
        else
            EXPECT_NEAR(p_to_t(c.p, c.df), c.expected, c.tolerance);
    }
    // Zero degrees of freedom make the tail not a number: every move is up.
    EXPECT_EQ(p_to_t(0.05f, 0), 54.0f);
}

TEST(FisherF, TailAndQuantile)
{
    // df1 = 2: P(F > f) = (d2 / (d2 + 2 f))^(d2 / 2).
    for (float f : {0.0f, 0.5f, 1.0f, 4.1028f, 9.0f}) {
        // With d2 = 10 the exponent is 5; f = 1 gives (10/12)^5, about 0.402.
        const long double expected = std::pow(10.0L / (10.0L + 2.0L * f), 5.0L);
        EXPECT_NEAR(F_to_p(f, 2, 10), static_cast<double>(expected), 2e-6) << "F=" << f;
    }
    // A negative F gives 0, although the tail above it would be 1.
    EXPECT_EQ(F_to_p(-1.0f, 2, 10), 0.0f);
    // Inverse: f = d2/2 * (p^(-2/d2) - 1), 4.1028 for p = 0.05, 2 and 10 df.
    const double expected = 5.0 * (std::pow(0.05, -0.2) - 1.0);
    EXPECT_NEAR(p_to_F(0.05f, 2, 10), expected, 2e-4);
    // So small a tail lies far beyond the range of the search, which stops at its upper end. In
    // the next line no tail can reach p = 2, so it runs down to the lower end.
    EXPECT_EQ(p_to_F(1e-12f, 1, 1), 60.0f);
    EXPECT_EQ(p_to_F(2.0f, 2, 10), -16.0f);
}

TEST(Correlation, TailAndQuantile)
{
    EXPECT_EQ(r_to_p(0.0f, 10), 1.0f);
    // A perfect correlation would divide by 1 - r^2 = 0 in the formula for t, so the exact 0 here
    // also covers that edge.
    EXPECT_EQ(r_to_p(1.0f, 10), 0.0f);
    // n = 3 pairs (1 df): t = r / sqrt(1 - r^2), p = 1 - (2/pi) atan|t|.
    for (float r : {0.1f, 0.5f, -0.7f, 0.95f}) {
        // r_to_p takes the number of pairs, not the degrees of freedom, which are two fewer;
        // p_to_r below likewise gets 12 for 10 degrees. For r = 0.5, t is 0.577 and p is 2/3.
        const long double lr = r;
        const long double t = lr / std::sqrt(1.0L - lr * lr);
        EXPECT_NEAR(r_to_p(r, 3), static_cast<double>(1.0L - 2.0L / kPi * std::atan(std::fabs(t))), 2e-6) << "r=" << r;
    }
    // Critical r for 10 df at 5 %: t / sqrt(10 + t^2) with t = 2.2281389.
    EXPECT_NEAR(p_to_r(0.05f, 12), 2.2281389 / std::sqrt(10.0 + 2.2281389 * 2.2281389), 2e-5);
}

TEST(Erfcc, AgainstLongDoubleErfc)
{
    for (float x : {0.0f, 0.1f, 0.5f, 1.0f, 2.0f, 3.5f, -0.3f, -1.7f}) {
        const long double expected = std::erfc(static_cast<long double>(x));
        // The tolerance is relative, so the small tail at 3.5, about 7e-7, is held to as many
        // digits as the values near 1.
        EXPECT_NEAR(erfcc(x), static_cast<double>(expected), 3e-7 * static_cast<double>(expected)) << "x=" << x;
    }
    EXPECT_NEAR(erfcc(0.0f), 1.0f, 1e-7f);
    // Negative arguments go through the reflection 2 - erfcc(|x|), which makes exact equality the
    // right check.
    for (float x : {0.25f, 1.0f, 2.5f})
        EXPECT_EQ(erfcc(-x), 2.0f - erfcc(x)) << "x=" << x;
}

TEST(IncompleteGamma, BothBranchesAgainstClosedForms)
{
    // Q(1, x) = exp(-x); Q(1/2, x) = erfc(sqrt x); Q(3, x) = e^-x (1 + x + x^2/2).
    struct Case {
        float a, x;
        long double expected;
        const char* why;
    };
    const Case cases[] = {
        {1.0f, 0.5f, std::exp(-0.5L), "series (a + 1 > x)"},
        {1.0f, 4.0f, std::exp(-4.0L), "continued fraction"},
        {0.5f, 0.2f, std::erfc(std::sqrt(0.2L)), "series, a = 1/2"},
        {0.5f, 6.0f, std::erfc(std::sqrt(6.0L)), "continued fraction, a = 1/2"},
        {3.0f, 2.5f, std::exp(-2.5L) * (1.0L + 2.5L + 3.125L), "series, a = 3"},
        {3.0f, 7.0f, std::exp(-7.0L) * (1.0L + 7.0L + 24.5L), "continued fraction, a = 3"},
        {2.0f, 0.0f, 1.0L, "x = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The added 1e-7 keeps the bound from falling below float rounding when the expected value
        // is small.
        EXPECT_NEAR(gammq(c.a, c.x), static_cast<double>(c.expected), 2e-6 * static_cast<double>(c.expected) + 1e-7);
    }
    // The branch: series strictly while a + 1 > x; at x = a + 1 the
    // continued fraction.
    float series, fraction, lnga;
    // For a = 2 the switch is at x = 3. The series yields the lower part, so gammq subtracts it
    // from 1, while the fraction yields the upper part directly. Exact equality shows which branch
    // ran, as the two would agree only up to rounding.
    gser(&series, 2.0f, 2.9f, &lnga);
    EXPECT_EQ(gammq(2.0f, 2.9f), 1.0f - series);
    gcf(&fraction, 2.0f, 3.0f, &lnga);
    EXPECT_EQ(gammq(2.0f, 3.0f), fraction);

    // Both outputs start at -1 to show that gser writes them at x = 0 too: the sum is 0, and lnga
    // is still ln Gamma(4) = ln 6.
    float value = -1.0f;
    lnga = -1.0f;
    gser(&value, 4.0f, 0.0f, &lnga);
    EXPECT_EQ(value, 0.0f);
    EXPECT_NEAR(lnga, std::log(6.0), 1e-6);
    gcf(&value, 4.0f, 9.0f, &lnga);
    EXPECT_NEAR(value, std::exp(-9.0) * (1.0 + 9.0 + 40.5 + 121.5), 1e-7);
    EXPECT_NEAR(lnga, std::log(6.0), 1e-6);
}

TEST(Probks, AgainstLongDoubleSeries)
{
    for (float lambda : {0.5f, 0.8f, 1.0f, 1.36f, 2.0f}) {
        long double sum = 0.0L;
        // At the smallest lambda, 0.5, the terms fall as exp(-j^2 / 2), so 200 terms are far more
        // than the sum needs.
        for (int j = 1; j <= 200; j++)
            sum += 2.0L * ((j % 2) ? 1.0L : -1.0L) * std::exp(-2.0L * j * j * lambda * lambda);
        EXPECT_NEAR(probks(lambda), static_cast<double>(sum), 2e-5) << "lambda=" << lambda;
    }
    // Terms of magnitude 2 never shrink: 1 after 100 terms.
    EXPECT_EQ(probks(0.0f), 1.0f);
}

TEST(PToZ, Formula)
{
    for (float p : {0.3f, 0.05f, 0.9f}) {
        // Rounded in float first, so that the reference starts from the same u. As w is u^2, the
        // formula reduces to sqrt(-4 ln u), about 0.453 for p = 0.05.
        const float u = 1.0f - p;
        const long double w = static_cast<long double>(u) * u;
        EXPECT_NEAR(p_to_z(p), static_cast<double>(std::sqrt(-2.0L * std::log(w) / w) * u), 1e-5) << "p=" << p;
    }
    // p = 1: u = 2^-23, so the result is sqrt(92 ln 2).
    EXPECT_FLOAT_EQ(p_to_z(1.0f), static_cast<float>(std::sqrt(92.0L * std::log(2.0L))));
}

using DistributionsDeathTest = ::testing::Test;

// The static string keeps the returned pointer valid after the call, but the next call overwrites
// it, so use one result at a time. The death tests read the text as a regular expression, in which
// each dot matches any character.
const char* fatal(const char* message)
{
    static std::string text;
    text = std::string("Numerical toolkit run-time error...\n") + message + "\n...now exiting to system...";
    return text.c_str();
}

TEST(DistributionsDeathTest, FatalMessages)
{
    float value;
    float lnga;
    EXPECT_EXIT(gser(&value, 1.0f, -0.5f, &lnga), ::testing::ExitedWithCode(1), fatal("x less than 0 in routine gser"));
    // Calls gser directly, because gammq would send x = 200 with a = 1 to the continued fraction
    // and never reach this message.
    EXPECT_EXIT(gser(&value, 1.0f, 200.0f, &lnga), ::testing::ExitedWithCode(1),
                fatal("a too large, ITMAX too small in routine gser"));
    EXPECT_EXIT(gcf(&value, 1e6f, 1e6f, &lnga), ::testing::ExitedWithCode(1),
                fatal("a too large, ITMAX too small in gcf"));
    // gammq accepts x from 0 upward but needs a above 0; these two lines break one condition each.
    EXPECT_EXIT(gammq(1.0f, -1.0f), ::testing::ExitedWithCode(1), fatal("Invalid arguments in routine gammq"));
    EXPECT_EXIT(gammq(0.0f, 1.0f), ::testing::ExitedWithCode(1), fatal("Invalid arguments in routine gammq"));
}

}  // namespace
