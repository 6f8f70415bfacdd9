// What `velmora run` tells the user besides the plug-in's log: the TR in
// use, how a run that ended early is reported, which files it may replace
// when the maps are saved, and the report of the run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"
#include "host/cli/map_writer.h"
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
    EXPECT_NE(r.err.find("velmora: " + study.files.bold[0] + ": TR 1000 ms (from " + sidecar + ")"),
              std::string::npos)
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
    EXPECT_NE(r.out.find("You need at least 1 trial x condition"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("velmora: the run ended early (see its log above); no maps were saved\n"),
              std::string::npos)
        << r.err;
}

// Maps saved into a BIDS dataset's root must not replace its own
// dataset_description.json; one written by velmora is renewed.
TEST(RunOutcome, ForeignDatasetDescriptionIsKept)
{
    TempDir dir;
    velmora::cli::NiftiGrid grid;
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

}  // namespace
