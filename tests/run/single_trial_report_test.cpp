// The single-trial report's half-widths: t* times the square root of the
// pool's squared standard error, both in double, also when that error is -1
// (no usable trial, and t* is then the quantile at 0 degrees of freedom) or
// 0/0 (one usable trial); 0 when rounding makes it negative.
#include <cstdio>

#include "tests/run/scenario.h"

namespace {

using namespace scenario;

const std::vector<float> kShape = {0, 0, 2, 4, 4, 4, 2, 0, 0};

/// "%f" of t * sqrt(sem2) computed as the run computes it (double).
std::string halfWidthText(float t, float sem2)
{
    volatile float tv = t;
    volatile float sv = sem2;
    const double h = double(tv) * std::sqrt(double(sv));
    char text[64];
    std::snprintf(text, sizeof text, "%f", h);
    return text;
}

TEST(RunReports, SingleTrialHalfWidthsOfAPoolWithoutOrWithOneGoodTrial)
{
    volatile float zero = 0.0f;
    struct Case {
        bool goodFirstTrial;  // trial 2 is always flat (a bad fit)
        std::string onsetMean;
        std::string halfWidth;
        const char* why;
    };
    const std::vector<Case> cases = {
        // No good trial: mean -1, squared standard error -1, t* = p_to_t(0.025, 0) = 54.
        {false, "-1.000000", halfWidthText(54.0f, -1.0f), "no usable trial: 54 * sqrt(-1)"},
        // One good trial: squared standard error 0 / 0; any finite t*.
        {true, "2.100000", halfWidthText(1.0f, zero / zero), "one usable trial: t* * sqrt(0/0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Scenario s;
        Vtc v = makeVtc("a.vtc", 1, 1, 1, 40, {10000, 40000});
        if (c.goodFirstTrial)
            addResponse(v, 0, 0, 0, 5, kShape);
        s.ws.vtcs.push_back(v);
        s.ws.vois.vois.push_back(cellVoi("V", {{0, 0, 0}}));
        startDialogs(s.script, 1, {"a.vtc"});
        rawPassDialogs(s.script, true);
        s.script.saveFile(std::nullopt);
        EXPECT_TRUE(s.run());
        const std::vector<std::string> report =
            s.logFrom("Single-trial (mean and 0.050000 % statistical confidence) :", 6);
        ASSERT_EQ(report.size(), 6u);
        EXPECT_EQ(report[1], "\t\tOnset delay [sec]: " + c.onsetMean + " (\xB1" + c.halfWidth + ")");
        EXPECT_EQ(report[4].substr(report[4].find(" (\xB1")), " (\xB1" + c.halfWidth + ")");
    }
}

TEST(RunReports, IdenticalTrialsHaveHalfWidthZero)
{
    // Six identical good trials: their pooled mean differs from each value
    // by rounding, and the squared standard error's correction term (S1
    // squared, subtracted whole) makes it slightly negative for some fields.
    // A squared standard error below 0 is taken as 0: every half-width is
    // 0.000000, none is not a number.
    Scenario s;
    std::vector<int32_t> onsets;
    for (int i = 0; i < 6; i++)
        onsets.push_back(10000 + 20000 * i);
    Vtc v = makeVtc("a.vtc", 1, 1, 1, 80, onsets);
    for (int i = 0; i < 6; i++)
        addResponse(v, 0, 0, 0, 5 + 10 * i, kShape);
    s.ws.vtcs.push_back(v);
    s.ws.vois.vois.push_back(cellVoi("V", {{0, 0, 0}}));
    startDialogs(s.script, 1, {"a.vtc"});
    rawPassDialogs(s.script, true);
    s.script.saveFile(std::nullopt);
    EXPECT_TRUE(s.run());
    const std::vector<std::string> report = s.logFrom("Single-trial (mean and 0.050000 % statistical confidence) :", 6);
    ASSERT_EQ(report.size(), 6u);
    for (int f = 1; f <= 4; f++) {
        EXPECT_EQ(report[size_t(f)].substr(report[size_t(f)].find(" (\xB1")), " (\xB1"
                                                                              "0.000000)");
    }
}

}  // namespace
