// Outputs of `velmora run` that would land on an input or on each other.
//
// An output is compared with every input by file identity (device and
// inode, links followed), so a different spelling, a symbolic link or a
// hard link of an input is still that input: bad input, one line, status 2,
// nothing written and every input unchanged. An output that exists as a
// symbolic link to some other file is replaced; the link's target stays.
// Two outputs with one file name (regions whose names become the same file
// name, or a region file that is one of the run's own files) are bad input
// naming both.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/cli/study_fixture.h"

namespace {

using namespace velmora::clitest;
namespace fs = std::filesystem;

std::map<std::string, std::string> contents(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const std::string& f : listFiles(dir))
        if (!fs::is_directory(dir + "/" + f))
            files[f] = fs::is_symlink(dir + "/" + f) ? "-> " + fs::read_symlink(dir + "/" + f).string()
                                                     : readFile(dir + "/" + f);
    return files;
}

struct ClashCase {
    const char* name;
    Args args;
    int status;
    std::vector<std::string> message;  // parts of the one problem line (status 2)
};

/// Runs each case on a fresh copy of the set-up and checks the common rule:
/// status 2 leaves every file below the study folder as it was.
void runCases(
    SmallStudy& study, const std::vector<ClashCase>& cases, const std::function<void()>& setUp = [] {})
{
    for (const ClashCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(study.out());
        fs::remove_all(study.dir / "maps");
        setUp();
        const auto before = contents(study.dir.path());
        const Completed r = runVelmora(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> problems = problemLines(r.err);
        if (c.status == 2) {
            ASSERT_EQ(problems.size(), 1u) << r.err;
            for (const std::string& part : c.message)
                EXPECT_NE(problems[0].find(part), std::string::npos) << "expected '" << part << "' in " << problems[0];
            EXPECT_EQ(contents(study.dir.path()), before);
            std::printf("%-30s status 2: %s\n", c.name, problems[0].c_str());
        } else {
            std::printf("%-30s status %d\n", c.name, r.status);
        }
    }
}

TEST(Clashes, AnOutputNeverReplacesAnInput)
{
    SmallStudy study;
    const Args good = study.runArgs();
    const std::string bold = study.files.bold[0];
    const std::string boldPrefix = bold.substr(0, bold.size() - std::string(".nii.gz").size());
    const std::string func = fs::path(bold).parent_path().string();
    const std::string boldName = fs::path(bold).filename().string();
    const std::string out = study.out();
    const std::string maps = study.dir / "maps";
    const std::string elsewhere = study.dir / "elsewhere.txt";
    const std::string longName(300, 'n');

    // Links made for every case by the set-up (the output folder is removed
    // before each case).
    const auto setUp = [&] {
        fs::create_directories(out);
        fs::create_directories(maps);
        fs::remove(study.dir / "alias");
        fs::create_directory_symlink(func, study.dir / "alias");
        writeFile(elsewhere, "not an input\n");
        writeFile(maps + "/latency_answers.json", "{\"mode\": 1}\n");
    };
    std::vector<ClashCase> cases = {
        {"maps-are-the-bold", argsWith(good, {"--maps-out", bold}), 2, {"--maps-out", "is the input", "--bold"}},
        {"maps-sidecar-is-bold-sidecar",
         argsWith(good, {"--maps-out", boldPrefix + ".vrx"}),
         2,
         {"is the input", "--bold"}},
        {"maps-through-linked-folder",
         argsWith(good, {"--maps-out", study.dir / ("alias/" + boldName)}),
         2,
         {"is the input", "--bold"}},
        {"maps-answers-are-the-answers-input",
         argsWith(good, {"--maps-out", maps + "/latency.nii.gz", "--answers", maps + "/latency_answers.json"}),
         2,
         {"latency_answers.json", "--answers"}},
        {"maps-out-ends-in-slash", argsWith(good, {"--maps-out", maps + "/"}), 2, {"names a folder"}},
        {"maps-out-is-a-folder", argsWith(good, {"--maps-out", maps}), 2, {"names a folder"}},
        {"maps-out-name-too-long",
         argsWith(good, {"--maps-out", maps + "/" + longName + ".nii.gz"}),
         2,
         {"--maps-out", "longer than the system allows"}},
        {"out-path-too-long",
         argsReplaced(good, "--out",
                      out + "/" + std::string(250, 'd') + "/" + std::string(250, 'd') + "/" + std::string(250, 'd') +
                          "/" + std::string(250, 'd') + "/" + longName),
         2,
         {"--out", "longer than the system allows"}},
    };
    runCases(study, cases, setUp);

    // Outputs already on disk as links or hard links of inputs.
    const std::vector<std::pair<std::string, ClashCase>> linked = {
        {"hardlink:" + study.files.events[0] + ">" + out + "/AvgTrials_Results.txt",
         {"table-is-hard-link-of-events", good, 2, {"AvgTrials_Results.txt", "--events"}}},
        {"symlink:" + study.files.roiNames + ">" + out + "/late_VTC2_sig.dat",
         {"curve-file-links-to-names", good, 2, {"late_VTC2_sig.dat", "--roi-names"}}},
        {"symlink:" + study.files.rois + ">" + out + "/latency_desc-onset_map.nii.gz",
         {"map-links-to-rois", good, 2, {"latency_desc-onset_map.nii.gz", "--rois"}}},
        {"symlink:" + elsewhere + ">" + out + "/AvgTrials_Results.txt", {"table-links-elsewhere", good, 0, {}}},
        {"symlink:" + elsewhere + ">" + out + "/latency.json", {"sidecar-links-elsewhere", good, 0, {}}},
    };
    for (const auto& [link, c] : linked) {
        const size_t colon = link.find(':'), arrow = link.find('>');
        const std::string target = link.substr(colon + 1, arrow - colon - 1);
        const std::string at = link.substr(arrow + 1);
        runCases(study, {c}, [&] {
            setUp();
            if (link.rfind("hardlink:", 0) == 0)
                fs::create_hard_link(target, at);
            else
                fs::create_symlink(target, at);
        });
        if (c.status == 0) {
            // Replaced by a file of its own; the link's target is untouched.
            EXPECT_FALSE(fs::is_symlink(at)) << at;
            EXPECT_TRUE(fs::is_regular_file(at)) << at;
            EXPECT_EQ(readFile(elsewhere), "not an input\n");
        }
    }
}

TEST(Clashes, NoTwoOutputsShareAFile)
{
    SmallStudy study;
    const Args good = study.runArgs();
    const std::string dir = study.dir.path();
    const auto names = [&](const std::string& file, const std::string& first, const std::string& second) {
        writeFile(dir + "/" + file, "index\tname\n1\t" + first + "\n2\t" + second + "\n");
        return argsReplaced(good, "--roi-names", dir + "/" + file);
    };
    const std::vector<ClashCase> cases = {
        {"colon-and-underscore",
         names("colon.tsv", "a:b", "a_b"),
         2,
         {"colon.tsv", "'a:b' (label 1)", "'a_b' (label 2)", "a_b_VTC1_sig.dat"}},
        {"backslash-and-colon", names("backslash.tsv", "x\\y", "x:y"), 2, {"'x\\\\y' (label 1)", "'x:y' (label 2)"}},
        {"dots-and-underscores", names("dots.tsv", "a..b", "a__b"), 2, {"'a..b'", "'a__b'"}},
        {"region-is-the-trials-table",
         names("own.tsv", "AllSingleTrials", "V2"),
         2,
         {"all-single-trials table", "'AllSingleTrials' (label 1)", "rename the region"}},
        // Told apart by the file system here: both regions keep their files.
        {"case-differs", names("case.tsv", "V1", "v1"), 0, {}},
        // Access mode 2 writes no region files: nothing clashes.
        {"colon-and-underscore-mode-2", argsWith(names("colon2.tsv", "a:b", "a_b"), {"--mode", "2"}), 0, {}},
    };
    runCases(study, cases);
    // The last status-0 case with region files: both regions' files exist.
    runCases(study, {cases[4]});
    for (const char* f : {"V1_VTC1_sig.dat", "v1_VTC1_sig.dat", "V1_VTC2_sig_fit.dat", "v1_VTC2_sig_fit.dat"})
        EXPECT_TRUE(fs::exists(study.out() + "/" + f)) << f;
}

}  // namespace
