// What `velmora run` tells the user besides the plug-in's log: the TR in
// use, how a run that ended early is reported, which files it may replace
// when the maps are saved, and the report of the run.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"
#include "host/common/files.h"
#include "host/inputs/study.h"
#include "host/outputs/map_writer.h"
#include "host/report/report_parts.h"
#include "host/report/run_report.h"
#include "host/session/run_session.h"
#include "study_fixture.h"

namespace {

using namespace velmora::clitest;

// The TR and its source are shown and recorded with the maps.
TEST(RunOutcome, TrIsShownAndRecorded)
{
    SmallStudy study;
    const Completed r = runVelmora(study.runArgs());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string sidecar = study.files.bold[0].substr(0, study.files.bold[0].size() - 7) + ".json";
    EXPECT_NE(r.err.find("velmora: " + study.files.bold[0] + ": TR 1000 ms (from " + sidecar + ")"), std::string::npos)
        << r.err;
    const nlohmann::json maps = nlohmann::json::parse(readFile(study.out() + "/latency.json"));
    EXPECT_EQ(maps["Settings"]["inputs"]["repetition-time-ms"], 1000);
}

// A condition missing from the second run: the plug-in stops on that pass
// and returns 0, so the command ends with status 1 and says why.
TEST(RunOutcome, EarlyEndIsStatusOneWithAClosingLine)
{
    SmallStudy study;
    const std::string events = study.dir / "other_events.tsv";
    writeFile(events, readFile(study.files.events[0]) + "30\t1\tother\n");
    std::vector<std::string> args = study.runArgs();
    args[6] = events;
    args.push_back("--condition");
    args.push_back("other");
    const Completed r = runVelmora(args);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string log = readFile(study.out() + "/velmora.log");
    EXPECT_NE(log.find("You need at least 1 trial x condition"), std::string::npos) << log;
    EXPECT_NE(r.err.find("velmora: the run ended early (see its log in " + study.out() +
                         "/velmora.log); no maps were saved\n"),
              std::string::npos)
        << r.err;
}

// trial_type values that are numbers: --condition 1 is the type named 1,
// not the first type in order of appearance; the summary names it.
TEST(RunOutcome, NumericTrialTypesAreChosenByName)
{
    SmallStudy study;
    std::vector<std::string> args = study.runArgs();
    for (int run = 0; run < 2; run++) {
        std::string text = readFile(study.files.events[size_t(run)]);
        const size_t header = text.find('\n') + 1;
        for (size_t at = text.find("flash"); at != std::string::npos; at = text.find("flash", at))
            text.replace(at, 5, "1");
        // Types 4 and 3 come first: 1 is the third in order of appearance.
        text.insert(header, "0.5\t1\t4\n1.5\t1\t3\n");
        const std::string events = study.dir / ("numeric" + std::to_string(run) + "_events.tsv");
        writeFile(events, text);
        args[size_t(6 + 2 * run)] = events;
    }
    args.push_back("-v");  // the dialogs' echoes
    args.push_back("--condition");
    args.push_back("1");
    const Completed r = runVelmora(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Enter protocol condition: [1..3, default 1] -> 3 (1) (--condition)"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("velmora: condition analysed: trial_type '1' (condition 3 of 3 in order of first "
                         "appearance)\n"),
              std::string::npos)
        << r.err;
    const nlohmann::json answers = nlohmann::json::parse(readFile(study.out() + "/latency_answers.json"));
    EXPECT_EQ(answers["condition"], "1");
    // A number that names no trial_type still picks by position.
    args.back() = "2";
    const Completed second = runVelmora(args);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("velmora: condition analysed: trial_type '3' (condition 2 of 3"), std::string::npos)
        << second.err;
}

// Maps saved into a BIDS dataset's root must not replace its own
// dataset_description.json; one written by velmora is renewed.
TEST(RunOutcome, ForeignDatasetDescriptionIsKept)
{
    TempDir dir;
    velmora::image::Grid grid;
    grid.nx = grid.ny = grid.nz = 2;
    velmora::host::Map map;
    map.name = "Onset (secs)";
    map.values.assign(8, 1.5f);
    const std::string raw = "{\"Name\": \"my study\", \"BIDSVersion\": \"1.8.0\", \"DatasetType\": \"raw\"}\n";
    writeFile(dir / "dataset_description.json", raw);
    const velmora::cli::SavedMapFiles kept = velmora::cli::saveMaps(dir / "maps.nii.gz", {map}, grid, {});
    EXPECT_TRUE(kept.datasetDescriptionKept);
    EXPECT_EQ(readFile(dir / "dataset_description.json"), raw);
    EXPECT_TRUE(exists(dir / "maps_desc-onset_map.nii.gz"));

    ASSERT_TRUE(velmora::cli::makeDirectories(dir / "derived"));
    EXPECT_FALSE(velmora::cli::saveMaps(dir / "derived/maps.nii.gz", {map}, grid, {}).datasetDescriptionKept);
    const velmora::cli::SavedMapFiles again = velmora::cli::saveMaps(dir / "derived/maps.nii.gz", {map}, grid, {});
    EXPECT_FALSE(again.datasetDescriptionKept);
    EXPECT_EQ(nlohmann::json::parse(readFile(dir / "derived/dataset_description.json"))["DatasetType"], "derivative");
}

// Region names that the plug-in rewrites in its file names ("V1:left" gives
// V1_left_VTC1_sig.dat): the report finds their curves and trial tables.
TEST(RunOutcome, ReportFindsTheFilesOfRegionsWithRewrittenNames)
{
    SmallStudy study;
    const std::string names = study.dir / "names.tsv";
    writeFile(names, "index\tname\n1\tV1:left\n2\tMT..a\\b\n");
    std::vector<std::string> args = study.runArgs();
    args[12] = names;  // the --roi-names value
    args.push_back("--report");
    const Completed r = runVelmora(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning: report"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("velmora: report written: " + study.out() + "/report.html"), std::string::npos) << r.err;
    const std::string html = readFile(study.out() + "/report.html");
    EXPECT_EQ(html.find("class=\"missing\""), std::string::npos);

    const struct {
        const char* region;
        const char* filePart;
    } cases[] = {{"V1:left", "V1_left"}, {"MT..a\\b", "MT__a_b"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        const std::string file = std::string(c.filePart) + "_VTC1_sig.dat";
        EXPECT_TRUE(exists(study.out() + "/" + file));
        for (const char* vtc : {"1", "2"})
            EXPECT_NE(html.find("<figure class=\"curve\" data-region=\"" + std::string(c.region) + "\" data-vtc=\"" +
                                vtc + "\">"),
                      std::string::npos)
                << "VTC " << vtc;
        EXPECT_NE(html.find("<figcaption>" + file + ", "), std::string::npos);
    }
}

// The report's background is the first run's mean BOLD also where the
// runs' paths are longer than the plug-in's log line naming each run
// ("Velmora Map> Accessing VTC n. 1: PATH", cut at 300 bytes) can hold.
TEST(RunOutcome, ReportBackgroundIsTheFirstRunsWhateverTheLengthOfItsPath)
{
    SmallStudy study;
    const std::filesystem::path deep = study.dir / (std::string(100, 'a') + "/" + std::string(100, 'b'));
    std::filesystem::create_directories(deep);
    std::vector<std::string> args = study.runArgs();
    for (size_t r = 0; r < 2; r++) {
        const std::string head = (deep / ("run-" + std::to_string(r + 1) + "_")).string();
        const std::string path = head + std::string(280 - head.size() - 12, 'c') + "_bold.nii.gz";
        ASSERT_EQ(path.size(), 280u);
        std::filesystem::copy_file(study.files.bold[r], path);
        args[2 + 2 * r] = path;
    }
    args.push_back("--report");
    const Completed c = runVelmora(args);
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string html = readFile(study.out() + "/report.html");
    EXPECT_NE(html.find("Access mode 1 · 2 runs"), std::string::npos);
    EXPECT_NE(html.find("over the mean BOLD of " + args[2] + ";"), std::string::npos);
}

// The run record holds what the report shows of the run beyond its maps:
// per region the single-trial summary of the log (with single-trial
// analysis) and the regions' curve files and trial tables, as read from the
// output folder.
TEST(RunOutcome, TheRecordHoldsTheReportsFactsOfTheRun)
{
    SmallStudy study;
    velmora::cli::StudyInputs inputs;
    inputs.bold = study.files.bold;
    inputs.events = study.files.events;
    inputs.rois = study.files.rois;
    inputs.roiNames = study.files.roiNames;
    for (const char* singleTrial : {"yes", "no"}) {
        SCOPED_TRACE(singleTrial);
        velmora::cli::Study loaded = velmora::cli::loadStudy(inputs);
        velmora::cli::AnswerSet answers;
        answers.setFromFlag(velmora::cli::AnswerKey::SingleTrial, singleTrial, "--single-trial");
        velmora::cli::SessionOptions options;
        options.pluginPath = VELMORA_PLUGIN_PATH;
        options.outDir = study.dir / (std::string("out-") + singleTrial);
        const velmora::cli::RunRecord record = velmora::cli::runSession(loaded, answers, options);
        ASSERT_EQ(record.exitStatus, 0);
        const bool withTrials = std::string(singleTrial) == "yes";

        const velmora::report::ReportInput in = record.reportInput(options.outDir);
        ASSERT_EQ(in.regionNames.size(), 2u);
        EXPECT_EQ(in.vtcCount, 2);
        EXPECT_EQ(in.singleTrialSummaries.size(), withTrials ? 2u : 0u);
        for (const velmora::report::SingleTrialSummary& s : in.singleTrialSummaries)
            EXPECT_TRUE(s.hasHalfWidth);

        ASSERT_TRUE(in.regionFiles.has_value());
        ASSERT_EQ(in.regionFiles->size(), 2u);
        for (const std::vector<velmora::report::RegionRunFiles>& runs : *in.regionFiles) {
            ASSERT_EQ(runs.size(), 2u);
            for (const velmora::report::RegionRunFiles& f : runs) {
                EXPECT_TRUE(f.response.read) << f.response.error;
                EXPECT_TRUE(f.fit.read) << f.fit.error;
                EXPECT_EQ(f.trials.read, withTrials) << f.trials.name << ": " << f.trials.error;
                for (const std::string& name : {f.response.name, f.fit.name})
                    EXPECT_TRUE(exists(options.outDir + "/" + name)) << name;
            }
        }
        // The page from what the record holds is the page read from the folder.
        velmora::report::ReportInput fromFolder = in;
        fromFolder.regionFiles.reset();
        std::string error;
        ASSERT_TRUE(velmora::report::writeReport(in, error)) << error;
        const std::string held = readFile(options.outDir + "/report.html");
        ASSERT_TRUE(velmora::report::writeReport(fromFolder, error)) << error;
        EXPECT_EQ(held, readFile(options.outDir + "/report.html"));
        // Read once: with the curve files gone from the folder, the record
        // still holds them for the next page.
        for (const std::vector<velmora::report::RegionRunFiles>& runs : *in.regionFiles)
            for (const velmora::report::RegionRunFiles& f : runs)
                std::filesystem::remove(options.outDir + "/" + f.response.name);
        for (const std::vector<velmora::report::RegionRunFiles>& runs : record.regionFiles())
            for (const velmora::report::RegionRunFiles& f : runs)
                EXPECT_TRUE(f.response.read) << f.response.name;
    }
}

// With --anat the report's montages lie over the anatomy, sampled at the
// BOLD voxel centres. Here it has voxels half the BOLD size (BOLD voxel
// (i, j, k) meets anatomy voxel (2i, 2j, 2k)) and covers the BOLD columns
// x = 0..2 only: 100 at x = 0, 1 and 200 at x = 2, no background beyond.
TEST(RunOutcome, ReportMapsLieOverTheAnatomy)
{
    SmallStudy study;
    velmora::image::Grid grid = velmora::cli::simulationGrid(study.design);  // 6 x 6 x 2
    grid.nx = 6, grid.ny = 12, grid.nz = 4;
    grid.voxelSize = {grid.voxelSize[0] / 2, grid.voxelSize[1] / 2, grid.voxelSize[2] / 2};
    for (int d = 0; d < 3; d++)
        grid.sform[size_t(5 * d)] /= 2;
    std::vector<float> anat(size_t(grid.voxelCount()));
    for (size_t v = 0; v < anat.size(); v++)
        anat[v] = v % 6 < 3 ? 100.0f : 200.0f;
    const std::string anatPath = study.dir / "anat.nii.gz";
    ASSERT_TRUE(velmora::cli::writeNiftiFloat(anatPath, grid, 1, anat));

    // The command passes it on to the report.
    std::vector<std::string> args = study.runArgs();
    args.insert(args.end(), {"--anat", anatPath, "--report"});
    const Completed r = runVelmora(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readFile(study.out() + "/report.html").find("over the anatomy " + anatPath + ";"), std::string::npos);

    // The background on the BOLD grid and the montage's pixels.
    velmora::cli::StudyInputs inputs;
    inputs.bold = study.files.bold;
    inputs.events = study.files.events;
    inputs.anat = anatPath;
    velmora::cli::Study loaded = velmora::cli::loadStudy(inputs);
    velmora::host::Workspace ws;
    velmora::cli::fillWorkspace(loaded, ws);
    const velmora::report::ReportInput in = velmora::report::reportInputFromWorkspace(ws, {}, study.out());
    ASSERT_EQ(in.background.size(), 72u);
    EXPECT_EQ(in.backgroundLabel, "anatomy " + anatPath);
    const velmora::report::MontageImage img =
        velmora::report::renderMontage(std::vector<float>(72, 0.0f), in.background, 6, 6, 2, 0.0, 1.0);
    ASSERT_EQ(img.scale, 16);
    const struct {
        int x, y, z;
        float background;
        std::array<int, 4> rgba;
    } cases[] = {
        {0, 0, 0, 100.0f, {0, 0, 0, 255}}, {1, 5, 1, 100.0f, {0, 0, 0, 255}}, {2, 3, 0, 200.0f, {255, 255, 255, 255}},
        {3, 0, 0, NAN, {0, 0, 0, 0}},      {5, 5, 1, NAN, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " " + std::to_string(c.y) + " " + std::to_string(c.z));
        const float b = in.background[size_t(c.x + 6 * (c.y + 6 * c.z))];
        if (std::isnan(c.background))
            EXPECT_TRUE(std::isnan(b));
        else
            EXPECT_EQ(b, c.background);
        // Slice z is tile z; y grows upward in a tile.
        const int px = c.z * (6 * 16 + 2) + c.x * 16 + 8, py = (5 - c.y) * 16 + 8;
        const uint8_t* p = &img.rgba[(size_t(py) * size_t(img.width) + size_t(px)) * 4];
        EXPECT_EQ((std::array<int, 4>{{p[0], p[1], p[2], p[3]}}), c.rgba);
    }
}

}  // namespace
