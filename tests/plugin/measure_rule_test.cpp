// The measure rule: trapezoid fit outputs to onset, duration, time-to-peak
// (s) and amplitude (%), with and without a forced return to baseline.
#include <gtest/gtest.h>

#include <limits>

#include "plugin/run/run_state.h"

namespace {

using velmora::run::FitResult;
using velmora::run::LatencyMeasures;
using velmora::run::measuresFromFit;

// Builds a fit from the values that matter to a case. With W = 2, a level change of 0.8 is an
// amplitude of 0.8 * 2 * 100 = 160 %. The points i2 and i4 follow i1 and i3 at fixed distances.
FitResult fit(float L1, float L2, float L3, int p = 7, int i1 = 4, int i3 = 10)
{
    FitResult r;
    r.p = p;
    r.i1 = i1;
    r.i2 = i1 + 2;
    r.i3 = i3;
    r.i4 = i3 + 4;
    r.L1 = L1;
    r.L2 = L2;
    r.L3 = L3;
    r.maxv = 3.0f;
    r.minv = 1.0f;  // W = 2
    return r;
}

TEST(MeasureRule, TableOfFits)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // For the default fit, onset 4 gives 2.1 s, duration 10 + 1 - 4 = 7 gives 3.6 s and peak 7 + 1
    // - 4 = 4 gives 2.1 s. The late response lasts 33 - 10 = 23 samples, or 11.6 s.
    struct Case {
        const char* why;
        FitResult fit;
        bool returnToBaseline;
        // A bad fit is reported as -1 in all four fields, a value that no sample count from 0
        // upwards can produce.
        LatencyMeasures expected;
    };
    // n = 33 samples at 500 ms; a count k is reported as (k * 500 + 100) / 1000 s.
    const Case cases[] = {
        {"positive response: onset i1, duration i3+1-i1, peak p+1-i1",
         fit(0.1f, 0.9f, 0.1f),
         true,
         {2.1f, 3.6f, 2.1f, 160.0f}},
        {"positive response without return: peak at the plateau's end",
         fit(0.1f, 0.9f, 0.1f),
         false,
         {2.1f, 3.6f, 3.6f, 160.0f}},
        {"late response without return: onset i3, duration n-i3, recovery L3-L2",
         fit(0.8f, 0.1f, 0.9f),
         false,
         {5.1f, 11.6f, 3.6f, 160.0f}},
        {"late response with return is bad", fit(0.8f, 0.1f, 0.9f), true, {-1, -1, -1, -1}},
        {"flat plateau is bad", fit(0.5f, 0.5f, 0.9f), false, {-1, -1, -1, -1}},
        {"dip that does not recover is bad", fit(0.8f, 0.1f, 0.05f), false, {-1, -1, -1, -1}},
        {"not-a-number levels are bad", fit(nan, nan, nan), false, {-1, -1, -1, -1}},
        {"counts of 0 samples are 0.1 s", fit(0.1f, 0.9f, 0.1f, 0, 0, 0), true, {0.1f, 0.6f, 0.6f, 160.0f}},
    };
    for (const Case& c : cases) {
        const LatencyMeasures m = measuresFromFit(c.fit, 33, c.returnToBaseline, 500.0f);
        // Values such as 2.1 have no exact float form, so the comparison allows a few units of
        // rounding.
        EXPECT_FLOAT_EQ(m.onset, c.expected.onset) << c.why;
        EXPECT_FLOAT_EQ(m.duration, c.expected.duration) << c.why;
        EXPECT_FLOAT_EQ(m.timeToPeak, c.expected.timeToPeak) << c.why;
        EXPECT_FLOAT_EQ(m.amplitude, c.expected.amplitude) << c.why;
    }
}

}  // namespace
