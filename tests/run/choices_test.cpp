// What the run does where its inputs go beyond its limits: many VTCs, VOIs
// and trials, trials outside the series, no trial, no unit, short windows,
// long and unsafe names.
#include "tests/run/scenario.h"

namespace {

using namespace scenario;

const std::vector<float> kShape = {0, 0, 2, 4, 4, 4, 2, 0, 0};

TEST(RunLimits, AtMost200VtcsAreLinked)
{
    Scenario s;
    s.ws.vtcs.push_back(makeVtc("a.vtc", 1, 1, 1, 20, {10000}));
    s.ws.vois.defined = false;  // end the run right after the labelling starts
    s.script.integer(1);
    for (int i = 0; i < 200; i++)
        s.script.openFile("a.vtc");
    EXPECT_FALSE(s.run());
    s.expectScriptDone();  // no 201st choice dialog
    EXPECT_TRUE(s.logged("Velmora Map> Accessing VTC n. 200: a.vtc"));
    EXPECT_TRUE(s.logged("Velmora Map> At most 200 VTCs can be linked: no further VTC is asked for."));
    EXPECT_TRUE(s.logged("Velmora Map> Total number of linked VTCs : 200"));
}

TEST(RunLimits, OnlyTheFirst255VoisAreLabelled)
{
    Scenario s;
    s.ws.vtcs.push_back(makeVtc("a.vtc", 16, 16, 1, 20, {10000}));
    for (int v = 0; v < 256; v++)
        s.ws.vois.vois.push_back(cellVoi("R" + std::to_string(v + 1), {{v % 16, v / 16, 0}}));
    startDialogs(s.script, 1, {"a.vtc"});
    rawPassDialogs(s.script, false);
    s.script.saveFile(std::nullopt);
    EXPECT_TRUE(s.run());
    EXPECT_TRUE(s.logged("Velmora Map>  Number of VOIs defined: 256"));
    EXPECT_TRUE(s.logged("Velmora Map>  Only the first 255 VOIs can be analysed; VOIs 256 to 256 are ignored."));
    EXPECT_TRUE(s.logged("Velmora Map>  Number of masked voxels in the VTC: 255"));
    const std::vector<std::string> table = s.lines("AvgTrials_Results.txt");
    EXPECT_EQ(table.size(), 255u * 13u);
    EXPECT_EQ(s.map(0).values[254], -1.0f);  // VOI 255: labelled (flat data, bad fit)
    EXPECT_EQ(s.map(0).values[255], 0.0f);   // VOI 256: not labelled, not VOI 1
}

TEST(RunLimits, TrialsBeyond100SlotsAreTabledButNotPooled)
{
    Scenario s;
    std::vector<int32_t> onsets;
    for (int i = 0; i < 101; i++)
        onsets.push_back(10000 + 20000 * i);
    Vtc v = makeVtc("a.vtc", 1, 1, 1, 1030, onsets);
    // Only trial 101 (onset volume 1005) has a response: it is fitted and
    // tabled, but not part of the 100 pooled trials.
    addResponse(v, 0, 0, 0, 1005, kShape);
    s.ws.vtcs.push_back(v);
    s.ws.vois.vois.push_back(cellVoi("V", {{0, 0, 0}}));
    startDialogs(s.script, 1, {"a.vtc"});
    rawPassDialogs(s.script, true);
    s.script.saveFile(std::nullopt);
    EXPECT_TRUE(s.run());
    EXPECT_TRUE(s.logged("Velmora Map> More than 100 trials: the single-trial statistics and maps use the first 100 "
                         "trials of each VTC."));
    const std::vector<std::string> table = s.lines("V_VTC1.txt");
    ASSERT_EQ(table.size(), 2u + 101u);
    EXPECT_EQ(table.back(), "2.1 10.1 6.1 4");
    EXPECT_EQ(s.map(4).values[0], -1.0f);  // pooled single-trial onset: no good trial among the 100
}

TEST(RunLimits, TrialsOutsideTheSeriesAreSkippedWithALine)
{
    // 40 volumes: resampled samples 0 .. 78000 msec. -4000 lies before the
    // first sample, 77000 at or after the second-to-last one.
    Scenario s;
    Vtc v = makeVtc("a.vtc", 1, 1, 1, 40, {-4000, 10000, 77000, 40000});
    addResponse(v, 0, 0, 0, 5, kShape);
    addResponse(v, 0, 0, 0, 20, kShape);
    s.ws.vtcs.push_back(v);
    s.ws.vois.vois.push_back(cellVoi("V", {{0, 0, 0}}));
    startDialogs(s.script, 1, {"a.vtc"});
    rawPassDialogs(s.script, true);
    s.script.saveFile(std::nullopt);
    EXPECT_TRUE(s.run());
    EXPECT_TRUE(s.logged("Velmora Map> Trial n.1 (onset -4000 msec) lies outside the time-series: trial skipped."));
    EXPECT_TRUE(s.logged("Velmora Map> Trial n.3 (onset 77000 msec) lies outside the time-series: trial skipped."));
    EXPECT_EQ(s.lines("V_VTC1.txt"),
              (std::vector<std::string>{"VTC n.1 : a.vtc", "Onset Duration Time-to-peak Amplitude", "2.1 10.1 6.1 4",
                                        "2.1 10.1 6.1 4"}));
    EXPECT_TRUE(s.logged("Velmora Map>>>  Bad fits (single-trial): 0 %"));
}

TEST(RunLimits, APassWithoutTrialsHasMissingEstimates)
{
    // One trial that does not fit before the end of the series.
    Scenario s;
    s.ws.vtcs.push_back(makeVtc("a.vtc", 1, 1, 1, 40, {70000}));
    s.ws.vois.vois.push_back(cellVoi("V", {{0, 0, 0}}));
    startDialogs(s.script, 1, {"a.vtc"});
    rawPassDialogs(s.script, true);
    s.script.saveFile(std::nullopt);
    EXPECT_TRUE(s.run());
    s.expectScriptDone();
    EXPECT_TRUE(s.logged("Velmora Map> Exceeding the time-series: last trial skipped."));
    EXPECT_TRUE(s.logged("Velmora Map> No trial of the reference condition in VTC n.1: no average response."));
    EXPECT_TRUE(s.logged("Velmora Map>>>  Bad fits (average-trial) : 100 %"));
    EXPECT_TRUE(s.logged("Velmora Map>>>  Bad fits (single-trial): 0 %"));
    EXPECT_EQ(s.curveRows("V_VTC1_sig.dat"), (std::vector<std::string>{"0 0", "0 0"}));
    EXPECT_EQ(s.lines("V_VTC1.txt").size(), 2u);
    EXPECT_EQ(s.lines("AllSingleTrials_VTC1.txt").size(), 0u);
    EXPECT_EQ(s.map(0).values[0], -1.0f);
    EXPECT_EQ(s.map(4).values[0], -1.0f);
}

TEST(RunLimits, AnEmptyMaskRunsToTheEndWithNoUnit)
{
    Scenario s;
    s.ws.vtcs.push_back(makeVtc("a.vtc", 2, 1, 1, 40, {10000}));
    s.ws.maskFiles["empty.msk"] = {0, 0};
    startDialogs(s.script, 3, {"a.vtc"});
    s.script.openFile("empty.msk");
    rawPassDialogs(s.script, true);
    s.script.saveFile(std::nullopt);
    EXPECT_TRUE(s.run());
    s.expectScriptDone();
    EXPECT_TRUE(s.logged("Velmora Map>  Number of masked voxels in the VTC: 0"));
    EXPECT_TRUE(s.logged("Velmora Map>>>  Bad fits (average-trial) : 0 %"));
    EXPECT_TRUE(s.logged("Velmora Map>>>  Bad fits (single-trial): 0 %"));
    EXPECT_TRUE(s.lines("AvgTrials_Results.txt").empty());
    ASSERT_EQ(s.ws.maps.size(), 8u);
    EXPECT_EQ(s.map(0).values, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_FLOAT_EQ(s.map(7).rangeMax, 0.1f);
}

TEST(RunLimits, WindowsShorterThanFourSamplesAreBadFits)
{
    // TR 2000, factor 1, window 5000: 3 samples per window.
    Scenario s;
    Vtc v = makeVtc("a.vtc", 1, 1, 1, 40, {10000});
    addResponse(v, 0, 0, 0, 5, kShape);
    s.ws.vtcs.push_back(v);
    s.ws.vois.vois.push_back(cellVoi("V", {{0, 0, 0}}));
    startDialogs(s.script, 1, {"a.vtc"});
    rawPassDialogs(s.script, true, 1, 1, 5000);
    s.script.saveFile(std::nullopt);
    EXPECT_TRUE(s.run());
    EXPECT_TRUE(
        s.logged("Velmora Map>>> Response of 3 samples is shorter than 4 samples: no fit, estimates set to -1."));
    EXPECT_TRUE(s.logged("Velmora Map>>>  Bad fits (average-trial) : 100 %"));
    EXPECT_TRUE(s.logged("Velmora Map>>>  Bad fits (single-trial): 100 %"));
    EXPECT_EQ(s.curveRows("V_VTC1_sig.dat"), (std::vector<std::string>{"0 0", "0 0", "0 0", "0 0", "2 0"}));
    EXPECT_EQ(s.curveRows("V_VTC1_sig_fit.dat"), (std::vector<std::string>{"0 0", "0 0", "0 0", "0 0", "0 0"}));
    EXPECT_EQ(s.lines("AllSingleTrials_VTC1.txt"),
              (std::vector<std::string>{"VTC n.1 VOI : V Trial n.1", "0 0", "0 0", "2 0"}));
}

TEST(RunLimits, AnAverageWhoseFitIsNotANumberIsWrittenWithOffsetZero)
{
    // A dip: the window's maximum is its first sample, so the fit is not a
    // number. The average curve is written as it is (offset 0) instead of
    // rows that are all not a number; the fit file keeps the fit's rows.
    Scenario s;
    Vtc v = makeVtc("a.vtc", 1, 1, 1, 40, {10000});
    addResponse(v, 0, 0, 0, 5, {0, -2, -4, -4, -2});
    s.ws.vtcs.push_back(v);
    s.ws.vois.vois.push_back(cellVoi("V", {{0, 0, 0}}));
    startDialogs(s.script, 1, {"a.vtc"});
    rawPassDialogs(s.script, false);
    s.script.saveFile(std::nullopt);
    EXPECT_TRUE(s.run());
    EXPECT_TRUE(s.logged("Velmora Map>>>  Bad fits (average-trial) : 100 %"));
    EXPECT_EQ(s.curveRows("V_VTC1_sig.dat"), (std::vector<std::string>{"0 0", "0 0", "0 0", "-2 0", "-4 0", "-4 0",
                                                                       "-2 0", "0 0", "0 0", "0 0", "0 0"}));
    const std::vector<std::string> fit = s.curveRows("V_VTC1_sig_fit.dat");
    ASSERT_EQ(fit.size(), 11u);
    for (size_t r = 2; r < fit.size(); r++)
        EXPECT_NE(fit[r].find("nan"), std::string::npos) << fit[r];
}

TEST(RunNames, LongPathsAndNamesAreCutVisiblyAndUnsafeNamesStayInTheDirectory)
{
    Scenario s;
    const std::string longPath = std::string(292, 'p') + "/run.vtc";  // 300 characters
    const std::string longName = std::string(300, 'N');
    s.ws.vtcs.push_back(makeVtc(longPath, 5, 1, 1, 40, {10000}));
    const std::vector<std::string> names = {"../evil", "a/b\\c:d", "x\ny", "V1 left-side.v2", longName};
    for (int v = 0; v < 5; v++)
        s.ws.vois.vois.push_back(cellVoi(names[size_t(v)], {{v, 0, 0}}));
    startDialogs(s.script, 1, {longPath});
    rawPassDialogs(s.script, true);
    s.script.saveFile(std::nullopt);
    EXPECT_TRUE(s.run());
    s.expectScriptDone();

    // A log line longer than its 301-byte buffer ends in "..." at 300 bytes.
    const std::string access = s.logStartingWith("Velmora Map> Accessing VTC n. 1: ");
    EXPECT_EQ(access.size(), 300u);
    EXPECT_EQ(access.substr(297), "...");
    const std::string report = s.logStartingWith("VOI n.: 5 ");
    EXPECT_EQ(report.size(), 254u);  // 255-byte report buffer
    EXPECT_EQ(report.substr(251), "...");
    // The trial table keeps the whole path.
    EXPECT_EQ(s.lines("V1 left-side.v2_VTC1.txt").front(), "VTC n.1 : " + longPath);

    const std::string shortened = std::string(99 - 2 - 13, 'N') + "~5_VTC1_sig.dat";
    for (const std::string& file :
         {std::string("___evil_VTC1_sig.dat"), std::string("a_b_c_d_VTC1_sig.dat"), std::string("x_y_VTC1_sig.dat"),
          std::string("V1 left-side.v2_VTC1_sig.dat"), std::string("V1 left-side.v2_VTC1_sig_fit.dat"), shortened})
        EXPECT_TRUE(s.exists(file)) << file;
    EXPECT_EQ(shortened.size(), 99u);
    // Nothing was written outside the current directory.
    for (const auto& e : std::filesystem::directory_iterator(s.parent()))
        EXPECT_EQ(e.path().filename().string(), "cwd");
    EXPECT_EQ(s.files().size(), 2u + 5u * 3u);  // 2 run files, 3 per region
}

}  // namespace
