// velmora bids with preprocessed derivatives as fMRIPrep writes them: the
// confounds table of each run found by BIDS rules and regressed by
// --confounds-strategy, and series at two resolutions told apart by
// --space S:res-R, never chosen silently.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"
#include "host/simulation/simulate_dataset.h"

namespace {

using namespace velmora::cli;
using namespace velmora::clitest;
namespace fs = std::filesystem;

// Each test builds its own study, because the tests delete, rename and copy files in the dataset
// and would otherwise disturb one another. The raw dataset and the derivatives lie in ds inside
// dir, and the outputs of the runs go beside it.
struct DerivativesStudy {
    TempDir dir;
    SimulatedDataset data;

    // Simulates two participants, so that a test can spoil one and still run the other.
    DerivativesStudy()
    {
        DatasetDesign design = datasetSimulation(2);
        design.study.driftPercent = 5;
        data = writeDatasetSimulation(design, dir / "ds");
    }
    // Gives the arguments the tests share: voxel mode on the derivatives, without single trials.
    // `out` is a folder name inside dir, so a test that runs velmora several times passes a new
    // name for each run.
    Args args(const std::string& out, const std::string& space, const Args& more = {}) const
    {
        return argsWith({"bids", data.raw, dir / out, "participant", "--derivatives", data.derivatives, "--space",
                         space, "--mode", "3", "--single-trial", "no"},
                        more);
    }
    /// Every file of the raw dataset and the derivatives whose name holds
    /// `from` renamed with `to` in its place.
    void renameAll(const std::string& from, const std::string& to) const
    {
        for (const std::string& root : {data.raw, data.derivatives}) {
            // The paths are gathered before the first rename, because the standard leaves open
            // whether a directory iterator sees entries that change while it walks.
            std::vector<fs::path> files;
            for (const auto& entry : fs::recursive_directory_iterator(root))
                if (entry.is_regular_file() && entry.path().filename().string().find(from) != std::string::npos)
                    files.push_back(entry.path());
            for (const fs::path& f : files) {
                std::string name = f.filename().string();
                // Only the first occurrence in the file name is replaced, and folders keep their
                // names. With from "_run-1_" and to "_run-1_echo-1_",
                // sub-01_task-flash_run-1_bold.nii.gz becomes
                // sub-01_task-flash_run-1_echo-1_bold.nii.gz.
                name.replace(name.find(from), from.size(), to);
                fs::rename(f, f.parent_path() / name);
            }
        }
    }
    /// Every derivative series, mask and sidecar of the space renamed with
    /// res-1, and a copy of each with res-2.
    void twoResolutions() const
    {
        for (const auto& entry : fs::recursive_directory_iterator(data.derivatives)) {
            const std::string name = entry.path().filename().string();
            const size_t at = name.find("_space-SimTemplate_");
            // Files without a space entity, such as the confounds tables, keep their names: they
            // have no resolution.
            if (!entry.is_regular_file() || at == std::string::npos)
                continue;
            // "_space-SimTemplate" is 18 characters long, so head ends after it and tail starts
            // with the underscore that follows. "_space-SimTemplate_desc-brain_mask.nii.gz" thus
            // gets "_res-2" between "SimTemplate" and "_desc".
            const std::string head = name.substr(0, at + 18), tail = name.substr(at + 18);
            const fs::path folder = entry.path().parent_path();
            // The copy comes first, since the rename takes the source path away.
            fs::copy_file(entry.path(), folder / (head + "_res-2" + tail));
            fs::rename(entry.path(), folder / (head + "_res-1" + tail));
        }
    }
};

// The columns are checked through the preparation line in each participant's log. The steps after
// the loop depend on the table removed there, so their order matters.
TEST(BidsPreparation, TheConfoundsOfEachRunAreFoundAndTheLogNamesTheColumns)
{
    DerivativesStudy study;
    struct Case {
        const char* name;
        Args flags;
        std::string logged;  ///< a part of the preparation line of sub-01's log
    };
    // The counts follow from the strategies: six motion columns plus white_matter and csf make 8,
    // while motion24 with the csf column makes 25. The last case also shows that the filter flags
    // still work when confounds are off.
    const std::vector<Case> cases = {
        {"default strategy", {}, "8 confounds (trans_x, trans_y, trans_z, rot_x, rot_y, rot_z, white_matter, csf)"},
        {"motion24 and a pattern", {"--confounds-strategy", "motion24,csf"}, "25 confounds (trans_x, trans_y"},
        {"none, and the filter's own flags",
         {"--confounds-strategy", "none", "--high-pass", "90", "--detrend", "2"},
         "high-pass 90 s (5 cosines), detrending order 2, no confounds"},
    };
    // Numbers the output folders out0, out1 and out2, so no case finds the results of the one
    // before.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = "out" + std::to_string(n++);
        const Completed r = runVelmora(study.args(out, "SimTemplate", argsWith(c.flags, {"--n-jobs", "2"})));
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* sub : {"sub-01", "sub-02"}) {
            const std::string log = readFile(study.dir / (out + "/logs/" + sub + ".log"));
            EXPECT_NE(log.find("velmora: series prepared: "), std::string::npos) << log;
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
    // Asked for, a missing table is bad input naming the run, before anything is written.
    fs::remove(study.data.derivatives + "/sub-02/func/sub-02_task-flash_run-2_desc-confounds_timeseries.tsv");
    // The strategy is given explicitly here, which turns the table missing for one run of sub-02
    // into an error of the whole call, with status 2.
    const Completed missing = runVelmora(study.args("missing", "SimTemplate", {"--confounds-strategy", "motion6"}));
    EXPECT_EQ(missing.status, 2) << missing.err;
    EXPECT_NE(missing.err.find("--confounds-strategy: run sub-02_task-flash_run-2 has no confounds table"),
              std::string::npos)
        << missing.err;
    // The output folder itself must not exist, so the check has to come before velmora creates it.
    EXPECT_FALSE(exists(study.dir / "missing"));
    // By default such a participant is only filtered, with a line.
    const Completed byDefault = runVelmora(study.args("default", "SimTemplate", {"--participant-label", "02"}));
    // The same missing table without --confounds-strategy: the run succeeds and the gap is only
    // reported. Participant 02 is chosen because its run 2 is the one that lost the table.
    ASSERT_EQ(byDefault.status, 0) << byDefault.err;
    EXPECT_NE(byDefault.err.find("sub-02: run sub-02_task-flash_run-2 has no confounds table in the derivatives"),
              std::string::npos)
        << byDefault.err;
    // The raw series take the same filter flags.
    const Completed raw =
        runVelmora({"bids", study.data.raw, study.dir / "raw", "participant", "--mode", "3", "--mask", "auto",
                    "--single-trial", "no", "--participant-label", "01", "--high-pass", "90", "--detrend", "none"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    const std::string log = readFile(study.dir / "raw/logs/sub-01.log");
    // "none" for --detrend is logged as "no detrending", and raw input reports no confounds
    // although no strategy was given.
    EXPECT_NE(log.find("velmora: series prepared: high-pass 90 s (5 cosines), no detrending, no confounds"),
              std::string::npos)
        << log;
}

TEST(BidsPreparation, TwoResolutionsAreBadInputUnlessTheSpaceNamesOne)
{
    DerivativesStudy study;
    study.twoResolutions();
    const Completed both = runVelmora(study.args("both", "SimTemplate"));
    EXPECT_EQ(both.status, 2) << both.err;
    const std::vector<std::string> problems = problemLines(both.err);
    // Both participants and their runs are ambiguous, yet a single problem line is expected. It
    // has to name both candidates and the flag that settles the choice.
    ASSERT_EQ(problems.size(), 1u) << both.err;
    EXPECT_NE(problems[0].find("_space-SimTemplate_res-1_desc-preproc_bold.nii.gz"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("_space-SimTemplate_res-2_desc-preproc_bold.nii.gz"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("choose one with --space SimTemplate:res-R"), std::string::npos) << problems[0];
    EXPECT_FALSE(exists(study.dir / "both"));

    // The resolution may be joined to the space with a colon or, as in the file names, with an
    // underscore. Both must select the same series.
    for (const std::string space : {"SimTemplate:res-2", "SimTemplate_res-2"}) {
        SCOPED_TRACE(space);
        const std::string out = space.find(':') != std::string::npos ? "colon" : "underscore";
        const Completed r = runVelmora(study.args(out, space));
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* sub : {"01", "02"}) {
            const nlohmann::json status =
                nlohmann::json::parse(readFile(study.dir / (out + "/logs/sub-" + std::string(sub) + "_status.json")));
            // The whole status is searched as text, so a res-1 file under whatever key would be
            // noticed.
            const std::string text = status.dump();
            EXPECT_EQ(text.find("res-1"), std::string::npos) << text;
            EXPECT_NE(text.find("_space-SimTemplate_res-2_desc-preproc_bold.nii.gz"), std::string::npos) << text;
            // The chosen resolution stays in the output name, in the res-2 form even when the flag
            // was written with a colon.
            EXPECT_TRUE(exists(study.dir / (out + "/sub-" + sub + "/func/sub-" + sub +
                                            "_task-flash_space-SimTemplate_res-2_desc-onset_map.nii.gz")));
        }
    }
    // A density is refused as a flag value with its own message, instead of ending as a space that
    // has no files.
    const Completed density = runVelmora(study.args("den", "SimTemplate:den-10k"));
    EXPECT_EQ(density.status, 2);
    EXPECT_NE(density.err.find("--space: 'SimTemplate:den-10k': surface densities (den-) are not supported yet"),
              std::string::npos)
        << density.err;
}

TEST(BidsPreparation, TwoDescsAreBadInputUnlessTheFilterFileNamesOne)
{
    DerivativesStudy study;
    for (const auto& entry : fs::recursive_directory_iterator(study.data.derivatives)) {
        const std::string name = entry.path().filename().string();
        // Only the series match, not masks or JSON sidecars. The copies carry desc-denoised and so
        // do not match the pattern, which means a copy met later in the walk is not copied again.
        const size_t at = name.find("_desc-preproc_bold.nii.gz");
        if (at != std::string::npos)
            fs::copy_file(entry.path(),
                          entry.path().parent_path() / (name.substr(0, at) + "_desc-denoised_bold.nii.gz"));
    }
    const Completed both = runVelmora(study.args("both", "SimTemplate"));
    EXPECT_EQ(both.status, 2) << both.err;
    const std::vector<std::string> problems = problemLines(both.err);
    // One line is enough for the whole dataset: it gives the first ambiguous run, both file names
    // and a filter that would settle it.
    ASSERT_EQ(problems.size(), 1u) << both.err;
    for (const char* part : {"2 candidate bold files for sub-01 run 1", "_run-1_space-SimTemplate_desc-denoised_bold",
                             "_run-1_space-SimTemplate_desc-preproc_bold",
                             "choose one by its desc in --bids-filter-file, e.g. {\"bold\": {\"desc\": \"preproc\"}}"})
        EXPECT_NE(problems[0].find(part), std::string::npos) << part << " in " << problems[0];
    EXPECT_FALSE(exists(study.dir / "both"));

    // The filter's desc (and space) choose among the derivatives' series,
    // the raw runs are chosen as before.
    for (const std::string desc : {"preproc", "denoised"}) {
        SCOPED_TRACE(desc);
        // The file is written anew for each desc. For "preproc" it reads {"bold": {"desc":
        // "preproc", "space": "SimTemplate", "run": 2}}, where run narrows the input to one run.
        writeFile(study.dir / "filter.json",
                  R"({"bold": {"desc": ")" + desc + R"(", "space": "SimTemplate", "run": 2}})");
        const Completed r = runVelmora(study.args(
            desc, "SimTemplate", {"--bids-filter-file", study.dir / "filter.json", "--participant-label", "01"}));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string status = readFile(study.dir / (desc + "/logs/sub-01_status.json"));
        EXPECT_NE(status.find("sub-01_task-flash_run-2_space-SimTemplate_desc-" + desc + "_bold.nii.gz"),
                  std::string::npos)
            << status;
        // No trace of run 1 may remain, which shows that the run entity of the filter took effect
        // along with the desc.
        EXPECT_EQ(status.find("_run-1_"), std::string::npos) << status;
    }
}

TEST(BidsPreparation, OutputNamesKeepTheEntitiesTheRunsShare)
{
    DerivativesStudy study;
    // The raw files and the derivatives are renamed alike, so that each raw run can still be
    // matched to its series and confounds table.
    study.renameAll("_task-flash_", "_task-flash_acq-fast_");
    for (const char* run : {"_run-1_", "_run-2_"})
        study.renameAll(run, std::string(run) + "echo-1_");
    const Completed r = runVelmora(study.args("out", "SimTemplate", {"--participant-label", "01"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = readFile(study.dir / "out/logs/sub-01.log");
    // The confounds tables were renamed too, so finding the 8 columns proves that the lookup copes
    // with the added acq and echo entities.
    EXPECT_NE(log.find("8 confounds (trans_x"), std::string::npos) << log;
    // Both runs have acq-fast and echo-1, which therefore stay in the name. They differ in run,
    // which is dropped.
    EXPECT_TRUE(exists(study.dir /
                       "out/sub-01/func/sub-01_task-flash_acq-fast_echo-1_space-SimTemplate_desc-onset_map.nii.gz"));
}

}  // namespace
