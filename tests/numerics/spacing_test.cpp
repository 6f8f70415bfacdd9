// Evenly spaced ramps.
#include "numerics/spacing/spacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Linspace, RampTable)
{
    struct Case {
        float start, end;
        int count;
        std::vector<float> want;
        const char* why;
    };
    // The steps, 0.25 and -2, are exact in float, so the results can be compared for equality.
    const Case cases[] = {
        {0.0f, 1.0f, 5, {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}, "quarter steps"},
        {3.0f, 7.0f, 1, {7.0f}, "count 1 writes the end value"},
        {3.0f, 7.0f, 0, {7.0f}, "count 0 writes the end value too"},
        {2.0f, -2.0f, 3, {2.0f, 0.0f, -2.0f}, "falling ramp"},
    };
    for (const auto& c : cases) {
        // One extra element holds 42 as a marker and must survive. For count 0 the vector has two
        // elements, since one value is still written.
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
    // Seven points have six gaps. Rounding may make 6 * step + start differ slightly from end, so
    // the last element is compared with the formula and not with 0.7.
    const float step = (end - start) / 6.0f;
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(out[i], (float)i * step + start) << i;
}

}  // namespace
