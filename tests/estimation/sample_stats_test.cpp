// Statistics over usable values: worked values and degenerate counts.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "estimation/sample_stats.h"
#include "tests/kit/same_value.h"

namespace {

// Expected value for the one-sample row; NaN is unequal to itself, so that row needs SameValue
// rather than EXPECT_EQ.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

using velmora::testkit::SameValue;

struct AvevarposCase {
    std::vector<float> data;
    int count;
    float mean, sem2;
    const char* why;
};

TEST(Avevarpos, UsableValuesTable)
{
    // Second row by hand: -1 is dropped, 2 and 4 have mean 3 and deviations of 1, so the squares
    // sum to 2; dividing by the count 2 and then by count - 1 = 1 gives 1. With one usable value
    // the last divisor is 0.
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
        // The routine reads from index 1, so the data moves up behind a dummy. Zero counts as
        // usable, so reading the dummy would disturb the count.
        d.insert(d.begin(), 0.0f);
        float mean = 0.0f, sem2 = 0.0f;
        // No row expects this count, so an output left unwritten fails.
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
    // A negative y drops the whole pair: the first row keeps (1,1), (2,2) and (4,4), which still
    // gives r = 1.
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
        // Outside [-1, 1], so an r that was never written cannot pass.
        float r = 9.0f;
        int count = -7;
        pearsnpos(x.data(), y.data(), c.x.size(), &r, &count);
        EXPECT_EQ(count, c.count) << c.why;
        EXPECT_NEAR(r, c.r, 1e-6f) << c.why;
    }
}

}  // namespace
