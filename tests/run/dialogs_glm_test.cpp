// Dialog order of the access modes and of the GLM source; the GLM's beta
// count, beta maps and fallbacks.
#include "tests/run/scenario.h"

namespace {

using namespace scenario;

// Percent signal change per volume from the trial onset on. The rise starts after sample 1, which
// at 2 s per volume the run reports as an onset of 1 x 2 + 0.1 = 2.1 s, with the maximum of 4 as
// amplitude.
const std::vector<float> kShape = {0, 0, 2, 4, 4, 4, 2, 0, 0};

// VTC of 2 x 1 x 1 voxels, 40 volumes, trials at volumes 5 and 20, the
// same response in every voxel.
Vtc responsiveVtc(const std::string& path)
{
    // Volumes are 2000 msec apart, so the onsets 10000 and 40000 msec are volumes 5 and 20, where
    // the responses are added below. Moving an onset without its response would shift the fitted
    // delay.
    Vtc v = makeVtc(path, 2, 1, 1, 40, {10000, 40000});
    for (int x = 0; x < 2; x++) {
        addResponse(v, x, 0, 0, 5, kShape);
        addResponse(v, x, 0, 0, 20, kShape);
    }
    return v;
}

TEST(RunDialogs, VoxelModeInsideVoisAsksAgainAfterARefusedVtc)
{
    struct Case {
        int vois;
        // The per-voxel trial file is expected when the voxels belong to a single VOI; with two
        // VOIs it must be absent.
        bool voxelTrialsFile;
    };
    // Both cases analyse the same two voxels and differ in whether one VOI or two VOIs hold them,
    // so a difference in the files comes from the VOI count alone.
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.vois);
        Scenario s;
        s.ws.vtcs.push_back(responsiveVtc("a.vtc"));
        s.ws.vtcs.push_back(responsiveVtc("refused.vtc"));
        // The file can be chosen in the dialog but is refused when the run tries to link it.
        s.ws.vtcs.back().accepted = false;
        s.ws.vois.vois.push_back(cellVoi("V1", {{0, 0, 0}}));
        // Either way voxel 1 becomes the second unit. The single VOI gets it through the VMR
        // coordinate (3, 0, 0), which falls into the second VTC cell.
        if (c.vois == 2)
            s.ws.vois.vois.push_back(cellVoi("V2", {{1, 0, 0}}));
        else
            s.ws.vois.vois[0].add(3, 0, 0);
        s.script.integer(2, text(DialogKey::Mode));
        // A refused file does not use up its number: the next dialog asks for VTC 1 again, and the
        // number moves to 2 after a.vtc has been linked. Cancelling that dialog ends the linking.
        s.script.openFile("refused.vtc", velmora::vtcChoiceText(1));
        s.script.openFile("a.vtc", velmora::vtcChoiceText(1));
        s.script.openFile(std::nullopt, velmora::vtcChoiceText(2));
        rawPassDialogs(s.script, false);
        s.script.saveFile(std::nullopt, text(DialogKey::MapsOut));
        EXPECT_TRUE(s.run());
        s.expectScriptDone();
        EXPECT_TRUE(s.logged("Velmora Map> Cannot access VTC : refused.vtc"));
        EXPECT_TRUE(s.logged("Velmora Map> Total number of linked VTCs : 1"));
        // Cancelling the save dialog is not a failure. The run still returns true and leaves its
        // four maps in the workspace for display.
        EXPECT_TRUE(s.ws.saved.empty());  // cancelled: maps stay unsaved
        EXPECT_EQ(s.ws.maps.size(), 4u);
        EXPECT_EQ(s.ws.log.back(), "// Velmora Map> Done. Now, you can overlay the VRX maps.");
        // Voxel modes: the region table, no curve files, no region report.
        std::vector<std::string> expected = {"AvgTrials_Results.txt"};
        // Goes to the front because the list is compared in order and "AllVoxelTrials" sorts
        // before "AvgTrials".
        if (c.voxelTrialsFile)
            expected.insert(expected.begin(), "AllVoxelTrials_VTC1.txt");
        EXPECT_EQ(s.files(), expected);
        EXPECT_EQ(s.logStartingWith("VOI n.:"), "");
        if (c.voxelTrialsFile) {
            const std::vector<std::string> voxels = s.lines("AllVoxelTrials_VTC1.txt");
            ASSERT_EQ(voxels.size(), 20u);
            EXPECT_EQ(voxels[0], "VTC n.1 Voxel n.1");
            EXPECT_EQ(voxels[4], "4");
            EXPECT_EQ(voxels[10], "VTC n.1 Voxel n.2");
        }
        // One block per voxel: a heading, then four estimates of 3 lines when one VTC is linked,
        // so 13 lines per voxel and 26 in total.
        EXPECT_EQ(s.lines("AvgTrials_Results.txt").size(), 2u * (1 + 4 * 3));
    }
}

TEST(RunDialogs, MaskModeAsksForTheMaskAfterTheVtcsAndTakesAnyNonZeroByte)
{
    Scenario s;
    // Voxel (1,0,0) alone gets a response. The second masked voxel stays flat, which lets the test
    // tell a unit without a good fit from a voxel outside the mask.
    Vtc v = makeVtc("a.vtc", 2, 2, 1, 40, {10000, 40000});
    addResponse(v, 1, 0, 0, 5, kShape);
    addResponse(v, 1, 0, 0, 20, kShape);
    s.ws.vtcs.push_back(v);
    s.ws.maskFiles["roi.msk"] = {0, 7, 1, 0};  // cells (1,0,0) byte 7 and (0,1,0) byte 1
    startDialogs(s.script, 3, {"a.vtc"});
    s.script.openFile("roi.msk", text(DialogKey::Mask));
    rawPassDialogs(s.script, false);
    s.script.saveFile("out.vrx", text(DialogKey::MapsOut));
    EXPECT_TRUE(s.run());
    s.expectScriptDone();
    EXPECT_TRUE(s.logged("Velmora Map>  Number of masked voxels in the VTC: 2"));
    // Counted from 0, the dialogs so far are the mode, a.vtc and the cancelled VTC choice, so the
    // mask dialog has index 3.
    EXPECT_EQ(s.ws.dialogs[3].filter, "*.msk");
    ASSERT_EQ(s.ws.maps.size(), 4u);
    // The mask bytes and the map share one voxel order with x running fastest: index 1 is (1,0,0)
    // and index 2 is (0,1,0). A bad fit is stored as -1, whereas voxels outside the mask keep 0.
    const auto& onset = s.map(0).values;
    EXPECT_FLOAT_EQ(onset[1], 2.1f);  // unit 1: the responsive voxel
    EXPECT_EQ(onset[2], -1.0f);       // unit 2: a flat voxel, bad fit
    EXPECT_EQ(onset[0], 0.0f);
    EXPECT_EQ(onset[3], 0.0f);
    // Every masked voxel is a unit of its own here, so one flat voxel out of two gives 50 %.
    EXPECT_TRUE(s.logged("Velmora Map>>>  Bad fits (average-trial) : 50 %"));
    EXPECT_EQ(s.files(), (std::vector<std::string>{"AvgTrials_Results.txt"}));
}

// Two VTCs, one region V1 = voxel 0; GLM of two studies whose first beta
// map is 2. Study 1 holds betas 0 2 4 4 2 0, study 2 holds 0 3 6 6 3 0.
struct GlmCase {
    const char* why;
    int predictors;
    // Decides how the predictors are split. With 1, each study has its own betas, (predictors -
    // studies) / studies of them; with 0 the studies share one set of predictors - studies betas.
    int separation;
    std::vector<std::string> secondPassRows;  // V1_VTC2_bet.dat data rows
    const char* secondAmplitude;
};

TEST(RunGlm, AcceptedGlmAsksOnlyTheDataPointsAndFitsTheBetas)
{
    const std::vector<float> study1 = {0, 2, 4, 4, 2, 0};
    const std::vector<float> study2 = {0, 3, 6, 6, 3, 0};
    // Two leading rows come before the beta values, so row 2 is the first beta. The second column
    // is 0 throughout.
    const std::vector<std::string> rows1 = {"0 0", "0 0", "0 0", "2 0", "4 0", "4 0", "2 0", "0 0"};
    const std::vector<std::string> rows2 = {"0 0", "0 0", "0 0", "3 0", "6 0", "6 0", "3 0", "0 0"};
    const GlmCase cases[] = {
        {"separation 1: (14 - 2) / 2 = 6 betas, pass 2 reads maps 8 to 13", 14, 1, rows2, "6"},
        {"separation 0: 8 - 2 = 6 betas, both passes read maps 2 to 7", 8, 0, rows1, "4"},
    };
    for (const GlmCase& c : cases) {
        SCOPED_TRACE(c.why);
        Scenario s;
        s.ws.vtcs.push_back(responsiveVtc("a.vtc"));
        s.ws.vtcs.push_back(responsiveVtc("b.vtc"));
        s.ws.vois.vois.push_back(cellVoi("V1", {{0, 0, 0}}));
        Glm g;
        g.predictors = c.predictors;
        g.studies = 2;
        g.separation = c.separation;
        // Map data is stored map after map with two voxels each, so map m of voxel x is at m * 2 +
        // x. The size covers maps 0 to 13, enough for both cases even though the second one names
        // 8 predictors.
        g.maps.assign(14 * 2, 0.0f);
        // Only voxel 0 gets betas because V1 covers no other voxel. Both studies are filled in
        // both cases, so reading the wrong study at separation 0 would show up as an amplitude of
        // 6.
        for (int b = 0; b < 6; b++) {
            g.maps[size_t(2 + b) * 2] = study1[size_t(b)];
            g.maps[size_t(8 + b) * 2] = study2[size_t(b)];
        }
        s.ws.glm = g;
        startDialogs(s.script, 1, {"a.vtc", "b.vtc"});
        s.script.yesNo(true, text(DialogKey::UseGlm));
        // The two data point dialogs must offer the whole beta range: 1 and 6 as proposals, with 1
        // to 6 as limits. A wrong beta count would already fail here, before anything is fitted.
        s.script.step({DialogKind::Integer, Answer{1, std::string()}, text(DialogKey::FirstBeta), 1.0, 1.0, 6.0});
        s.script.step({DialogKind::Integer, Answer{6, std::string()}, text(DialogKey::LastBeta), 6.0, 1.0, 6.0});
        s.script.yesNo(true, text(DialogKey::ReturnToBaseline));
        s.script.saveFile(std::nullopt, text(DialogKey::MapsOut));
        EXPECT_TRUE(s.run());
        s.expectScriptDone();
        // The window is not asked for but follows from the betas: (6 - 1) x 2000 msec = 10000
        // msec. The onset of 0.1 s is that of beta sample 0, as the rise starts right after the
        // first beta.
        for (const char* line :
             {"Velmora Map> GLM fits available ...",
              "Velmora Map> GLM fits available. Using deconvolution beta values...",
              "Velmora Map> Condition n.1 : Stim", "Velmora Map> Time window length : 10000.000 msec",
              "VOI n.: 1 V1 (Deconvolution beta plots)", "\t\tOnset delay [sec]: 0.100000", "\t\tWidth [sec]: 8.100000",
              "\t\tTime-to-peak [sec]: 6.100000"})
            EXPECT_TRUE(s.logged(line)) << line;
        EXPECT_EQ(s.curveRows("V1_VTC1_bet.dat"), rows1);
        // The fit rows equal the data rows because these betas follow the fitted shape exactly and
        // start at 0, so no offset is left to take away.
        EXPECT_EQ(s.curveRows("V1_VTC1_bet_fit.dat"), rows1);
        EXPECT_EQ(s.curveRows("V1_VTC2_bet.dat"), c.secondPassRows);
        EXPECT_EQ(s.lines("V1_VTC1_bet.dat")[8], "TimeCourseColorB: 255");
        EXPECT_EQ(s.lines("V1_VTC1_bet_fit.dat")[7], "TimeCourseColorG: 0");
        const std::vector<std::string> table = s.lines("AvgTrials_Results.txt");
        ASSERT_EQ(table.size(), 17u);
        EXPECT_EQ(table[14], "4");
        EXPECT_EQ(table[15], c.secondAmplitude);
        // The GLM source writes its curves under "_bet" names; a "_sig" file would mean that the
        // raw time courses had been used for the region.
        EXPECT_FALSE(s.exists("V1_VTC1_sig.dat"));
    }
}

TEST(RunGlm, DataPointsChooseTheFittedBetas)
{
    // Betas 2 to 5 of 0 0 2 4 4 2 0: the fit sees 0 2 4 4 (4 samples, the
    // single placement 0 1 2 3: onset sample 0, 0.1 s).
    // Betas 2 to 4 are 3 samples: too short to fit, a bad fit.
    struct Case {
        int first, last;
        const char* onset;
        const char* badFits;
    };
    for (const Case c :
         {Case{2, 5, "\t\tOnset delay [sec]: 0.100000", "Velmora Map>>>  Bad fits (average-trial) : 0 %"},
          Case{2, 4, "\t\tOnset delay [sec]: -1.000000", "Velmora Map>>>  Bad fits (average-trial) : 100 %"}}) {
        SCOPED_TRACE(c.last);
        Scenario s;
        s.ws.vtcs.push_back(responsiveVtc("a.vtc"));
        s.ws.vois.vois.push_back(cellVoi("V1", {{0, 0, 0}}));
        Glm g;
        g.predictors = 8;
        g.studies = 1;
        g.separation = 0;
        // Seven betas (8 predictors - 1 study) start at map 2, so maps 0 to 8 are needed, with two
        // voxels each.
        g.maps.assign(9 * 2, 0.0f);
        const std::vector<float> betas = {0, 0, 2, 4, 4, 2, 0};
        for (int b = 0; b < 7; b++)
            g.maps[size_t(2 + b) * 2] = betas[size_t(b)];
        s.ws.glm = g;
        startDialogs(s.script, 1, {"a.vtc"});
        // The answers are taken in dialog order: use the GLM, first and last data point, return to
        // baseline, and a cancelled save. The data points count from 1, so 2 is the second beta.
        s.script.yesNo(true).integer(c.first).integer(c.last).yesNo(true).saveFile(std::nullopt);
        EXPECT_TRUE(s.run());
        s.expectScriptDone();
        EXPECT_TRUE(s.logged(c.onset));
        EXPECT_TRUE(s.logged(c.badFits));
        // All 7 betas are written, zero outside the analysed ones.
        EXPECT_EQ(s.curveRows("V1_VTC1_bet.dat").size(), 2u + 7u);
        // Row 2 is the first beta, which lies before the first data point in both cases. It keeps
        // its row so that row positions still match beta numbers.
        EXPECT_EQ(s.curveRows("V1_VTC1_bet.dat")[2], "0 0");
    }
}

TEST(RunGlm, ABetaResponseWhoseFitIsNotANumberIsWrittenWithOffsetZero)
{
    // Betas 4 2 0 0: the first is the maximum, the fit is not a number; the
    // beta response is still written, with offset 0.
    Scenario s;
    s.ws.vtcs.push_back(responsiveVtc("a.vtc"));
    s.ws.vois.vois.push_back(cellVoi("V1", {{0, 0, 0}}));
    Glm g;
    g.predictors = 5;
    g.studies = 1;
    g.separation = 0;
    g.maps.assign(6 * 2, 0.0f);
    // Maps 2 and 3 at voxel 0 are the first two betas; the other two keep the 0 from the
    // assignment above.
    g.maps[2 * 2] = 4;
    g.maps[3 * 2] = 2;
    s.ws.glm = g;
    startDialogs(s.script, 1, {"a.vtc"});
    s.script.yesNo(true).integer(1).integer(4).yesNo(true).saveFile(std::nullopt);
    EXPECT_TRUE(s.run());
    s.expectScriptDone();
    EXPECT_TRUE(s.logged("Velmora Map>>>  Bad fits (average-trial) : 100 %"));
    EXPECT_EQ(s.curveRows("V1_VTC1_bet.dat"), (std::vector<std::string>{"0 0", "0 0", "4 0", "2 0", "0 0", "0 0"}));
    // The fit file keeps the invalid result visible, while the data file must not take its offset
    // from it: subtracting a value that is not a number would turn every data row into one too.
    EXPECT_NE(s.curveRows("V1_VTC1_bet_fit.dat")[2].find("nan"), std::string::npos);
}

TEST(RunGlm, FallbacksToRawTimeCourses)
{
    struct Case {
        const char* why;
        bool glm;
        int studies, separation, predictors;
        // ask tells whether the run puts the GLM question at all, which it does even for a GLM it
        // goes on to reject; answer is the reply and has no effect when ask is false.
        bool ask, answer;
        std::vector<std::string> lines;
    };
    // The last three cases accept the GLM and fail one check each: 3 studies against 1 linked VTC,
    // a separation of 2, and 1 predictor - 1 study = 0 betas.
    const Case cases[] = {
        {"no GLM", false, 1, 0, 8, false, false, {"Velmora Map> GLM fits not available ..."}},
        {"declined", true, 1, 0, 8, true, false, {"Velmora Map> GLM fits available ..."}},
        {"3 studies for 1 VTC",
         true,
         3,
         0,
         8,
         true,
         true,
         {"Velmora Map> GLM fits available ...", "Velmora Map> GLM fits available. Using deconvolution beta values...",
          "Velmora Map> GLM format not valid. Different number of studies expected."}},
        {"separate subjects",
         true,
         1,
         2,
         8,
         true,
         true,
         {"Velmora Map> GLM fits available ...", "Velmora Map> GLM fits available. Using deconvolution beta values...",
          "Velmora Map> GLM format not valid. Separate subject option not allowed."}},
        {"no beta per study",
         true,
         1,
         0,
         1,
         true,
         true,
         {"Velmora Map> GLM fits available ...", "Velmora Map> GLM fits available. Using deconvolution beta values...",
          "Velmora Map> GLM format not valid. No deconvolution betas found."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Scenario s;
        s.ws.vtcs.push_back(responsiveVtc("a.vtc"));
        s.ws.vois.vois.push_back(cellVoi("V1", {{0, 0, 0}}));
        if (c.glm)
            s.ws.glm = Glm{c.predictors, c.studies, c.separation, std::vector<float>(20, 0.0f)};
        startDialogs(s.script, 1, {"a.vtc"});
        if (c.ask)
            s.script.yesNo(c.answer, text(DialogKey::UseGlm));
        // Scripted for every case: after a rejected GLM the run must go back to asking for
        // condition, factor and window as if none had been there, and not end.
        rawPassDialogs(s.script, false);  // all the usual dialogs
        s.script.saveFile(std::nullopt);
        EXPECT_TRUE(s.run());
        s.expectScriptDone();
        for (const std::string& line : c.lines)
            EXPECT_TRUE(s.logged(line)) << line;
        // The message about using the betas comes before the format checks, so rejected GLMs log
        // it as well. It must be missing where the answer was no or the question was never put.
        EXPECT_FALSE(s.logged("Velmora Map> GLM fits available. Using deconvolution beta values...") && !c.answer);
        EXPECT_TRUE(s.exists("V1_VTC1_sig.dat"));
        EXPECT_TRUE(s.logged("VOI n.: 1 V1 (Average trial signal)"));
    }
}

}  // namespace

// With the GLM, the voxels of a single VOI still get the voxel trial file:
// their trial averages, the same as a raw run's at factor 1 over the GLM's
// window ((7 - 1) betas x TR 2 s = 12 s).
TEST(RunGlm, OneVoiVoxelTrialsFileHoldsTheRawRunsTrialAverages)
{
    // Both runs get the same data from here, so the GLM is the one difference between them. The
    // added coordinate puts the second voxel into the same VOI, which keeps the VOI count at one.
    auto makeStudy = [](Scenario& s) {
        s.ws.vtcs.push_back(responsiveVtc("a.vtc"));
        s.ws.vois.vois.push_back(cellVoi("V1", {{0, 0, 0}}));
        s.ws.vois.vois[0].add(3, 0, 0);
    };
    Scenario raw;
    makeStudy(raw);
    startDialogs(raw.script, 2, {"a.vtc"});
    // 12000 msec at factor 1 gives 12000 / 2000 + 1 = 7 samples, as many as the GLM has betas.
    // With another length the two files could not match line by line.
    rawPassDialogs(raw.script, false, 1, 1, 12000);
    raw.script.saveFile(std::nullopt, text(DialogKey::MapsOut));
    EXPECT_TRUE(raw.run());
    raw.expectScriptDone();

    Scenario glm;
    makeStudy(glm);
    Glm g;
    g.predictors = 8;
    g.studies = 1;
    g.separation = 0;
    g.maps.assign(9 * 2, 0.0f);
    // These betas differ from the trial averages on purpose. The averages are 0 0 2 4 4 4 2, so
    // sample 5 is 4 there and 2 here, and a file filled with betas would fail the comparison at
    // the end.
    const std::vector<float> betas = {0, 0, 2, 4, 4, 2, 0};
    for (int b = 0; b < 7; b++)
        for (int v = 0; v < 2; v++)
            g.maps[size_t(2 + b) * 2 + size_t(v)] = betas[size_t(b)];
    glm.ws.glm = g;
    startDialogs(glm.script, 2, {"a.vtc"});
    glm.script.yesNo(true).integer(1).integer(7).yesNo(true).saveFile(std::nullopt);
    EXPECT_TRUE(glm.run());
    glm.expectScriptDone();
    EXPECT_TRUE(glm.logged("Velmora Map> Time window length : 12000.000 msec"));

    const std::vector<std::string> averages = raw.lines("AllVoxelTrials_VTC1.txt");
    ASSERT_EQ(averages.size(), 2u * (1 + 7));
    EXPECT_EQ(averages[5], "4");
    EXPECT_EQ(glm.lines("AllVoxelTrials_VTC1.txt"), averages);
}
