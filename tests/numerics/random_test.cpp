// Uniform and normal deviates: seed rules, range and the pairing of
// normal deviates.
#include "numerics/random/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// Reference generator: the same shuffle over the minimal-standard sequence,
// with the modular product formed directly in 64 bits (no Schrage).
struct Reference {
    int64_t state;
    int64_t iy;
    int64_t iv[32];
    explicit Reference(int64_t start) : state(start)
    {
        for (int j = 39; j >= 0; j--) {
            next();
            if (j < 32)
                iv[j] = state;
        }
        iy = iv[0];
    }
    void next() { state = state * 16807 % 2147483647; }
    float draw()
    {
        next();
        int j = int(iy / 67108864);
        iy = iv[j];
        iv[j] = state;
        float value = float(double(iy) / 2147483647.0);
        return double(value) > 0.99999988 ? float(0.99999988) : value;
    }
};

TEST(Ran1, NegativeSeedRestartsTheSequenceOfItsMagnitude)
{
    struct Case {
        long seed;
        int64_t start;
        const char* why;
    };
    const Case cases[] = {
        {-1, 1, "seed -1 starts from 1"},
        {0, 1, "seed 0 acts as 1"},
        {-12345, 12345, "negative seed starts from its magnitude"},
        {-1, 1, "reproducible after other seeds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        long seed = c.seed;
        Reference ref(c.start);
        for (int i = 0; i < 1000; i++) {
            ASSERT_EQ(ran1(&seed), ref.draw()) << i;
            ASSERT_EQ(seed, ref.state);
        }
    }
}

TEST(Ran1, MinimalStandardCheckValue)
{
    // After 10000 steps from 1 the minimal-standard state is 1043618065;
    // initialisation takes 40 steps and every call one more.
    long seed = -1;
    for (int i = 0; i < 9960; i++)
        ran1(&seed);
    EXPECT_EQ(seed, 1043618065L);
}

TEST(Ran1, StaysInsideTheOpenUnitInterval)
{
    long seed = -7;
    double sum = 0.0;
    const int n = 1000000;
    float lowest = 1.0f, highest = 0.0f;
    for (int i = 0; i < n; i++) {
        float r = ran1(&seed);
        ASSERT_GT(r, 0.0f);
        ASSERT_LE(r, float(0.99999988));
        lowest = std::fmin(lowest, r);
        highest = std::fmax(highest, r);
        sum += r;
    }
    EXPECT_NEAR(sum / n, 0.5, 1e-3);
    EXPECT_LT(lowest, 1e-5f);
    EXPECT_GT(highest, 0.99999f);
}

// In a fresh process (the threadsafe death-test style re-runs the program),
// a positive seed on the first call is replaced by 1.
void firstCallWithPositiveSeed()
{
    long seed = 99;
    Reference ref(1);
    bool same = true;
    for (int i = 0; i < 100; i++)
        same = same && ran1(&seed) == ref.draw() && seed == ref.state;
    std::exit(same ? 0 : 3);
}

using Ran1DeathTest = testing::Test;

TEST_F(Ran1DeathTest, PositiveSeedOnFirstCallActsAsOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(firstCallWithPositiveSeed(), testing::ExitedWithCode(0), "");
}

TEST(Gasdev, SecondOfEachPairIsTheStoredSpare)
{
    long seed = -11;
    long before = seed;
    gasdev(&seed);
    if (seed == before)  // that call returned a spare left by an earlier test
        gasdev(&seed);
    long afterFirst = seed;  // a pair was just drawn
    gasdev(&seed);
    EXPECT_EQ(seed, afterFirst) << "the spare is returned without drawing";
    gasdev(&seed);
    EXPECT_NE(seed, afterFirst) << "the next pair draws again";
    // A negative seed does not discard a stored spare.
    long reseed = -5;
    gasdev(&reseed);  // returns the spare of the pair drawn above
    EXPECT_EQ(reseed, -5);
    gasdev(&reseed);  // now ran1 sees the negative seed and reinitialises
    EXPECT_GT(reseed, 0);
}

TEST(Gasdev, DeviatesHaveUnitNormalMoments)
{
    long seed = -2024;
    const int n = 400000;
    double sum = 0.0, sum2 = 0.0;
    int beyond2 = 0;
    for (int i = 0; i < n; i++) {
        double g = gasdev(&seed);
        sum += g;
        sum2 += g * g;
        if (std::fabs(g) > 2.0)
            beyond2++;
    }
    double mean = sum / n;
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(sum2 / n - mean * mean, 1.0, 0.01);
    EXPECT_NEAR(double(beyond2) / n, 0.0455, 0.002) << "two-sided tail beyond 2 sigma";
}

}  // namespace
