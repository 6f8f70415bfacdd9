// The last gaps of `velmora run` and `velmora simulate`: a path the
// plug-in cannot take is bad input before the run (never a success with
// the maps missing), a header that is wrong is named itself, a refusal is
// the only line printed, and a study is never written over another.
//
// Every refused case must exit 2 with one line naming the culprit and leave
// the study folder as it was; a case that goes on must give what the
// undisturbed run gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/cli/study_fixture.h"

namespace {

using namespace velmora::clitest;
namespace fs = std::filesystem;

/// Every file below `dir` with its bytes.
std::map<std::string, std::string> contents(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const std::string& f : listFiles(dir))
        if (fs::is_regular_file(dir + "/" + f))
            files[f] = readFile(dir + "/" + f);
    return files;
}

struct RunCase {
    const char* name;
    Args args;
    int status;
    std::vector<std::string> message;  // parts of the one problem line (status 2)
};

TEST(RunPromises, APathOrHeaderTheRunCannotTakeIsBadInputNamingIt)
{
    SmallStudy study;
    const Args good = study.runArgs();
    // A qform whose quaternion is no rotation (b = c = d = 0.8), used alone
    // (sform_code 0) and beside an sform, which is the transform in use then.
    const auto quaternion = [](short sformCode) {
        return [sformCode](std::string& bytes) {
            put<short>(bytes, 252, 1);  // qform_code
            put<short>(bytes, 254, sformCode);
            for (size_t offset : {256, 260, 264})
                put<float>(bytes, offset, 0.8f);
        };
    };
    const std::string badQform = patchedSeries(study, study.dir / "qform_bold.nii", quaternion(0));
    const std::string sformToo = patchedSeries(study, study.dir / "sform_bold.nii", quaternion(1));
    const Args oneRun = {"run",
                         "--events",
                         study.files.events[0],
                         "--rois",
                         study.files.rois,
                         "--roi-names",
                         study.files.roiNames,
                         "--tr",
                         "1000",
                         "--out",
                         study.out()};
    // Under PATH_MAX, over the 1023 characters of the plug-in's maps dialog.
    std::string longOut = study.out();
    while (longOut.size() < 1010)
        longOut += "/" + std::string(100, 'd');
    const std::string reference = study.dir / "reference";

    const RunCase cases[] = {
        {"out-longer-than-maps-dialog", argsReplaced(good, "--out", longOut), 2, {"--out: ", "maps dialog", "1023"}},
        {"maps-out-longer-than-dialog",
         argsWith(good, {"--maps-out", longOut + "/maps.nii.gz"}),
         2,
         {"--maps-out: ", "maps dialog"}},
        {"qform-not-a-rotation", argsWith(oneRun, {"--bold", badQform}), 2, {badQform, "quaternion is not a rotation"}},
        // nibabel reads such a file by its sform, and so does the run.
        {"qform-not-a-rotation-beside-sform", argsWith(oneRun, {"--bold", sformToo}), 0, {}},
        // The warning about --first-beta would come first: only the refusal is printed.
        {"warning-before-refusal",
         argsWith(good, {"--first-beta", "2", "--maps-out", study.files.bold[0]}),
         2,
         {"--maps-out: ", "an output never replaces an input"}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(study.out());
        fs::remove_all(reference);
        const auto before = contents(study.dir.path());
        const Completed r = runVelmora(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            for (const std::string& part : c.message)
                EXPECT_NE(r.err.find(part), std::string::npos) << "expected '" << part << "' in: " << r.err;
            EXPECT_FALSE(fs::exists(study.out()));
            EXPECT_EQ(contents(study.dir.path()), before);
            std::printf("%-34s status 2: %s", c.name, r.err.c_str());
            continue;
        }
        // The run goes on: its region table is that of the undisturbed file.
        fs::rename(study.out(), reference);
        const Completed undisturbed = runVelmora(argsWith(oneRun, {"--bold", study.files.bold[0]}));
        ASSERT_EQ(undisturbed.status, 0) << undisturbed.err;
        EXPECT_EQ(readFile(reference + "/AvgTrials_Results.txt"), readFile(study.out() + "/AvgTrials_Results.txt"));
        std::printf("%-34s status %d (as the undisturbed run)\n", c.name, r.status);
    }
}

struct SimulateCase {
    const char* name;
    std::function<void(const std::string& dir)> setUp;  // what the folder holds before
    Args extra;
    int status;
};

TEST(RunPromises, SimulateWritesOnlyIntoANewOrEmptyFolderUnlessForced)
{
    TempDir dir;
    const std::string out = dir / "sim";
    const std::string fresh = dir / "fresh";
    ASSERT_EQ(runVelmora({"simulate", "--out", fresh}).status, 0);
    const auto study = contents(fresh);
    const auto aStudy = [&](const std::string& d) { fs::copy(fresh, d, fs::copy_options::recursive); };
    const SimulateCase cases[] = {
        {"new-folder", [](const std::string&) {}, {}, 0},
        {"empty-folder", [](const std::string& d) { fs::create_directories(d); }, {}, 0},
        {"folder-holding-a-study", aStudy, {}, 2},
        {"folder-holding-a-file",
         [](const std::string& d) {
             fs::create_directories(d);
             writeFile(d + "/notes.txt", "mine");
         },
         {},
         2},
        {"dataset-into-a-study", aStudy, {"--participants", "2"}, 2},
        {"out-is-a-file", [](const std::string& d) { writeFile(d, "mine"); }, {}, 2},
        {"study-forced", aStudy, {"--force"}, 0},
    };
    for (const SimulateCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        c.setUp(out);
        const auto before = fs::is_directory(out) ? contents(out) : std::map<std::string, std::string>{};
        const Completed r = runVelmora(argsWith({"simulate", "--out", out}, c.extra));
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find("velmora: --out: " + out), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            if (fs::is_directory(out)) {
                EXPECT_EQ(contents(out), before) << "the folder was written into";
            }
            std::printf("%-26s status 2: %s", c.name, r.err.c_str());
        } else {
            EXPECT_EQ(contents(out), study) << "not the study a fresh folder gets";
            std::printf("%-26s status 0\n", c.name);
        }
    }
}

}  // namespace
