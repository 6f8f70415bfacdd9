// Edge cases of labelling, trials, windows, bad-fit lines and map ranges.
#include "tests/run/scenario.h"

namespace {

using namespace scenario;

// Two shapes that a map can tell apart: at 2 s per sample the onsets are reported as 1 x 2 + 0.1 =
// 2.1 s and 2 x 2 + 0.1 = 4.1 s. Their maxima, 4 and 8, differ as well.
const std::vector<float> kShape1 = {0, 0, 2, 4, 4, 4, 2, 0, 0};  // onset sample 1
const std::vector<float> kShape2 = {0, 0, 0, 4, 8, 8, 4, 0, 0};  // onset sample 2

// Queues the answers for the rest of a raw run and cancels the save dialog. The script is answered
// in order, so this must come after startDialogs. With singleTrial the run also fits every trial
// and writes the trial tables.
void finishRaw(Scenario& s, bool singleTrial = false)
{
    rawPassDialogs(s.script, singleTrial);
    s.script.saveFile(std::nullopt);
}

TEST(RunLabelling, VoiCoordinatesRoundHalfUpClampAndReflect)
{
    struct Case {
        const char* why;
        // First corner of the VTC box in VMR coordinates. A cell index is (coordinate - start) /
        // resolution, rounded with halves going up: (11 - 10) / 2 = 0.5 gives 1 and (13 - 10) / 2
        // = 1.5 gives 2.
        int start[3];
        int resolution;
        int refSpace;
        int c[3];
        int cell[3];
    };
    // Clamping works at both ends: 40 gives 15 and is held at 5, the last of 6 cells, while 3
    // gives -3.5 and is held at 0. In the last case 108, 98 and 118 are 128 minus 20, 30 and 10,
    // so the axes change places too; (108 - 100) / 2 = 4 then gives the cell.
    const Case cases[] = {
        {"halfway goes to the higher index", {10, 10, 10}, 2, 0, {11, 11, 11}, {1, 1, 1}},
        {"-0.5 goes to index 0", {10, 10, 10}, 2, 0, {9, 9, 9}, {0, 0, 0}},
        {"1.5 goes to 2", {10, 10, 10}, 2, 0, {13, 10, 10}, {2, 0, 0}},
        {"beyond the box clamps to the last cell", {10, 10, 10}, 2, 0, {40, 10, 3}, {5, 0, 0}},
        {"code 3: (10, 20, 30) is taken as (108, 98, 118)", {100, 90, 110}, 2, 3, {10, 20, 30}, {4, 4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Scenario s;
        Vtc v = makeVtc("a.vtc", 1, 1, 1, 20, {10000});
        v.resolution = c.resolution;
        v.xStart = c.start[0];
        v.yStart = c.start[1];
        v.zStart = c.start[2];
        // The box has 6 x 7 x 8 cells. Three different sizes make a mix-up of axes change the
        // voxel index.
        v.xEnd = v.xStart + 6 * c.resolution;
        v.yEnd = v.yStart + 7 * c.resolution;
        v.zEnd = v.zStart + 8 * c.resolution;
        // Must follow the new box and resolution, since the time courses were first made for a
        // single voxel. The flat value is filled in afterwards for the same reason.
        v.allocate();
        std::fill(v.timeCourses.begin(), v.timeCourses.end(), 100.0f);
        s.ws.vtcs.push_back(v);
        Voi voi;
        voi.name = "V";
        voi.add(c.c[0], c.c[1], c.c[2]);
        s.ws.vois.vois.push_back(voi);
        s.ws.vois.referenceSpace = c.refSpace;
        startDialogs(s.script, 1, {"a.vtc"});
        finishRaw(s);
        EXPECT_TRUE(s.run());
        s.expectScriptDone();
        // Flat data: a bad fit, -1 in the one labelled voxel, 0 elsewhere.
        const std::vector<float>& onset = s.map(0).values;
        // Checking every voxel, and not just the expected one, also catches a coordinate that
        // labels a second cell.
        const long expected = s.voxelIndex(c.cell[0], c.cell[1], c.cell[2]);
        for (size_t i = 0; i < onset.size(); i++)
            EXPECT_EQ(onset[i], long(i) == expected ? -1.0f : 0.0f) << i;
    }
}

TEST(RunLabelling, OverlappingVoisGiveSharedVoxelsToTheLaterVoi)
{
    // A voxel carries one label, so the VOI labelled last takes it over from the earlier one. The
    // shared voxel 1 gets B's shape so that its map value shows the owner.
    Scenario s;
    Vtc v = makeVtc("a.vtc", 3, 1, 1, 40, {10000});
    addResponse(v, 0, 0, 0, 5, kShape1);
    addResponse(v, 1, 0, 0, 5, kShape2);
    addResponse(v, 2, 0, 0, 5, kShape2);
    s.ws.vtcs.push_back(v);
    s.ws.vois.vois.push_back(cellVoi("A", {{0, 0, 0}, {1, 0, 0}}));
    s.ws.vois.vois.push_back(cellVoi("B", {{1, 0, 0}, {2, 0, 0}}));
    startDialogs(s.script, 1, {"a.vtc"});
    finishRaw(s);
    EXPECT_TRUE(s.run());
    // The selected count adds up the VOIs, 2 + 2 = 4, and counts the shared voxel twice; the
    // masked count looks at labelled voxels, of which there are 3.
    EXPECT_TRUE(s.logged("Velmora Map>  Number of selected VMR voxels: 4"));
    EXPECT_TRUE(s.logged("Velmora Map>  Number of masked voxels in the VTC: 3"));
    const std::vector<float>& onset = s.map(0).values;
    EXPECT_FLOAT_EQ(onset[0], 2.1f);  // A is voxel 0 alone
    EXPECT_FLOAT_EQ(onset[1], 4.1f);  // the shared voxel belongs to B
    EXPECT_FLOAT_EQ(onset[2], 4.1f);
}

TEST(RunTrials, OnlyTheLastTrialIsTestedAgainstTheEndOfTheSeries)
{
    // 100 volumes at TR 2000: the last volume is at 198000 msec.
    for (const int last : {182000, 182001}) {
        SCOPED_TRACE(last);
        Scenario s;
        s.ws.vtcs.push_back(makeVtc("a.vtc", 1, 1, 1, 100, {20000, last}));
        s.ws.vois.vois.push_back(cellVoi("V", {{0, 0, 0}}));
        startDialogs(s.script, 1, {"a.vtc"});
        finishRaw(s, true);
        EXPECT_TRUE(s.run());
        EXPECT_EQ(s.logged("Velmora Map> Exceeding the time-series: last trial skipped."), last == 182001);
        // The table has two heading lines and one line per trial, so skipping the last of two
        // trials leaves 3 lines instead of 4. The trial at 20000 msec stays in both cases.
        EXPECT_EQ(s.lines("V_VTC1.txt").size(), last == 182001 ? 3u : 4u);
    }
}

TEST(RunTrials, FactorThreeBoundsTheWindowAndDecliningKeepsOneSamplePerVolume)
{
    struct Case {
        bool apply;
        // Applied, a sample lasts 2000 / 3 = 666 msec in whole numbers, and 16000 / 666 gives 24
        // steps, or 25 samples. Declined, 16000 / 2000 gives 8 steps, or 9 samples.
        size_t curveRows;  // 2 leading rows + the common window length
    };
    for (const Case c : {Case{true, 2u + 25u}, Case{false, 2u + 9u}}) {
        SCOPED_TRACE(c.apply);
        Scenario s;
        Vtc v = makeVtc("a.vtc", 1, 1, 1, 40, {10000});
        addResponse(v, 0, 0, 0, 5, kShape1);
        s.ws.vtcs.push_back(v);
        s.ws.vois.vois.push_back(cellVoi("V", {{0, 0, 0}}));
        startDialogs(s.script, 1, {"a.vtc"});
        s.script.integer(1).integer(3);
        // (2000 / 3 = 666) x 70 = 46620.
        s.script.step({DialogKind::Float, {16000, {}}, std::nullopt, 16000.0, 5000.0, 46620.0});
        // The second answer decides whether the factor is applied. It comes after the window
        // dialog, so the upper limit checked above is based on 666 msec even when the factor is
        // then declined.
        s.script.yesNo(false).yesNo(c.apply).yesNo(true).saveFile(std::nullopt);
        EXPECT_TRUE(s.run());
        s.expectScriptDone();
        EXPECT_EQ(s.curveRows("V_VTC1_sig.dat").size(), c.curveRows);
    }
}

TEST(RunTrials, EarlyBaselinesAreDividedByTheSamplesTheyHold)
{
    // A flat series of 1000: every window and the average are 0 % when each
    // baseline is divided by the samples that entered it (sample 0 never
    // does). Dividing by 2F + 1 regardless gave 200 % and 50 % for onset
    // samples 1 and 2 at F = 1, 150 % for onset sample 2 at F = 2, and inf
    // for onset sample 0, which has no baseline sample and is skipped.
    struct Case {
        int factor;
        // At factor 1 a sample lasts 2000 msec and at factor 2 it lasts 1000 msec, so in both
        // cases the first three onsets are samples 0, 1 and 2. The last one is late enough for a
        // full baseline.
        std::vector<int32_t> onsets;
        size_t windowRows;  // samples per window, header line included
    };
    // A window of 10000 msec holds 10000 / 2000 + 1 = 6 samples at factor 1 and 10000 / 1000 + 1 =
    // 11 at factor 2.
    const Case cases[] = {{1, {0, 2000, 4000, 20000}, 1 + 6}, {2, {0, 1000, 2000, 20000}, 1 + 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        Scenario s;
        Vtc v = makeVtc("a.vtc", 1, 1, 1, 40, c.onsets);
        std::fill(v.timeCourses.begin(), v.timeCourses.end(), 1000.0f);
        s.ws.vtcs.push_back(v);
        s.ws.vois.vois.push_back(cellVoi("V", {{0, 0, 0}}));
        startDialogs(s.script, 1, {"a.vtc"});
        rawPassDialogs(s.script, true, 1, c.factor, 10000);
        s.script.saveFile(std::nullopt);
        EXPECT_TRUE(s.run());
        s.expectScriptDone();
        EXPECT_TRUE(s.logged("Velmora Map> Trial n.1 (onset 0 msec) has no baseline sample before it: trial skipped."));
        const std::vector<std::string> all = s.lines("AllSingleTrials_VTC1.txt");
        ASSERT_EQ(all.size(), 3 * c.windowRows);  // trials 2, 3 and 4
        // The headings count the trials that were kept: protocol trials 2, 3 and 4 appear as
        // trials 1, 2 and 3, since a skipped trial uses no number.
        for (size_t r = 0; r < all.size(); r++) {
            if (r % c.windowRows == 0)
                EXPECT_EQ(all[r], "VTC n.1 VOI : V Trial n." + std::to_string(r / c.windowRows + 1)) << r;
            else
                EXPECT_EQ(all[r].substr(0, 2), "0 ") << r << ": " << all[r];
        }
        EXPECT_EQ(s.lines("V_VTC1.txt").size(), 2u + 3u);
        const std::vector<std::string> rows = s.curveRows("V_VTC1_sig.dat");
        // The curve has two leading rows where the trial windows have one header line, hence one
        // row more than windowRows.
        ASSERT_EQ(rows.size(), c.windowRows + 1);
        for (const std::string& row : rows)
            EXPECT_EQ(row, "0 0");
    }
}

TEST(RunReports, BadFitPercentagesAreTruncatedAndWarnAboveTenPercent)
{
    struct Case {
        const char* why;
        // The first flatRegions regions get no response in any trial. flatTrialsOfRegion1 instead
        // removes the response from just the first trials of region 1, so that single fits fail
        // while its average can still be fitted.
        int regions, flatRegions, trials, flatTrialsOfRegion1;
        bool singleTrial;
        const char* average;
        bool warning;
        const char* single;
    };
    // The warning needs more than 10 %, so exactly 10 stays quiet. The last case has 5 bad fits
    // out of 7 x 3 = 21, or 23.8 %, and still expects no warning, because the average-trial
    // percentage alone decides.
    const Case cases[] = {
        {"3 units, 1 bad: 33.3 truncated", 3, 1, 1, 0, false, "Velmora Map>>>  Bad fits (average-trial) : 33 %", true,
         nullptr},
        {"10 units, 2 bad: 20 and the warning", 10, 2, 1, 0, false, "Velmora Map>>>  Bad fits (average-trial) : 20 %",
         true, nullptr},
        {"10 units, 1 bad: 10 and no warning", 10, 1, 1, 0, false, "Velmora Map>>>  Bad fits (average-trial) : 10 %",
         false, nullptr},
        {"7 trials x 3 regions, 5 bad: 23.8 truncated", 3, 0, 7, 5, true,
         "Velmora Map>>>  Bad fits (average-trial) : 0 %", false, "Velmora Map>>>  Bad fits (single-trial): 23 %"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Scenario s;
        std::vector<int32_t> onsets;
        for (int i = 0; i < c.trials; i++)
            onsets.push_back(10000 + 20000 * i);
        // Trials are 20000 msec or 10 volumes apart, so the 9-sample responses do not overlap. The
        // 20 extra volumes leave room for the window of the last trial.
        Vtc v = makeVtc("a.vtc", c.regions, 1, 1, 10 * c.trials + 20, onsets);
        for (int r = c.flatRegions; r < c.regions; r++)
            for (int i = 0; i < c.trials; i++)
                if (r != 0 || i >= c.flatTrialsOfRegion1)
                    addResponse(v, r, 0, 0, 5 + 10 * i, kShape1);
        s.ws.vtcs.push_back(v);
        for (int r = 0; r < c.regions; r++)
            s.ws.vois.vois.push_back(cellVoi("R" + std::to_string(r + 1), {{r, 0, 0}}));
        startDialogs(s.script, 1, {"a.vtc"});
        finishRaw(s, c.singleTrial);
        EXPECT_TRUE(s.run());
        s.expectScriptDone();
        EXPECT_TRUE(s.logged(c.average)) << s.logStartingWith("Velmora Map>>>  Bad fits (average");
        EXPECT_EQ(s.logged("Velmora Map>>> Bad fit warning: too low SNR or too short time window. Try to increase "
                           "thresholds or windows."),
                  c.warning);
        // Without single-trial statistics there is no percentage to look for, which the table
        // marks with a null pointer.
        if (c.single) {
            EXPECT_TRUE(s.logged(c.single)) << s.logStartingWith("Velmora Map>>>  Bad fits (single");
        }
    }
}

TEST(RunMaps, RangeIsCarriedFromMapToMapWhenTheFirstVoxelHasNoValue)
{
    // Region 1 (the first voxel of the scan) is flat: -1 everywhere. Region 2
    // onset 2.1 s, duration 10.1 s; region 3 onset 4.1 s, duration 8.1 s.
    Scenario s;
    // Voxel 0 is left flat on purpose. The range scan meets its -1 first, and that value must
    // neither start the range nor pull the minimum below 0.1.
    Vtc v = makeVtc("a.vtc", 3, 1, 1, 40, {10000});
    addResponse(v, 1, 0, 0, 5, kShape1);
    addResponse(v, 2, 0, 0, 5, kShape2);
    s.ws.vtcs.push_back(v);
    for (int r = 0; r < 3; r++)
        s.ws.vois.vois.push_back(cellVoi("R" + std::to_string(r + 1), {{r, 0, 0}}));
    startDialogs(s.script, 1, {"a.vtc"});
    finishRaw(s);
    EXPECT_TRUE(s.run());
    ASSERT_EQ(s.ws.maps.size(), 4u);
    struct Range {
        float lo, hi;
    };
    // Map 0 starts at 0.1 .. 0.1; each later map starts from the one before.
    const Range expected[] = {{0.1f, 4.1f}, {0.1f, 10.1f}, {0.1f, 10.1f}, {0.1f, 10.1f}};
    for (size_t m = 0; m < 4; m++) {
        SCOPED_TRACE(m);
        EXPECT_EQ(s.map(m).values[0], -1.0f);
        EXPECT_FLOAT_EQ(s.map(m).rangeMin, expected[m].lo);
        EXPECT_FLOAT_EQ(s.map(m).rangeMax, expected[m].hi);
    }
}

}  // namespace
