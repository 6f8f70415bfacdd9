// `velmora bids` end to end on a simulated 3-participant dataset: the
// participant level on raw and derivatives input in access modes 1 and 3
// gives the maps of `velmora run` on the same files, bit for bit, and
// recovers each participant's planted latencies; --n-jobs 3 writes the same
// bytes as --n-jobs 1; the group level copies the participants' tables and
// takes a median that numpy agrees with; bad input ends with its status
// and one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"
#include "host/inputs/tsv.h"
#include "host/nifti/nifti_io.h"
#include "host/simulation/simulate_dataset.h"

namespace {

using namespace velmora::clitest;
using namespace velmora::cli;
namespace image = velmora::image;
namespace fs = std::filesystem;

// The desc names of the maps compared with `velmora run`. Both commands use these words in their
// file names, so one list serves both sides.
const char* const kMaps[] = {"onset", "duration", "timetopeak", "amplitude"};

/// The simulated dataset, written once for all tests.
class BidsDataset : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. root_ is set before the simulation is checked,
    // so the tear-down can delete it even when the simulation failed.
    static void SetUpTestSuite()
    {
        root_ = new TempDir();
        const Completed c = runVelmora({"simulate", "--participants", "3", "--out", *root_ / "sim"});
        ASSERT_EQ(c.status, 0) << c.err;
    }
    static void TearDownTestSuite()
    {
        delete root_;
        // Cleared so that no stale pointer is left if the suite is set up again in the same
        // process.
        root_ = nullptr;
    }
    // Usable only between set-up and tear-down, as it dereferences root_. The path helpers below
    // build on it. The tests share these files, so a test that needs to change the dataset works
    // on a copy.
    static std::string sim(const std::string& path) { return *root_ / ("sim/" + path); }
    static std::string bids() { return sim("bids"); }
    static std::string derivatives() { return sim("derivatives/preproc"); }
    static std::string atlas(const std::string& ext) { return sim("atlas/tpl-SimTemplate_atlas-planted_dseg" + ext); }
    // `sub` is the label without its prefix: rawBold("01", 2) ends in
    // sub-01/func/sub-01_task-flash_run-2_bold.nii.gz.
    static std::string rawBold(const std::string& sub, int run)
    {
        return bids() + "/sub-" + sub + "/func/sub-" + sub + "_task-flash_run-" + std::to_string(run) + "_bold.nii.gz";
    }
    static std::string events(const std::string& sub, int run)
    {
        return bids() + "/sub-" + sub + "/func/sub-" + sub + "_task-flash_run-" + std::to_string(run) + "_events.tsv";
    }
    // `what` is the part of the name between the space and the extension, for example
    // "desc-preproc_bold" for a series or "desc-brain_mask" for its mask.
    static std::string derivedFile(const std::string& sub, int run, const std::string& what)
    {
        return derivatives() + "/sub-" + sub + "/func/sub-" + sub + "_task-flash_run-" + std::to_string(run) +
               "_space-SimTemplate_" + what + ".nii.gz";
    }
    // The window has to equal the one in expectSameMapsAsRun, or the two commands would analyse
    // different spans and the maps could not be compared bit for bit.
    std::vector<std::string> atlasArgs() const
    {
        return {"--rois", atlas(".nii.gz"), "--roi-names", atlas(".tsv"), "--window", "14000"};
    }

    /// Each map of `velmora run` with `runArgs` equals the participant's map
    /// `stem`_desc-<map>_map.nii.gz, voxel for voxel, bit for bit.
    void expectSameMapsAsRun(const std::vector<std::string>& runArgs, const std::string& stem)
    {
        TempDir byHand;
        // --out and --window are set here, so callers pass just the inputs and the mode. The
        // output folder is a temporary one of its own, apart from the maps under test.
        std::vector<std::string> args = {"run", "--out", byHand / "out", "--window", "14000"};
        args.insert(args.end(), runArgs.begin(), runArgs.end());
        const Completed run = runVelmora(args);
        // A failed assertion leaves this helper only; the calling test goes on with its next
        // check.
        ASSERT_EQ(run.status, 0) << run.err;
        for (const char* map : kMaps) {
            SCOPED_TRACE(map);
            const image::Image mine = readNifti(stem + "_desc-" + map + "_map.nii.gz");
            const image::Image theirs = readNifti(byHand / ("out/latency_desc-" + std::string(map) + "_map.nii.gz"));
            // The sizes must agree before the memory is compared, since memcmp reads as many bytes
            // as `mine` holds from both buffers.
            ASSERT_EQ(mine.values.size(), theirs.values.size());
            // Compares bytes and not numbers: NaNs with the same bits count as equal, and 0 and -0
            // count as different, which a comparison of floats would judge the other way round.
            EXPECT_EQ(0, std::memcmp(mine.values.data(), theirs.values.data(), mine.values.size() * sizeof(float)));
        }
    }

    /// The onset, time-to-peak and amplitude maps of participant p hold its
    /// planted values at each region's first voxel, within a sample (1 s)
    /// and 10 %.
    void expectPlantedRecovered(const std::string& stem, int p)
    {
        // The planted values are computed again from the design and not read from a file. The 3
        // has to match --participants in SetUpTestSuite, and p counts from 1, so participant 1 is
        // sub-01.
        const StudyDesign design = participantDesign(datasetSimulation(3), p);
        const image::Image onset = readNifti(stem + "_desc-onset_map.nii.gz");
        const image::Image peak = readNifti(stem + "_desc-timetopeak_map.nii.gz");
        const image::Image amplitude = readNifti(stem + "_desc-amplitude_map.nii.gz");
        for (const PlantedResponse& r : design.responses) {
            SCOPED_TRACE(r.name + " of participant " + std::to_string(p));
            // x runs fastest, then y, then z. On a 14x14x8 grid the voxel (2, 3, 1) has the index
            // 2 + 14 * (3 + 14 * 1) = 240.
            const size_t v = size_t(r.x0 + design.nx * (r.y0 + design.ny * r.z0));
            const PlantedMeasures m = plantedMeasures(r, 1.0);
            EXPECT_NEAR(onset.values[v], m.onsetS, 1.0);
            EXPECT_NEAR(peak.values[v], m.timeToPeakS, 1.0);
            // The tolerance is relative: a planted amplitude of 2 % may be missed by 0.2, whereas
            // the two times above have a fixed limit of one second.
            EXPECT_NEAR(amplitude.values[v], m.amplitudePsc, 0.1 * m.amplitudePsc);
        }
    }

    static TempDir* root_;
};

TempDir* BidsDataset::root_ = nullptr;

// The common start of a participant's output names. stemOf("o", "01") gives
// o/sub-01/func/sub-01_task-flash, and with a space "_space-SimTemplate" follows. Raw input leaves
// the space empty because its outputs carry no such entity.
std::string stemOf(const std::string& out, const std::string& sub, const std::string& space = "")
{
    return out + "/sub-" + sub + "/func/sub-" + sub + "_task-flash" + (space.empty() ? "" : "_space-" + space);
}

TEST_F(BidsDataset, RawAtlasRunsEqualVelmoraRunAndNJobsGivesTheSameBytes)
{
    TempDir out;
    // The order matters: the output folder at index 2 and the job count at index 5 are replaced
    // further down for the second run. The atlas flags are appended behind them, which keeps these
    // positions.
    std::vector<std::string> args = {"bids", bids(), out / "one", "participant", "--n-jobs", "1"};
    const std::vector<std::string> atlasFlags = atlasArgs();
    args.insert(args.end(), atlasFlags.begin(), atlasFlags.end());
    const Completed one = runVelmora(args);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.err.find("velmora: sub-02: started"), std::string::npos) << one.err;
    EXPECT_NE(one.err.find("velmora: sub-02: done in "), std::string::npos) << one.err;
    EXPECT_NE(one.err.find("velmora: participants: 3 done, 0 skipped, 0 failed"), std::string::npos) << one.err;

    const nlohmann::json description = nlohmann::json::parse(readFile(out / "one/dataset_description.json"));
    EXPECT_EQ(description["DatasetType"], "derivative");
    EXPECT_EQ(description["GeneratedBy"][0]["Name"], "velmora");
    EXPECT_NE(description["GeneratedBy"][0]["CommandLine"].get<std::string>().find("participant"), std::string::npos);
    EXPECT_EQ(description["SourceDatasets"].size(), 1u);
    // The source as a BIDS URI whose link is a path relative to OUTPUT_DIR:
    // no path of this machine.
    EXPECT_EQ(description["SourceDatasets"][0]["URL"], "bids:raw:");
    const std::string link = description["DatasetLinks"]["raw"].get<std::string>();
    EXPECT_NE(link.front(), '/');
    // equivalent() asks whether both paths lead to the same directory, so the relative link may be
    // spelled in any way that resolves to the dataset.
    EXPECT_TRUE(std::filesystem::equivalent(out / "one" + "/" + link, bids()));
    EXPECT_EQ(description["SourceDatasets"].dump().find("file:"), std::string::npos);

    const std::vector<std::string> labels = {"01", "02", "03"};
    for (size_t i = 0; i < labels.size(); i++) {
        const std::string& sub = labels[i];
        SCOPED_TRACE("sub-" + sub);
        const std::string stem = stemOf(out / "one", sub);
        for (const char* map : kMaps) {
            EXPECT_TRUE(exists(stem + "_desc-" + map + "_map.nii.gz"));
            EXPECT_TRUE(exists(stem + "_desc-" + map + "_map.json"));
        }
        for (const char* file : {"_desc-latency_maps.nii.gz", "_desc-latency_maps.json", "_answers.json", "_log.txt",
                                 "_desc-regions_timing.tsv", "_desc-regions_timing.json",
                                 "_tables/AvgTrials_Results.txt"})
            EXPECT_TRUE(exists(stem + file)) << file;
        EXPECT_TRUE(exists(out / ("one/sub-" + sub + ".html")));
        // The description belongs at the root of the output, where it was read above, and must not
        // be repeated in a participant's folder.
        EXPECT_FALSE(exists(out / ("one/sub-" + sub + "/func/dataset_description.json")));
        const nlohmann::json status = nlohmann::json::parse(readFile(out / ("one/logs/sub-" + sub + "_status.json")));
        EXPECT_EQ(status["status"], "done");
        // The same two runs are passed by hand in run order, each with its events file. This
        // checks both the search for the files and the analysis, since a swapped or missing run
        // would change the inputs.
        expectSameMapsAsRun({"--bold", rawBold(sub, 1), "--bold", rawBold(sub, 2), "--events", events(sub, 1),
                             "--events", events(sub, 2), "--rois", atlas(".nii.gz"), "--roi-names", atlas(".tsv")},
                            stem);
        // The labels are in order, so index 0 is participant 1 of the simulated design.
        expectPlantedRecovered(stem, int(i) + 1);
    }

    // The same command with another folder and job count. The first output is kept for the
    // comparison.
    args[2] = out / "three";
    args[5] = "3";
    const Completed three = runVelmora(args);
    ASSERT_EQ(three.status, 0) << three.err;
    const auto a = bidsOutputBytes(out / "one"), b = bidsOutputBytes(out / "three");
    // Equal sizes together with the search of each name from a in b mean that both outputs hold
    // the same set of files, with none extra on either side.
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, bytes] : a) {
        const auto it = b.find(name);
        ASSERT_NE(it, b.end()) << name;
        // EXPECT_TRUE keeps the contents of the files out of the failure message, which EXPECT_EQ
        // would print.
        EXPECT_TRUE(bytes == it->second) << name << " differs between --n-jobs 1 and 3";
    }
}

TEST_F(BidsDataset, ViewerPagesBesideTheReportsAndGoneWithTheNextRunWithoutThem)
{
    TempDir out;
    std::vector<std::string> args = {"bids", bids(), out / "d", "participant", "--participant-label", "01", "--viewer"};
    const std::vector<std::string> atlasFlags = atlasArgs();
    args.insert(args.end(), atlasFlags.begin(), atlasFlags.end());
    const Completed run = runVelmora(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string page = out / "d/sub-01_viewer.html";
    EXPECT_NE(run.err.find("velmora: sub-01: viewer: " + page), std::string::npos) << run.err;
    const std::string html = readFile(page);
    // The page has to hold content for the first atlas region and refer to the participant's own
    // onset map, so an empty shell would not pass.
    EXPECT_NE(html.find("<template id=\"region-1\">"), std::string::npos);
    EXPECT_NE(html.find("sub-01_task-flash_desc-onset_map.nii.gz"), std::string::npos);
    // The page lies beside the report and not among the tables.
    EXPECT_FALSE(exists(stemOf(out / "d", "01") + "_tables/viewer.html"));
    // The link is a bare file name, so the output folder can be moved as a whole without breaking
    // it.
    EXPECT_NE(readFile(out / "d/sub-01.html").find("<a href=\"sub-01_viewer.html\">"), std::string::npos);

    // Only the flag is taken out, so the second run writes to the same folder with otherwise equal
    // arguments. The page left there by the first run must disappear, and the report must be
    // written without its link.
    args.erase(std::find(args.begin(), args.end(), "--viewer"));
    ASSERT_EQ(runVelmora(args).status, 0);
    EXPECT_FALSE(exists(page));
    EXPECT_EQ(readFile(out / "d/sub-01.html").find("viewer.html"), std::string::npos);
}

TEST_F(BidsDataset, VoxelModeWithDerivativeMasksAndWithTheAutomaticMask)
{
    TempDir out;
    // Derivatives: the preprocessed series and their brain masks.
    const Completed derived = runVelmora({"bids", bids(), out / "derived", "participant", "--derivatives",
                                          derivatives(), "--space", "SimTemplate", "--mode", "3", "--window", "14000",
                                          "--single-trial", "no", "--participant-label", "sub-01", "02"});
    // The labels were given as "sub-01" and "02", so success also shows that the prefix is
    // optional. Participant 03 was not asked for and must have no folder, which is checked after
    // the loop.
    ASSERT_EQ(derived.status, 0) << derived.err;
    // One mask serves as the reference for the participants below and for the automatic mask,
    // because the simulated brain has the same shape in each of them.
    const image::Image brain = readNifti(derivedFile("01", 1, "desc-brain_mask"));
    for (const std::string sub : {"01", "02"}) {
        SCOPED_TRACE("sub-" + sub);
        const std::string stem = stemOf(out / "derived", sub, "SimTemplate");
        EXPECT_TRUE(exists(stem + "_desc-brain_timing.tsv"));
        const image::Image mask = readNifti(stem + "_desc-brain_mask.nii.gz");
        EXPECT_EQ(mask.values, brain.values);
        // The raw events are paired with the derivative series, as the derivatives supply the
        // images and masks here. The hand-made call uses the mask of run 1.
        expectSameMapsAsRun({"--bold", derivedFile(sub, 1, "desc-preproc_bold"), "--bold",
                             derivedFile(sub, 2, "desc-preproc_bold"), "--events", events(sub, 1), "--events",
                             events(sub, 2), "--mask", derivedFile(sub, 1, "desc-brain_mask"), "--mode", "3",
                             "--single-trial", "no"},
                            stem);
        expectPlantedRecovered(stem, sub == "01" ? 1 : 2);
    }
    EXPECT_FALSE(exists(out / "derived/sub-03"));

    // Raw series, --mask auto: the mask is the simulated brain.
    const Completed automatic =
        runVelmora({"bids", bids(), out / "auto", "participant", "--mode", "3", "--mask", "auto", "--window", "14000",
                    "--single-trial", "no", "--participant_label", "03"});
    // This call spells the flag --participant_label, with an underscore, which has to work like
    // the hyphenated form.
    ASSERT_EQ(automatic.status, 0) << automatic.err;
    const std::string stem = stemOf(out / "auto", "03");
    const image::Image mask = readNifti(stem + "_desc-brain_mask.nii.gz");
    EXPECT_EQ(mask.values, brain.values) << "the automatic mask is not the simulated brain";
    // The mask just written is given to `velmora run` as a file, so both commands analyse the same
    // voxels and a difference could only come from the analysis.
    expectSameMapsAsRun({"--bold", rawBold("03", 1), "--bold", rawBold("03", 2), "--events", events("03", 1),
                         "--events", events("03", 2), "--mask", stem + "_desc-brain_mask.nii.gz", "--mode", "3",
                         "--single-trial", "no"},
                        stem);
    expectPlantedRecovered(stem, 3);
}

TEST_F(BidsDataset, GroupLevelCopiesTheTablesAndTakesTheMedianOfTheMaps)
{
    TempDir out;
    std::vector<std::string> args = {"bids", bids(), out / "res", "participant", "--n-jobs", "3"};
    const std::vector<std::string> atlasFlags = atlasArgs();
    args.insert(args.end(), atlasFlags.begin(), atlasFlags.end());
    // The group level reads what the participant level wrote, so this step has to succeed first
    // and into the same folder.
    ASSERT_EQ(runVelmora(args).status, 0);
    const Completed group = runVelmora({"bids", bids(), out / "res", "group"});
    ASSERT_EQ(group.status, 0) << group.err;

    const TsvTable summary = readTsv(out / "res/group/task-flash_desc-regions_summary.tsv");
    EXPECT_TRUE(exists(out / "res/group/task-flash_desc-regions_summary.json"));
    ASSERT_EQ(summary.rows.size(), 9u);  // 3 participants x 3 regions
    ASSERT_EQ(summary.columns.front(), "participant_id");
    for (const std::string sub : {"01", "02", "03"}) {
        const TsvTable own = readTsv(stemOf(out / "res", sub) + "_desc-regions_timing.tsv");
        size_t matched = 0;
        // The summary holds the rows of the participants one after another. The rows of this
        // participant are picked by the first column and compared in turn with its own table, so
        // their order has to be kept as well.
        for (const TsvRow& row : summary.rows) {
            if (row.fields[0] != "sub-" + sub)
                continue;
            // matched serves as index into the participant's own table and as the count of rows
            // found.
            const TsvRow& mine = own.rows[matched++];
            for (size_t c = 0; c < own.columns.size(); c++)
                EXPECT_EQ(row.fields[*summary.column(own.columns[c])], mine.fields[c]) << own.columns[c];
        }
        // Without this check, a participant with missing rows in the summary would pass unnoticed,
        // since the loop compares only the rows it finds.
        EXPECT_EQ(matched, own.rows.size());
    }

    // A participant on another grid is named and left out of the group maps.
    {
        // The outputs are copied before they are changed, because the Python check at the end
        // still reads the untouched ones.
        TempDir moved;
        fs::copy(out / "res", moved / "res", fs::copy_options::recursive);
        for (const std::string& map : listFiles(moved / "res/sub-03/func")) {
            // "_map.nii.gz" has 11 characters. The length is tested first, since size() - 11 would
            // wrap around for a shorter name. The combined file ends in "_maps.nii.gz" and is
            // therefore left as it is.
            if (map.size() < 11 || map.compare(map.size() - 11, 11, "_map.nii.gz") != 0)
                continue;
            image::Image image = readNifti(moved / ("res/sub-03/func/" + map));
            image.grid.sform[3] += 1.5;  // shifted by half a voxel
            // The offset is stored in both the sform and the qform of a NIfTI header, so both are
            // moved to keep them in agreement.
            image.grid.qoffsetX += 1.5;
            // Only the grid changes; the values go back to the same path as they were read.
            ASSERT_TRUE(writeNiftiFloat(image.path, image.grid, 1, image.values));
        }
        const Completed regrouped = runVelmora({"bids", bids(), moved / "res", "group"});
        // One unsuitable participant does not fail the group level: it is reported and the median
        // is taken over the others.
        ASSERT_EQ(regrouped.status, 0) << regrouped.err;
        EXPECT_NE(regrouped.err.find("left out of the group maps: sub-03 (grid 14x14x8 or its affine differs"),
                  std::string::npos)
            << regrouped.err;
        const image::Image count = readNifti(moved / "res/group/task-flash_desc-onsetcount_map.nii.gz");
        // With sub-03 left out, no voxel can count more than two participants, and at least one
        // voxel must reach both.
        EXPECT_EQ(*std::max_element(count.values.begin(), count.values.end()), 2.0f);
        const nlohmann::json sidecar =
            nlohmann::json::parse(readFile(moved / "res/group/task-flash_desc-onsetmedian_map.json"));
        EXPECT_EQ(sidecar["ParticipantsLeftOut"].size(), 1u);
    }
    // A folder without participant outputs is bad input.
    const Completed empty = runVelmora({"bids", bids(), out / "nothing-here", "group"});
    // The folder does not exist at all, and this has to be reported as bad input in a single line.
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(std::count(empty.err.begin(), empty.err.end(), '\n'), 1) << empty.err;

    const std::string python = pythonWithNibabel();
    // This check stands last because GTEST_SKIP leaves the test: without Python, the checks above
    // have still run.
    if (python.empty())
        GTEST_SKIP() << "no Python with nibabel and numpy: median not checked independently";
    std::string output;
    // Works out the median from the participants' onset maps independently. Values of -1 and 0
    // count as missing: 4, -1 and 6 give a count of 2 and a median of 5, and a voxel without a
    // valid value becomes 0. With atol=0 such zeros must match exactly. The last assertion
    // requires a voxel where all three participants are valid, so the median is also tested on
    // full data.
    const std::string script = "import nibabel as nib, numpy as np\n"
                               "maps = [np.asarray(nib.load('" +
                               out / "res" +
                               "/sub-%s/func/sub-%s_task-flash_desc-onset_map.nii.gz' % (s, s)).dataobj, "
                               "dtype=np.float32) for s in ('01', '02', '03')]\n"
                               "stack = np.stack(maps)\n"
                               "valid = (stack != -1) & (stack != 0)\n"
                               "count = valid.sum(axis=0)\n"
                               "med = np.where(count > 0, np.nanmedian(np.where(valid, stack, np.nan), axis=0), 0)\n"
                               "g = np.asarray(nib.load('" +
                               out / "res" +
                               "/group/task-flash_desc-onsetmedian_map.nii.gz').dataobj)\n"
                               "c = np.asarray(nib.load('" +
                               out / "res" +
                               "/group/task-flash_desc-onsetcount_map.nii.gz').dataobj)\n"
                               "assert (c == count).all(), 'count'\n"
                               "assert np.allclose(g, med, rtol=1e-6, atol=0), np.abs(g - med).max()\n"
                               "assert count.max() == 3\n"
                               "print('ok')\n";
    // A failed assertion in the script ends Python with a nonzero status, and the captured output
    // is shown.
    EXPECT_EQ(runPython(python, script, &output), 0) << output;
}

TEST_F(BidsDataset, TheRawDatasetPassesTheBidsValidator)
{
    // Without Node.js the test is skipped. If Node.js is there but the validator is not, the test
    // fails, so an incomplete installation does not pass quietly.
    if (runCommand("node", {"--version"}).status != 0)
        GTEST_SKIP() << "Node.js is not installed: the BIDS validator is not run";
    const std::string validator =
        std::string(VELMORA_SOURCE_DIR) + "/tools/bids-validator/node_modules/.bin/bids-validator";
    ASSERT_TRUE(exists(validator)) << validator << " is missing: run scripts/install-deps build test";
    const Completed c = runCommand(validator, {"--json", bids()});
    // With false as the last argument the parser returns a discarded value instead of throwing.
    // The next line then fails and shows what the validator printed.
    const nlohmann::json report = nlohmann::json::parse(c.out, nullptr, false);
    ASSERT_TRUE(report.is_object() && report.contains("issues")) << c.out << c.err;
    // Each error is reported as a failure of its own, so one run lists them together. Warnings are
    // only printed and do not fail the test.
    for (const nlohmann::json& e : report["issues"]["errors"])
        ADD_FAILURE() << "validator error " << e.value("key", "?") << ": " << e.value("reason", "");
    for (const nlohmann::json& w : report["issues"]["warnings"])
        std::cout << "bids-validator warning " << w.value("key", "?") << " (code " << w.value("code", 0) << ")\n";
    EXPECT_EQ(c.status, 0) << c.err;
}

/// A copy of the simulated dataset to spoil.
std::string copyDataset(const std::string& from, const std::string& to)
{
    // The whole tree is copied, so a case can spoil its copy while the shared dataset stays intact
    // for the other tests.
    fs::copy(from, to, fs::copy_options::recursive);
    return to;
}

TEST_F(BidsDataset, BadInputEndsWithItsStatusAndOneLine)
{
    // A case spoils a fresh copy of the dataset, adds its own flags, and states the exit status
    // and a part of the message.
    struct Case {
        // The name also steers the test: if it starts with "derivatives", the loop adds the
        // --derivatives flag.
        const char* name;
        // Receives the root of the copy. Cases that are wrong only in their flags leave the files
        // alone.
        std::function<void(const std::string& bids)> spoil;
        std::vector<std::string> extra;
        int status;
        const char* line;  ///< expected in standard error
    };
    // The statuses separate three outcomes: 2 for input refused before work starts, 1 when a
    // participant fails while others finish, and 0 when a run can be left out and the rest
    // analysed.
    const Case cases[] = {
        {"no dataset_description.json",
         [](const std::string& b) { fs::remove(b + "/dataset_description.json"); },
         {},
         2,
         "no dataset_description.json: not the root of a BIDS dataset"},
        {"unknown label",
         [](const std::string&) {},
         {"--participant-label", "sub-07"},
         2,
         "--participant-label: sub-07 is not in"},
        {"two tasks, no --task",
         [](const std::string& b) {
             // One extra series in one participant is enough to make the task of the whole dataset
             // ambiguous.
             fs::copy(b + "/sub-01/func/sub-01_task-flash_run-1_bold.nii.gz",
                      b + "/sub-01/func/sub-01_task-rest_bold.nii.gz");
         },
         {},
         2,
         "has 2 tasks (flash, rest): choose one with --task"},
        {"a run without events",
         [](const std::string& b) { fs::remove(b + "/sub-03/func/sub-03_task-flash_run-2_events.tsv"); },
         {},
         0,
         "sub-03: run sub-03_task-flash_run-2 left out: no events file"},
        {"runs that differ in TR",
         [](const std::string& b) {
             // The sidecar of run 2 now says 2 s while run 1 keeps 1 s, which leads to the message
             // about 2000 ms and 1000 ms checked below.
             writeFile(b + "/sub-02/func/sub-02_task-flash_run-2_bold.json", "{\"RepetitionTime\": 2}");
         },
         {},
         1,
         "sub-02 failed: "},
        {"derivatives without the space",
         [](const std::string&) {},
         {"--space", "MNI152NLin2009cAsym"},
         2,
         "no preprocessed BOLD series in space MNI152NLin2009cAsym"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string b = copyDataset(bids(), dir / "bids");
        c.spoil(b);
        std::vector<std::string> args = {"bids", b, dir / "out", "participant"};
        const std::vector<std::string> atlasFlags = atlasArgs();
        args.insert(args.end(), atlasFlags.begin(), atlasFlags.end());
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        if (std::string(c.name).rfind("derivatives", 0) == 0)
            args.insert(args.end(), {"--derivatives", derivatives()});
        // The flags of the case follow the common ones, so --space comes after the --derivatives
        // it refers to.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Completed r = runVelmora(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        if (c.status == 2) {
            // One newline means one line of output: no progress lines and no second message beside
            // the problem.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(exists(dir / "out/logs")) << "bad input must not start any participant";
        }
        if (c.status == 1) {
            // The failing participant is named with its reason; the others finish.
            EXPECT_NE(r.err.find("TR 2000 ms differs from the first run's 1000 ms"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("participants: 2 done, 0 skipped, 1 failed"), std::string::npos) << r.err;
            // sub-03 comes after the failing sub-02, so its map shows that the failure did not
            // stop the later participants.
            EXPECT_TRUE(exists(stemOf(dir / "out", "03") + "_desc-onset_map.nii.gz"));
        }
        if (c.status == 0) {
            // sub-03 is the participant that lost the events of run 2. Its map must still be
            // there, made from run 1 alone.
            EXPECT_TRUE(exists(stemOf(dir / "out", "03") + "_desc-onset_map.nii.gz"));
        }
    }
}

}  // namespace
