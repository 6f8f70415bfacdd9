// The report's input taken from the stand-in host's record of a run.
#include "host/report/run_report.h"
#include "report_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

using velmora::report::ReportInput;
using velmora::report::reportInputFromWorkspace;

namespace {

// Two linked runs on a 2 x 2 x 1 grid with three volumes, two regions, four maps.
velmora::host::Workspace makeWorkspace()
{
    velmora::host::Workspace ws;
    float level = 0.0f;
    for (const char* path : {"unused.vtc", "run-1.vtc", "run-2.vtc"}) {
        velmora::host::Vtc v;
        v.path = path;
        v.volumes = 3;
        v.tr = 2000;
        v.xEnd = 2;
        v.yEnd = 2;
        v.zEnd = 1;
        v.timeCourses.resize(4 * 3);
        for (size_t i = 0; i < v.timeCourses.size(); ++i)
            v.timeCourses[i] = level + float(100 * (i / 3) + i % 3);  // voxel k: 100k, 100k+1, 100k+2
        ws.vtcs.push_back(v);
        level += 1000.0f;
    }
    // After the run the host's multi-VTC list is empty and the last VTC linked.
    ws.linkedVtc = 2;
    ws.vois.vois.resize(2);
    ws.vois.vois[0].name = "V1";
    ws.vois.vois[1].name = "V5";
    const char* names[4] = {"Onset (secs)", "Duration (secs)", "Time-to-peak (secs)", "Amplitude (psc)"};
    for (const char* n : names) {
        velmora::host::Map m;
        m.name = n;
        m.values = {0.0f, 2.1f, -1.0f, 2.1f};
        m.rangeMin = 2.1f;
        m.rangeMax = 2.1f;
        ws.maps.push_back(m);
    }
    // The multi-VTC list as the run built it: the runs it linked, in order.
    ws.analysedVtcs = {"run-1.vtc", "run-2.vtc"};
    return ws;
}

}  // namespace

TEST(RunReport, InputFromTheWorkspaceAndTheAnswers)
{
    const velmora::host::Workspace ws = makeWorkspace();
    const struct {
        nlohmann::json answers;
        double step;
        int firstBeta;
        bool singleTrial, glm;
        const char* why;
    } cases[] = {
        {{{"mode", 1}, {"factor", 4}, {"interpolate", "yes"}, {"single-trial", "yes"}},
         0.5,
         0,
         true,
         false,
         "factor 4 kept: TR / 4"},
        {{{"mode", 1}, {"factor", 4}, {"interpolate", "no"}, {"single-trial", "no"}},
         2.0,
         0,
         false,
         false,
         "interpolation declined: factor 1"},
        {{{"mode", 1}, {"use-glm", "yes"}, {"first-beta", 3}, {"factor", 4}},
         2.0,
         2,
         false,
         true,
         "GLM: TR, first data point 3 is beta 2"},
        {nlohmann::json::object(), 2.0, 0, false, false, "no answers: the dialogs' defaults"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const ReportInput in = reportInputFromWorkspace(ws, c.answers, "out");
        EXPECT_EQ(in.outDir, "out");
        EXPECT_DOUBLE_EQ(in.stepSeconds, c.step);
        EXPECT_EQ(in.firstBeta, c.firstBeta);
        EXPECT_EQ(in.singleTrial, c.singleTrial);
        EXPECT_EQ(in.glm, c.glm);
        EXPECT_EQ(in.answers, c.answers);
        EXPECT_EQ(in.vtcCount, 2);
        EXPECT_EQ(in.regionNames, (std::vector<std::string>{"V1", "V5"}));
    }

    const ReportInput in = reportInputFromWorkspace(ws, {{"mode", 1}, {"factor", 1}, {"single-trial", "yes"}}, "out");
    EXPECT_EQ(in.dimX, 2);
    EXPECT_EQ(in.dimY, 2);
    EXPECT_EQ(in.dimZ, 1);
    // Mean over the volumes of the first linked run, per voxel.
    EXPECT_EQ(in.background, (std::vector<float>{1001.0f, 1101.0f, 1201.0f, 1301.0f}));
    EXPECT_EQ(in.backgroundLabel, "mean BOLD of run-1.vtc");
    ASSERT_EQ(in.maps.size(), 4u);
    EXPECT_EQ(in.maps[3].name, "Amplitude (psc)");
    EXPECT_EQ(in.maps[3].units, "% signal change");
    EXPECT_EQ(in.maps[0].units, "s");
    EXPECT_EQ(in.maps[1].values, (std::vector<float>{0.0f, 2.1f, -1.0f, 2.1f}));

    // Voxel modes have no region names.
    EXPECT_TRUE(reportInputFromWorkspace(ws, {{"mode", 3}}, "out").regionNames.empty());
}

TEST(RunReport, WritesThePageAndTellsWhatItCouldNotShow)
{
    velmora::report::testing::TempDir dir;
    const velmora::host::Workspace ws = makeWorkspace();
    std::ostringstream messages;
    // The run's files are absent here: each missing file is a warning, the page is still written.
    ReportInput in = reportInputFromWorkspace(ws, {{"mode", 1}}, dir.path.string());
    in.settings = {{"bold", {"run-1.nii.gz"}}};
    ASSERT_TRUE(velmora::report::writeRunReport(in, messages));
    EXPECT_TRUE(std::filesystem::exists(dir.path / "report.html"));
    const std::string text = messages.str();
    EXPECT_NE(text.find("velmora: warning: report: response curve not shown: cannot open"), std::string::npos) << text;
    EXPECT_NE(text.find("velmora: report written: " + (dir.path / "report.html").string()), std::string::npos);

    std::ostringstream refused;
    EXPECT_FALSE(
        velmora::report::writeRunReport(reportInputFromWorkspace(ws, {}, (dir.path / "absent").string()), refused));
    EXPECT_NE(refused.str().find("velmora: report not written: report: output directory"), std::string::npos)
        << refused.str();
}
