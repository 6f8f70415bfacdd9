// A whole mode-1 run over two VTCs and two regions with noise-free
// trapezoid responses whose breakpoints are known, single-trial analysis on.
#include "tests/run/scenario.h"

namespace {

using namespace scenario;

// Signal deltas (on a level of 100) of the 9 window samples after an onset.
// Region 1: baseline to sample 1, rise to 3, plateau to 5, fall to 7.
const std::vector<float> kShape1 = {0, 0, 2, 4, 4, 4, 2, 0, 0};
// Region 2: baseline to sample 2, rise to 4, plateau to 5, fall to 7.
const std::vector<float> kShape2 = {0, 0, 0, 4, 8, 8, 4, 0, 0};

// Seconds of a sample count at TR 2000 (the measure rule: + 0.1 s).
float sec(int samples) { return (float(samples) * 2000.0f + 100.0f) / 1000.0f; }

// Grid 3 x 2 x 1; region 1 = cells (0,0,0), (1,0,0); region 2 = (2,0,0),
// (0,1,0). Trials at volumes 5 and 20; trial 2 is 1.5 times trial 1; VTC 2
// is twice VTC 1.
void buildWorkspace(Scenario& s)
{
    // The run number doubles as the gain, so region 1 peaks at 4 and 6 in VTC 1 and at 8 and 12 in
    // VTC 2.
    for (int run = 1; run <= 2; run++) {
        Vtc v = makeVtc("run" + std::to_string(run) + ".vtc", 3, 2, 1, 40, {10000, 40000});
        const float gain = float(run);
        for (const auto& cell : std::vector<std::array<int, 3>>{{0, 0, 0}, {1, 0, 0}}) {
            // Volumes 5 and 20 are the onsets 10000 and 40000 ms at TR 2000. The nine samples
            // cover volumes 5 to 13 and 20 to 28, so the trials do not overlap.
            addResponse(v, cell[0], cell[1], cell[2], 5, scaled(kShape1, gain));
            addResponse(v, cell[0], cell[1], cell[2], 20, scaled(kShape1, 1.5f * gain));
        }
        for (const auto& cell : std::vector<std::array<int, 3>>{{2, 0, 0}, {0, 1, 0}}) {
            addResponse(v, cell[0], cell[1], cell[2], 5, scaled(kShape2, gain));
            addResponse(v, cell[0], cell[1], cell[2], 20, scaled(kShape2, 1.5f * gain));
        }
        s.ws.vtcs.push_back(v);
    }
    // Cells (1,1,0) and (2,1,0) belong to no region and stay at 100; the map test expects 0 there.
    s.ws.vois.vois.push_back(cellVoi("V1", {{0, 0, 0}, {1, 0, 0}}));
    s.ws.vois.vois.push_back(cellVoi("V2", {{2, 0, 0}, {0, 1, 0}}));
}

// All tests of this fixture read the results of a single run made before the first of them. They
// must not change the shared scenario, or their outcome would depend on test order.
class FullRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Held by pointer, since a Scenario cannot be copied and has to live from suite setup to
        // teardown. It owns the run directory, from which the tests read their files.
        s = new Scenario;
        buildWorkspace(*s);
        startDialogs(s->script, 1, {"run1.vtc", "run2.vtc"});
        // The pass dialogs come once for both VTCs.
        rawPassDialogs(s->script, true);
        // Queued last because the script is answered in order and the run asks for the map file
        // only after both VTCs are done.
        s->script.saveFile("maps.vrx", text(DialogKey::MapsOut));
        result = s->run();
    }
    static void TearDownTestSuite()
    {
        delete s;
        s = nullptr;
    }
    static Scenario* s;
    static bool result;
};
Scenario* FullRun::s = nullptr;
bool FullRun::result = false;

TEST_F(FullRun, EndsNormallyAfterTheDialogsOfOneFirstPass)
{
    EXPECT_TRUE(result);
    s->expectScriptDone();
    // Dialog bounds of the first pass.
    const auto& d = s->ws.dialogs;
    // The checks below index up to d[8]. The order is mode (0), three VTC choices (1 to 3),
    // condition (4), factor (5), window (6), single-trial question (7) and confidence (8).
    ASSERT_GE(d.size(), 9u);
    EXPECT_EQ(d[0].defaultValue, 1);
    EXPECT_EQ(d[0].maximum, 3);
    EXPECT_EQ(d[1].text, "Please choose VTC n.1 (cancel to stop)");
    // The third choice is the one that the script cancels to end the list.
    EXPECT_EQ(d[3].text, "Please choose VTC n.3 (cancel to stop)");
    EXPECT_EQ(d[4].maximum, 2);  // two conditions
    EXPECT_EQ(d[6].defaultValue, 16000);
    EXPECT_EQ(d[6].minimum, 5000);
    EXPECT_EQ(d[6].maximum, 140000);
    // The float literals matter: 0.05f widened to double is not equal to the double 0.05, and this
    // comparison is exact.
    EXPECT_EQ(d[8].defaultValue, double(0.05f));
    EXPECT_EQ(d[8].minimum, double(0.00001f));
    EXPECT_EQ(d[8].maximum, double(0.5f));
    // The leading slashes are part of the logged text.
    EXPECT_EQ(s->ws.log.back(), "// Velmora Map> Done. Now, you can overlay the VRX maps.");
    EXPECT_EQ(s->ws.calls.back(), "zrStopBusyCursor");
    EXPECT_TRUE(s->ws.multiVtcRefs.empty());
    ASSERT_EQ(s->ws.saved.size(), 1u);
    EXPECT_EQ(s->ws.saved[0].path, "maps.vrx");
}

TEST_F(FullRun, ShowsEachDialogWithItsExactText)
{
    // The texts the user sees, written out here (and nowhere else but the
    // dialog table) so that a change to the table shows.
    const std::vector<std::string> texts = {
        "Select VTC access mode:\n\n 1 = VOI-based access using current VOI info\n 2 = Voxel-based using current "
        "VOI info\n 3 = Voxel-based using VTC mask file",
        "Please choose VTC n.1 (cancel to stop)",
        "Please choose VTC n.2 (cancel to stop)",
        "Please choose VTC n.3 (cancel to stop)",
        "Enter protocol condition:",
        "Enter an integer interpolation factor (1=no interpolation):",
        "Enter event-related time window for processing (in msec):",
        "Do you want to perform single-trial-based analysis ?",
        "Please enter confidence level for single-trial latency estimation:",
        "Do you want to force a return-to-baseline part?",
        "Choose a name for the VRX file :"};
    std::vector<std::string> shown;
    for (const auto& d : s->ws.dialogs)
        shown.push_back(d.text);
    // Comparing whole vectors also checks the number and order of the dialogs. The interpolation
    // question is absent because the factor is 1, the beta dialogs because there is no GLM, and
    // the mask dialog because the mode is 1.
    EXPECT_EQ(shown, texts);
    // The dialogs that this run does not show.
    EXPECT_EQ(text(DialogKey::UseGlm), "Do you want to use deconvolved responses from current GLM ?");
    EXPECT_EQ(text(DialogKey::Mask), "Choose the mask file :");
    EXPECT_EQ(text(DialogKey::Interpolate),
              "Interpolation before fitting improves temporal resolution but also increases computional times. Do "
              "you want to apply anyway?");
    EXPECT_EQ(text(DialogKey::FirstBeta),
              "Using deconvolved responses from current GLM. Please select the first data point:");
    EXPECT_EQ(text(DialogKey::LastBeta),
              "Using deconvolved responses from current GLM. Please select the last data point:");
}

TEST_F(FullRun, LogsTheRunInOrder)
{
    // Only the beginning of the log is fixed here, up to the start of the second VTC. Four voxels
    // are two regions of two cells, and two regions with two trials give the four fitting lines.
    const std::vector<std::string> start = {
        " ",
        " ",
        "Velmora Map> Starting Velmora Map plugin ...",
        "Velmora Map> Accessing VTC n. 1: run1.vtc",
        "Velmora Map> Accessing VTC n. 2: run2.vtc",
        "Velmora Map> Total number of linked VTCs : 2",
        "Velmora Map> GLM fits not available ...",
        "Velmora Map>  Number of VOIs defined: 2",
        "Velmora Map>  Number of selected VMR voxels: 4",
        "Velmora Map>  Number of masked voxels in the VTC: 4",
        "Velmora Map> Accessing protocol information ...",
        "Velmora Map> List of protocol conditions attached the first VTC file:",
        "Velmora Map> Condition n.1 : Stim",
        "Velmora Map> Condition n.2 : Rest",
        "Velmora Map> Time window length : 16000.000 msec",
        "Velmora Map> Accessing data and estimating trials from VTC n. 1 ...",
        "Velmora Map>>> Fitting trial n.1 for VOI : V1",
        "Velmora Map>>> Fitting trial n.2 for VOI : V1",
        "Velmora Map>>> Fitting trial n.1 for VOI : V2",
        "Velmora Map>>> Fitting trial n.2 for VOI : V2",
        "Velmora Map>>>  Bad fits (average-trial) : 0 %",
        "Velmora Map>>>  Bad fits (single-trial): 0 %",
        "Velmora Map> Accessing data and estimating trials from VTC n. 2 ...",
    };
    // Keeps begin() + start.size() inside the log when the run has logged too little.
    ASSERT_GE(s->ws.log.size(), start.size());
    EXPECT_EQ(std::vector<std::string>(s->ws.log.begin(), s->ws.log.begin() + long(start.size())), start);
}

TEST_F(FullRun, RegionTableHoldsEveryPassValue)
{
    const std::vector<std::string> table = s->lines("AvgTrials_Results.txt");
    ASSERT_EQ(table.size(), 34u);  // 1 + 4 * (vtcCount + 2) per unit
    // Each measure takes a title, one value per VTC and a blank line. An onset of 1 sample reads
    // (1 * 2000 + 100) / 1000 = 2.1 s. The signal change is the mean over the trials, (4 + 6) / 2
    // = 5 for VTC 1 and (8 + 12) / 2 = 10 for VTC 2; the gain alters heights, not latencies.
    const std::vector<std::string> region1 = {
        " Region 1", "Onset Latency ",        "2.1", "2.1", "", "Duration Latency ",      "10.1", "10.1",
        "",          "Time-to-Peak Latency ", "6.1", "6.1", "", "Percent Signal Change ", "5",    "10",
        ""};
    // Region 2 averages (8 + 12) / 2 = 10 and (16 + 24) / 2 = 20.
    const std::vector<std::string> region2 = {
        " Region 2", "Onset Latency ",        "4.1", "4.1", "", "Duration Latency ",      "8.1", "8.1",
        "",          "Time-to-Peak Latency ", "6.1", "6.1", "", "Percent Signal Change ", "10",  "20",
        ""};
    EXPECT_EQ(std::vector<std::string>(table.begin(), table.begin() + 17), region1);
    EXPECT_EQ(std::vector<std::string>(table.begin() + 17, table.end()), region2);
}

TEST_F(FullRun, PerRegionTrialTables)
{
    EXPECT_EQ(s->lines("V1_VTC1.txt"),
              (std::vector<std::string>{"VTC n.1 : run1.vtc", "Onset Duration Time-to-peak Amplitude", "2.1 10.1 6.1 4",
                                        "2.1 10.1 6.1 6"}));
    // Single trials keep their own amplitude: 8 * 2 = 16 and 8 * 1.5 * 2 = 24.
    EXPECT_EQ(s->lines("V2_VTC2.txt"),
              (std::vector<std::string>{"VTC n.2 : run2.vtc", "Onset Duration Time-to-peak Amplitude", "4.1 8.1 6.1 16",
                                        "4.1 8.1 6.1 24"}));
    // Fifteen files: one trial file per VTC, the region table, and three files for each of the
    // four pairs of region and VTC. The saved map is not among them; it shows up only in the
    // workspace. files() sorts the names, as directory order is unspecified.
    EXPECT_EQ(s->files(), (std::vector<std::string>{
                              "AllSingleTrials_VTC1.txt", "AllSingleTrials_VTC2.txt", "AvgTrials_Results.txt",
                              "V1_VTC1.txt", "V1_VTC1_sig.dat", "V1_VTC1_sig_fit.dat", "V1_VTC2.txt", "V1_VTC2_sig.dat",
                              "V1_VTC2_sig_fit.dat", "V2_VTC1.txt", "V2_VTC1_sig.dat", "V2_VTC1_sig_fit.dat",
                              "V2_VTC2.txt", "V2_VTC2_sig.dat", "V2_VTC2_sig_fit.dat"}));
}

TEST_F(FullRun, AllSingleTrialsFileHoldsWindowAndFitInPercent)
{
    const std::vector<std::string> all = s->lines("AllSingleTrials_VTC1.txt");
    ASSERT_EQ(all.size(), 4u * 10u);  // 2 regions x 2 trials, header + 9 rows
    EXPECT_EQ(all[0], "VTC n.1 VOI : V1 Trial n.1");
    // The first column is the measured window and the second its fit. They agree because the
    // noise-free trapezoid can be fitted exactly.
    const std::vector<std::string> trial1 = {"0 0", "0 0", "2 2", "4 4", "4 4", "4 4", "2 2", "0 0", "0 0"};
    EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.begin() + 10), trial1);
    EXPECT_EQ(all[10], "VTC n.1 VOI : V1 Trial n.2");
    // Blocks start at multiples of 10, so row 14 is sample 3 of the second trial: 4 * 1.5 = 6.
    EXPECT_EQ(all[14], "6 6");
    EXPECT_EQ(all[30], "VTC n.1 VOI : V2 Trial n.2");
    // Row 35 is sample 4 in the block that starts at 30: 8 * 1.5 = 12.
    EXPECT_EQ(all[35], "12 12");
}

TEST_F(FullRun, CurveFilesHoldTheAverageAndItsFit)
{
    // Two rows come before the nine window samples, so row k holds sample k - 2. Row 4 is sample
    // 2, where the trials rise by 2 and 3 and average 2.5.
    const std::vector<std::string> rows = {"0 0", "0 0", "0 0",   "0 0", "2.5 0", "5 0",
                                           "5 0", "5 0", "2.5 0", "0 0", "0 0"};
    EXPECT_EQ(s->curveRows("V1_VTC1_sig.dat"), rows);
    EXPECT_EQ(s->curveRows("V1_VTC1_sig_fit.dat"), rows);
    const std::vector<std::string> header = s->lines("V1_VTC1_sig.dat");
    ASSERT_GE(header.size(), 9u);
    EXPECT_EQ(header[4], "NrOfCurveDataPoints 11");
    // The signal curve has its green channel at 255, the fitted curve its red one, so the two can
    // be told apart when plotted together.
    EXPECT_EQ(header[7], "TimeCourseColorG: 255");
    EXPECT_EQ(s->lines("V1_VTC1_sig_fit.dat")[6], "TimeCourseColorR: 255");
    // Row 6 is sample 4, where the trials of VTC 2 reach 116 and 124.
    EXPECT_EQ(s->curveRows("V2_VTC2_sig.dat")[6], "20 0");  // (108 + 112) / 2 against 100
}

TEST_F(FullRun, RegionReportsWithSingleTrialConfidence)
{
    // The heading is matched as a complete line, and the 14 lines from it on cover both the
    // average and the single-trial part.
    const std::vector<std::string> report = s->logFrom("VOI n.: 1 V1 (Average trial signal)", 14);
    ASSERT_EQ(report.size(), 14u);
    // The average-trial amplitude is the mean over the VTCs, (5 + 10) / 2 = 7.5.
    EXPECT_EQ(std::vector<std::string>(report.begin(), report.begin() + 9),
              (std::vector<std::string>{"VOI n.: 1 V1 (Average trial signal)", "\t\tOnset delay [sec]: 2.100000",
                                        "\t\tWidth [sec]: 10.100000", "\t\tTime-to-peak [sec]: 6.100000",
                                        "\t\tAmplitude [psc]   : 7.500000", "       ", "       ",
                                        "Single-trial (mean and 0.050000 % statistical confidence) :",
                                        "\t\tOnset delay [sec]: 2.100000 (\xB1"
                                        "0.000000)"}));
    // The literal is split after the escape because a hex escape takes every hex digit that
    // follows, and the zeros would become part of it.
    EXPECT_EQ(report[9], "\t\tWidth (duration) [sec]: 10.100000 (\xB1"
                         "0.000000)");
    EXPECT_EQ(report[10], "\t\tTime-to-peak [sec]: 6.100000 (\xB1"
                          "0.000000)");
    // Amplitudes 4, 6, 8, 12: mean 7.5, squared standard error 35 / 12;
    // t* = p_to_t(0.5 * 0.05, 4 good trials): the t whose two-sided
    // probability is 0.025 at 4 degrees of freedom, 3.4954.
    ASSERT_EQ(report[11].rfind("\t\tAmplitude [psc]   : 7.500000 (\xB1", 0), 0u) << report[11];
    // The deviations -3.5, -1.5, 0.5 and 4.5 have squares that sum to 35, divided by 4 * 3. The
    // expected half-width is thus about 3.4954 * 1.708 = 5.97. Without the marker numberAfter
    // returns -12345, which fails as well.
    EXPECT_NEAR(numberAfter(report[11], "(\xB1"), 3.4954 * std::sqrt(35.0 / 12.0), 2e-3);
    EXPECT_EQ(report[12], "       ");
    EXPECT_TRUE(s->logged("VOI n.: 2 V2 (Average trial signal)"));
    // Region 2 gives (10 + 20) / 2 = 15.
    EXPECT_TRUE(s->logged("\t\tAmplitude [psc]   : 15.000000"));
}

TEST_F(FullRun, EightMapsWithRegionValuesAndRanges)
{
    // Four maps of the average trials are followed by the same four measures from the single
    // trials.
    ASSERT_EQ(s->ws.maps.size(), 8u);
    const char* names[] = {
        "Onset (secs)",         "Duration (secs)",      "Time-to-peak (secs)",         "Amplitude (psc)",
        "Onset (single-trial)", "Width (single-trial)", "Time-to-peak (single-trial)", "Amplitude (single-trial)"};
    struct Expect {
        float region1, region2, lo, hi;
    };
    // Both halves expect the same numbers, since noise-free trials average to the same values
    // either way: 7.5 is the mean of 5 and 10 as well as of 4, 6, 8 and 12.
    const Expect expect[] = {{sec(1), sec(2), sec(1), sec(2)}, {sec(5), sec(4), sec(4), sec(5)},
                             {sec(3), sec(3), sec(3), sec(3)}, {7.5f, 15.0f, 7.5f, 15.0f},
                             {sec(1), sec(2), sec(1), sec(2)}, {sec(5), sec(4), sec(4), sec(5)},
                             {sec(3), sec(3), sec(3), sec(3)}, {7.5f, 15.0f, 7.5f, 15.0f}};
    for (size_t m = 0; m < 8; m++) {
        SCOPED_TRACE(names[m]);
        const auto& map = s->map(m);
        EXPECT_EQ(map.name, names[m]);
        EXPECT_EQ(map.type, 10);
        // voxelIndex runs x fastest: on this 3 x 2 x 1 grid (2,0,0) is 2 and (0,1,0) is 3.
        EXPECT_NEAR(map.values[size_t(s->voxelIndex(0, 0, 0))], expect[m].region1, 1e-5);
        EXPECT_NEAR(map.values[size_t(s->voxelIndex(1, 0, 0))], expect[m].region1, 1e-5);
        EXPECT_NEAR(map.values[size_t(s->voxelIndex(2, 0, 0))], expect[m].region2, 1e-5);
        EXPECT_NEAR(map.values[size_t(s->voxelIndex(0, 1, 0))], expect[m].region2, 1e-5);
        // Voxels outside the regions must hold exactly 0, so no tolerance is given.
        EXPECT_EQ(map.values[size_t(s->voxelIndex(1, 1, 0))], 0.0f);
        EXPECT_EQ(map.values[size_t(s->voxelIndex(2, 1, 0))], 0.0f);
        // The range spans the region values only. The zeros outside do not pull the minimum down:
        // onset runs from 2.1 to 4.1, and time-to-peak, equal in both regions, collapses to 6.1.
        EXPECT_NEAR(map.rangeMin, expect[m].lo, 1e-5);
        EXPECT_NEAR(map.rangeMax, expect[m].hi, 1e-5);
    }
}

}  // namespace
