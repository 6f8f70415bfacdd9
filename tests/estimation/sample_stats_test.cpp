// Sample statistics and vector utilities: worked values and degenerate counts.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "estimation/sample_stats.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares two floats, NaN equal to NaN.
::testing::AssertionResult SameValue(float got, float want, float tol)
{
    if (std::isnan(want))
        return std::isnan(got) ? ::testing::AssertionSuccess()
                               : ::testing::AssertionFailure() << got << " is not NaN";
    if (std::fabs(got - want) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " != " << want << " (tol " << tol << ")";
}

struct AvevarCase {
    std::vector<float> data;  // 0-based; passed as the unit-offset view
    float mean, var, tol;
    const char* why;
};

TEST(Avevar, MeanAndVarianceTable)
{
    const AvevarCase cases[] = {
        {{2.0f, 4.0f, 4.0f, 4.0f, 5.0f, 5.0f, 7.0f, 9.0f}, 5.0f, 32.0f / 7.0f, 1e-6f,
         "sample variance divides by n - 1"},
        {{3.5f}, 3.5f, kNaN, 0.0f, "one value: variance 0/0"},
        {{}, kNaN, kNaN, 0.0f, "no value: both 0/0"},
        {{1e4f + 1.0f, 1e4f + 2.0f, 1e4f + 3.0f}, 1e4f + 2.0f, 1.0f, 1e-6f,
         "two passes keep the variance of a large offset exact"},
    };
    for (const auto& c : cases) {
        std::vector<float> d = c.data;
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
    float sum = 0.0f;
    for (int j = 1; j <= 5; ++j)
        sum += v[j];
    float mean = 0.0f, var = 0.0f;
    avevar(v, 5, &mean, &var);
    EXPECT_EQ(mean, sum / 5.0f);
}

struct AvevarposCase {
    std::vector<float> data;
    int count;
    float mean, sem2;
    const char* why;
};

TEST(Avevarpos, UsableValuesTable)
{
    const AvevarposCase cases[] = {
        {{-1.0f, -1.0f, -1.0f}, 0, -1.0f, -1.0f, "no usable value"},
        {{2.0f, -1.0f, 4.0f}, 2, 3.0f, 1.0f, "(1 + 1 - 0) / 2 / 1"},
        {{5.0f}, 1, 5.0f, kNaN, "one usable value: 0/0"},
        {{}, 0, -1.0f, -1.0f, "empty sample"},
        {{kNaN, 1.0f, 3.0f, -0.5f}, 2, 2.0f, 1.0f, "NaN and negatives are missing"},
        {{-0.0f, 2.0f}, 2, 1.0f, 1.0f, "negative zero is usable"},
    };
    for (const auto& c : cases) {
        std::vector<float> d = c.data;
        d.insert(d.begin(), 0.0f);
        float mean = 0.0f, sem2 = 0.0f;
        int count = -7;
        avevarpos(d.data(), c.data.size(), &mean, &sem2, &count);
        EXPECT_EQ(count, c.count) << c.why;
        EXPECT_TRUE(SameValue(mean, c.mean, 0.0f)) << c.why;
        EXPECT_TRUE(SameValue(sem2, c.sem2, 1e-7f)) << c.why;
    }
}

struct PearsnposCase {
    std::vector<float> x, y;
    int count;
    float r;
    const char* why;
};

TEST(Pearsnpos, CorrelationTable)
{
    const PearsnposCase cases[] = {
        {{1, 2, 3, 4}, {1, 2, -1, 4}, 3, 1.0f, "pair with negative y skipped"},
        {{1, 2, 3}, {3, 2, 1}, 3, -1.0f, "perfect anti-correlation"},
        {{2, 2, 2}, {1, 2, 3}, 3, 0.0f, "constant x: q = 0"},
        {{1, 2, 3}, {4, 4, 4}, 3, 0.0f, "constant y: q = 0"},
        {{1, 2}, {-1, -2}, 0, 0.0f, "no usable pair"},
        {{}, {}, 0, 0.0f, "empty sample"},
        {{-5, 0, 5}, {0, 1, 0}, 3, 0.0f, "x is not tested; zero correlation"},
    };
    for (const auto& c : cases) {
        std::vector<float> x = c.x, y = c.y;
        x.insert(x.begin(), 0.0f);
        y.insert(y.begin(), 0.0f);
        float r = 9.0f;
        int count = -7;
        pearsnpos(x.data(), y.data(), c.x.size(), &r, &count);
        EXPECT_EQ(count, c.count) << c.why;
        EXPECT_NEAR(r, c.r, 1e-6f) << c.why;
    }
}

TEST(Linspace, RampTable)
{
    struct Case {
        float start, end;
        int count;
        std::vector<float> want;
        const char* why;
    };
    const Case cases[] = {
        {0.0f, 1.0f, 5, {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}, "quarter steps"},
        {3.0f, 7.0f, 1, {7.0f}, "count 1 writes the end value"},
        {3.0f, 7.0f, 0, {7.0f}, "count 0 writes the end value too"},
        {2.0f, -2.0f, 3, {2.0f, 0.0f, -2.0f}, "falling ramp"},
    };
    for (const auto& c : cases) {
        std::vector<float> out(c.want.size() + 1, 42.0f);
        linspace(out.data(), c.start, c.end, c.count);
        for (size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ(out[i], c.want[i]) << c.why << " at " << i;
        EXPECT_EQ(out[c.want.size()], 42.0f) << c.why << ": wrote past the ramp";
    }
}

TEST(Linspace, LastElementUsesTheFormula)
{
    const float start = 0.1f, end = 0.7f;
    const int count = 7;
    float out[count];
    linspace(out, start, end, count);
    const float step = (end - start) / 6.0f;
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(out[i], (float)i * step + start) << i;
}

TEST(BubbleSort, SortTable)
{
    struct Case {
        std::vector<float> in, want;
        const char* why;
    };
    const Case cases[] = {
        {{3, 1, 2}, {1, 2, 3}, "three values"},
        {{5, -1, 5, 0, -1}, {-1, -1, 0, 5, 5}, "duplicates"},
        {{9}, {9}, "n = 1 unchanged"},
        {{4, 3, 2, 1, 0, -1}, {-1, 0, 1, 2, 3, 4}, "reversed input needs every pass"},
    };
    for (const auto& c : cases) {
        std::vector<float> a = c.in;
        bubbleSort(a.data(), (int)a.size());
        EXPECT_EQ(a, c.want) << c.why;
    }
    float untouched[2] = {2.0f, 1.0f};
    bubbleSort(untouched, 0);
    EXPECT_EQ(untouched[0], 2.0f);
    EXPECT_EQ(untouched[1], 1.0f);
}

TEST(BubbleSort, NaNNeverMoves)
{
    // Comparisons with NaN are false, so it stays where it is and splits
    // the array into independently sorted runs only where exchanges pass it.
    float a[] = {kNaN, 3.0f, 1.0f};
    bubbleSort(a, 3);
    EXPECT_TRUE(std::isnan(a[0]));
    EXPECT_EQ(a[1], 1.0f);
    EXPECT_EQ(a[2], 3.0f);
}

}  // namespace
