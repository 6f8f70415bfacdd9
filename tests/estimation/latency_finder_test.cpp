// Model-free latency finder.
#include "estimation/latency_finder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the onset, offset, peak index and amplitude that findlats reports for short hand-made
// signals. The first test runs a table of signals and thresholds; the second passes an empty
// window with a null pointer and expects zeros.
TEST(Findlats, Examples)
{
    struct Case {
        std::vector<float> sig;
        float threshold;
        int onset, offset, peak;
        float amplitude;
        const char* why;
    };
    // In the second row the peak is 3 and the minimum before it 0, so a threshold of 0.5 is first
    // reached at index 2, and the signal is back below it at index 4.
    const Case cases[] = {
        {{0, 1, 3, 2, 0, 1}, 0.0f, 0, 4, 2, 3.0f, "threshold 0: back at the pre-peak minimum"},
        {{0, 1, 3, 2, 0, 1}, 0.5f, 2, 4, 2, 3.0f, "threshold 0.5: g = 0, 1/3, 1, 2/3, 0, 1/3"},
        {{1, 2, 5, 4, 3}, 0.0f, 0, 0, 2, 4.0f, "never falls back: offset 0"},
        {{0, 4, 1, 4, -1}, 0.0f, 0, 4, 1, 4.0f, "equal maxima: the first is the peak"},
        {{2, 0, 6, 4, 1}, 0.5f, 2, 4, 2, 6.0f, "pre-peak minimum below the first sample"},
        {{0, 2, 4, 2, 0}, 0.5f, 1, 3, 2, 4.0f, "at the threshold counts as both crossings"},
        {{7}, 0.0f, 0, 0, 0, 0.0f, "n = 1"},
        {{5, 1, 3, 0}, 0.2f, 0, 0, 0, 0.0f, "first sample largest: degenerate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> sig = c.sig;
        // Starting at -1 shows that even a result of 0 was really written.
        int onset = -1, offset = -1, peak = -1;
        float amplitude = -1.0f;
        findlats(sig.data(), static_cast<int>(sig.size()), c.threshold, &onset, &offset, &peak, &amplitude);
        EXPECT_EQ(onset, c.onset);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(peak, c.peak);
        EXPECT_EQ(amplitude, c.amplitude);
        EXPECT_EQ(sig, c.sig);
    }
}

TEST(Findlats, EmptyWindow)
{
    int onset = -1, offset = -1, peak = -1;
    float amplitude = -1.0f;
    findlats(nullptr, 0, 0.5f, &onset, &offset, &peak, &amplitude);
    EXPECT_EQ(onset, 0);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(peak, 0);
    EXPECT_EQ(amplitude, 0.0f);
}

}  // namespace
