// The host keeps only the time courses a run can read (the regions' and the
// mask's voxels): every output is the same as when it holds every voxel, and
// the host functions serve the held voxels and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>

#include "api/host_api.h"
#include "cli_test_support.h"
#include "host/analysis/voxel_results.h"
#include "host/common/input_error.h"
#include "host/inputs/study.h"
#include "host/report/run_report.h"
#include "host/session/run_session.h"
#include "host/standin/workspace.h"
#include "study_fixture.h"

namespace {

using namespace velmora::clitest;
using namespace velmora::cli;
namespace image = velmora::image;

/// Every file below `dir` with its bytes, the folder's own name removed.
std::map<std::string, std::string> filesBelow(const std::string& dir)
{
    std::map<std::string, std::string> out;
    for (const std::string& f : listFiles(dir)) {
        std::string text = readFile(dir + "/" + f);
        for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at))
            text.replace(at, dir.size(), "OUT");
        out[f] = text;
    }
    return out;
}

/// The same floats, bit for bit.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

struct Outcome {
    std::map<std::string, std::string> files;
    std::vector<std::string> log;
    std::vector<std::vector<float>> maps;
    std::vector<float> background;
    std::vector<float> voxelMeans;  ///< the host statistics' average-trial estimates (voxel modes)
    int64_t heldRows = 0;
};

Outcome runHolding(const SmallStudy& study, const std::string& mask, int mode, bool everyVoxel, const std::string& out)
{
    StudyInputs inputs;
    inputs.bold = study.files.bold;
    inputs.events = study.files.events;
    if (mode == 3) {
        inputs.mask = mask;
    } else {
        inputs.rois = study.files.rois;
        inputs.roiNames = study.files.roiNames;
    }
    inputs.holdEveryVoxel = everyVoxel;
    Study loaded = loadStudy(inputs);
    Outcome o;
    o.heldRows = loaded.runs.at(0).series.rowCount();
    AnswerSet answers;
    answers.setFromFlag(AnswerKey::Mode, std::to_string(mode), "--mode");
    answers.setFromFlag(AnswerKey::SingleTrial, "yes", "--single-trial");
    answers.setFromFlag(AnswerKey::Factor, "2", "--factor");
    SessionOptions options;
    options.pluginPath = VELMORA_PLUGIN_PATH;
    options.preparation.highPass = "none";  // the series as read
    options.preparation.detrend = "none";
    options.outDir = out;
    RunRecord session = runSession(loaded, answers, options);
    EXPECT_EQ(session.exitStatus, 0);
    const velmora::host::Workspace& ws = *session.workspace;
    o.files = filesBelow(out);
    o.log = ws.log;
    for (const velmora::host::Map& m : ws.maps)
        o.maps.push_back(m.values);
    o.background = velmora::report::reportInputFromWorkspace(ws, session.answers, out).background;
    if (everyVoxel) {
        // The mean image worked out as the series was read is the mean of
        // the held rows (in double, volume by volume).
        const velmora::host::Vtc& first = ws.vtcs.at(0);
        EXPECT_EQ(first.rowType, velmora::host::RowType::Float);
        const size_t volumes = size_t(first.volumes);
        EXPECT_EQ(o.background.size() * volumes, first.timeCourses.size());
        for (size_t v = 0; v < o.background.size() && (v + 1) * volumes <= first.timeCourses.size(); v++) {
            double sum = 0.0;
            for (size_t t = 0; t < volumes; t++)
                sum += first.timeCourses[v * volumes + t];
            EXPECT_EQ(o.background[v], float(sum / double(volumes))) << v;
        }
    }
    if (mode != 1) {
        std::string why;
        const auto results = velmora::analysis::analyseVoxelRun(ws, std::nullopt, 2, false, why);
        EXPECT_TRUE(results.has_value()) << why;
        if (results)
            o.voxelMeans = results->estimates.average;
    }
    return o;
}

TEST(HeldSeries, RunsGiveTheSameOutputsWhetherEveryVoxelOrOnlyTheReadOnesAreHeld)
{
    SmallStudy study;
    // A mask of every third voxel (24 of 72).
    const image::Image rois = readNifti(study.files.rois);
    std::vector<float> third(rois.values.size(), 0.0f);
    for (size_t v = 0; v < third.size(); v += 3)
        third[v] = 1.0f;
    const std::string mask = study.dir / "third.nii.gz";
    ASSERT_TRUE(writeNiftiFloat(mask, rois.grid, 1, third));
    int64_t labelled = 0;
    for (float v : rois.values)
        labelled += v != 0.0f;

    struct Case {
        const char* name;
        int mode;
        int64_t heldRows;
    };
    const Case cases[] = {{"regions", 1, labelled}, {"voxels in the regions", 2, labelled}, {"mask", 3, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "out-" + std::to_string(c.mode);
        const Outcome some = runHolding(study, mask, c.mode, false, study.dir / (name + "-some"));
        const Outcome every = runHolding(study, mask, c.mode, true, study.dir / (name + "-every"));
        EXPECT_EQ(some.heldRows, c.heldRows);
        EXPECT_EQ(every.heldRows, int64_t(rois.values.size()));
        EXPECT_GT(some.files.size(), 3u);
        EXPECT_TRUE(some.files == every.files);
        EXPECT_EQ(some.log, every.log);
        ASSERT_EQ(some.maps.size(), every.maps.size());
        for (size_t m = 0; m < some.maps.size(); m++)
            EXPECT_TRUE(sameBits(some.maps[m], every.maps[m])) << "map " << m;
        EXPECT_EQ(some.background.size(), rois.values.size());
        EXPECT_TRUE(sameBits(some.background, every.background));
        EXPECT_EQ(some.voxelMeans.empty(), c.mode == 1);
        EXPECT_TRUE(sameBits(some.voxelMeans, every.voxelMeans));
    }
}

// The host functions on a series of which only some voxels are held, as
// int16 rows with a scaling: a held voxel's values as the read gives them,
// zeros and 0 for a voxel not held, nothing for a voxel outside the grid;
// no whole-grid array is handed out.
TEST(HeldSeries, HostFunctionsServeHeldVoxelsOnly)
{
    velmora::host::Workspace ws;
    velmora::host::Vtc vtc;
    vtc.path = "a.vtc";
    vtc.xEnd = 3;
    vtc.yEnd = 2;
    vtc.zEnd = 1;
    vtc.volumes = 4;
    vtc.rowType = velmora::host::RowType::Int16;
    vtc.scaling = {true, 0.3, -2.5};
    vtc.rowOfVoxel = {-1, 0, -1, -1, 1, -1};  // voxels 1 and 4 held
    const int16_t stored[8] = {10, -20, 30, 32767, -32768, 5, 6, 7};
    vtc.storedRows.resize(sizeof stored);
    std::memcpy(vtc.storedRows.data(), stored, sizeof stored);
    ws.vtcs.push_back(vtc);
    velmora::host::setCurrentWorkspace(&ws);
    ASSERT_EQ(zrAddVTCRefForMultiVTCAnalysis("a.vtc"), 1);
    ASSERT_EQ(zrLinkVTCToCurrentVMR("a.vtc", 0), 1);
    EXPECT_EQ(zrGetVTCFloatDataOfCurrentVMR(), nullptr);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int voxel;
        int status;
        int firstStored;  ///< index into stored, -1: zeros, -2: untouched
    };
    const Case cases[] = {{1, 1, 0}, {4, 1, 4}, {0, 0, -1}, {5, 0, -1}, {6, 0, -2}, {-1, 0, -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.voxel);
        float buffer[4] = {nan, nan, nan, nan};
        EXPECT_EQ(zrGetVoxelTimeCourseOfVTC(0, c.voxel, buffer), c.status);
        for (int t = 0; t < 4; t++) {
            if (c.firstStored >= 0)
                EXPECT_EQ(buffer[t], float(double(float(stored[c.firstStored + t])) * 0.3 + -2.5));
            else if (c.firstStored == -1)
                EXPECT_EQ(buffer[t], 0.0f);
            else
                EXPECT_TRUE(std::isnan(buffer[t]));
        }
    }

    // Every voxel held as float: the array is handed out.
    ws.vtcs[0].allocate();
    ws.vtcs[0].timeCourses[5] = 42.0f;
    ASSERT_EQ(zrLinkVTCToCurrentVMR("a.vtc", 0), 1);
    ASSERT_EQ(zrGetVTCFloatDataOfCurrentVMR(), ws.vtcs[0].timeCourses.data());
    float buffer[4] = {};
    EXPECT_EQ(zrGetVoxelTimeCourseOfVTC(0, 1, buffer), 1);
    EXPECT_EQ(buffer[1], 42.0f);
    velmora::host::setCurrentWorkspace(nullptr);

    // The record keeps every call in order, repeats in a row as one entry.
    const std::string_view add = "zrAddVTCRefForMultiVTCAnalysis", link = "zrLinkVTCToCurrentVMR",
                           data = "zrGetVTCFloatDataOfCurrentVMR", fetch = "zrGetVoxelTimeCourseOfVTC";
    EXPECT_EQ(ws.calls, (std::vector<std::string_view>{add, link, data, fetch, fetch, fetch, fetch, fetch, fetch, link,
                                                       data, fetch}));
    EXPECT_EQ(ws.calls.size(), 12u);
    EXPECT_EQ(ws.calls[3], fetch);
    EXPECT_EQ(ws.calls[9], link);
    EXPECT_EQ(ws.callCount(std::string(fetch)), 7);
    EXPECT_EQ(ws.calls.back(), fetch);
}

}  // namespace

namespace {

// The runs are read in parallel; the error is the one a read of run after
// run gives: the first failing run's, its own read before its checks.
TEST(HeldSeries, ParallelReadsReportTheFirstFailingRunInRunOrder)
{
    SmallStudy study;
    const std::string dir = study.dir / "bad";
    std::filesystem::create_directories(dir);
    std::string cut[2], late[2];
    for (int r = 0; r < 2; r++) {
        const image::Image image = readNifti(study.files.bold[size_t(r)]);
        const std::string whole = dir + "/whole" + std::to_string(r) + ".nii";
        ASSERT_TRUE(writeNiftiFloat(whole, image.grid, image.nt, image.values, {image.pixdimT, image.timeUnits, ""}));
        const std::string bytes = readFile(whole);
        cut[r] = dir + "/cut" + std::to_string(r + 1) + "_bold.nii";
        writeFile(cut[r], bytes.substr(0, bytes.size() - 100));
        late[r] = dir + "/late" + std::to_string(r + 1) + "_events.tsv";
        writeFile(late[r], "onset\tduration\ttrial_type\n9999\t1\tflash\n");
    }
    struct Case {
        const char* name;
        std::vector<std::string> bold, events;
        std::string error;  ///< the start of the message
    };
    const std::vector<std::string>& bold = study.files.bold;
    const std::vector<std::string>& events = study.files.events;
    const Case cases[] = {
        {"second run truncated", {bold[0], cut[1]}, events, cut[1] + ": file truncated"},
        {"both truncated", {cut[0], cut[1]}, events, cut[0] + ": file truncated"},
        {"first run's onset late, second truncated", {bold[0], cut[1]}, {late[0], events[1]}, late[0] + ": line 2"},
        {"second run's onset late and truncated", {bold[0], cut[1]}, {events[0], late[1]}, cut[1] + ": file truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StudyInputs inputs;
        inputs.bold = c.bold;
        inputs.events = c.events;
        inputs.rois = study.files.rois;
        std::string error;
        try {
            loadStudy(inputs);
        } catch (const InputError& e) {
            error = e.what();
        }
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
}

}  // namespace
