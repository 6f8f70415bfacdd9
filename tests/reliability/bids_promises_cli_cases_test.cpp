// `velmora bids` within the dataset's own boundaries: the dataset root
// however BIDS_DIR is written, nothing written outside OUTPUT_DIR (not
// through a planted link either), bad input found before the first write,
// labels that would split a table, no empty file (nor a partial one when
// the disk fills up), and re-runs whose outputs come whole from the latest
// run, one command at a time.
//
// Every case checks the status; a refusal is one line with nothing written
// into OUTPUT_DIR; nothing is written outside OUTPUT_DIR; no empty or
// temporary file is left in it; and where the run goes on, its maps and
// tables equal those of an undisturbed run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "host/common/temporary_file.h"
#include "tests/cli/study_fixture.h"

namespace {

using namespace velmora::clitest;
namespace fs = std::filesystem;

/// The maps and tables below a `velmora bids` OUTPUT_DIR, by name: what two
/// runs on the same data must agree on, whatever paths they were given.
std::map<std::string, std::string> mapsAndTables(const std::string& out)
{
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : bidsOutputBytes(out)) {
        const auto endsWith = [&](const std::string& e) {
            return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
        };
        if (endsWith(".nii.gz") || endsWith("_timing.tsv") || endsWith("AvgTrials_Results.txt"))
            files[name] = bytes;
    }
    return files;
}

/// Every file below `dir` outside `out` (a folder below it), with its bytes.
std::map<std::string, std::string> outside(const std::string& dir, const std::string& out)
{
    const std::string prefix = fs::relative(out, dir).string() + "/";
    std::map<std::string, std::string> files;
    for (const std::string& f : listFiles(dir))
        if (f.rfind(prefix, 0) != 0 && f + "/" != prefix && fs::is_regular_file(dir + "/" + f))
            files[f] = readFile(dir + "/" + f);
    return files;
}

/// Empty and temporary files below `out`.
std::vector<std::string> emptyOrTemporary(const std::string& out)
{
    std::vector<std::string> found;
    if (!fs::exists(out))
        return found;
    for (const std::string& f : listFiles(out)) {
        const std::string path = out + "/" + f;
        if (velmora::host::isTemporaryName(fs::path(f).filename().string()) ||
            (fs::is_regular_file(path) && fs::file_size(path) == 0))
            found.push_back(f);
    }
    return found;
}

void writeSidecar(const std::string& path, const std::string& repetitionTime)
{
    writeFile(path, "{\"RepetitionTime\": " + repetitionTime + ", \"TaskName\": \"flash\"}\n");
}

struct BidsCase {
    const char* name;
    std::function<void()> setUp;  // spoils the dataset or OUTPUT_DIR (undone by a fresh copy)
    Args args;                    // BIDS_DIR OUTPUT_DIR and the level's options
    std::string workDir;          // where the command runs ("" the test's folder)
    int status;
    const char* line;  // part of the one line of a refusal
};

class BidsPromises : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(runVelmora({"simulate", "--participants", "2", "--out", dir / "sim"}).status, 0);
        // The dataset's TR (2 s) differs from the headers' (1 s): a sidecar
        // walk that misses the top shows in every map.
        writeSidecar(dir / "sim/bids/task-flash_bold.json", "2.0");
    }
    /// A fresh copy of the dataset at ds/.
    void freshDataset()
    {
        fs::remove_all(dir / "ds");
        fs::copy(dir / "sim/bids", dir / "ds", fs::copy_options::recursive);
    }
    Args participant(const std::string& bidsDir, const std::string& out, const Args& more = {}) const
    {
        const std::string atlas = dir / "sim/atlas/tpl-SimTemplate_atlas-planted_dseg";
        return argsWith({"bids", bidsDir, out, "participant", "--rois", atlas + ".nii.gz", "--roi-names",
                         atlas + ".tsv", "--window", "14000", "--single-trial", "no"},
                        more);
    }
    TempDir dir;
};

TEST_F(BidsPromises, TheDatasetsBoundariesHoldHoweverTheFoldersAreGiven)
{
    freshDataset();
    const std::string reference = dir / "reference";
    ASSERT_EQ(runVelmora(participant(dir / "ds", reference)).status, 0);
    const auto expected = mapsAndTables(reference);
    ASSERT_FALSE(expected.empty());

    const std::string ds = dir / "ds", out = dir / "out", elsewhere = dir / "elsewhere";
    const std::string sub01 = ds + "/sub-01/func/sub-01_task-flash_bold.json";
    const BidsCase cases[] = {
        // The dataset root however it is written; a sidecar above it is not the dataset's.
        {"trailing-slash-sidecar-above", [&] { writeSidecar(dir / "task-flash_bold.json", "\"bad\""); },
         participant(ds + "/", out), "", 0, ""},
        {"dot", [] {}, participant(".", out), ds, 0, ""},
        {"dot-dot", [] {}, participant("..", out), ds + "/sub-01", 0, ""},
        {"dot-slash-dot", [] {}, participant("./.", out), ds, 0, ""},
        {"symlink-with-slash", [&] { fs::create_directory_symlink(ds, dir / "link"); },
         participant(dir / "link/", out), "", 0, ""},
        // Nothing is written through a link that leaves OUTPUT_DIR; one inside it is fine.
        {"logs-link-out",
         [&] {
             fs::create_directories(out);
             fs::create_directories(elsewhere);
             fs::create_directory_symlink("../elsewhere", out + "/logs");
         },
         participant(ds, out), "", 2, "logs: a symbolic link that leads out of OUTPUT_DIR"},
        {"participant-folder-link-out",
         [&] {
             fs::create_directories(out);
             fs::create_directories(elsewhere);
             fs::create_directory_symlink("../elsewhere", out + "/sub-02");
         },
         participant(ds, out), "", 2, "sub-02: a symbolic link that leads out of OUTPUT_DIR"},
        {"func-link-out",
         [&] {
             fs::create_directories(out + "/sub-01");
             fs::create_directories(elsewhere);
             fs::create_directory_symlink("../../elsewhere", out + "/sub-01/func");
         },
         participant(ds, out), "", 2, "func: a symbolic link that leads out of OUTPUT_DIR"},
        {"logs-link-inside",
         [&] {
             fs::create_directories(out + "/real-logs");
             fs::create_directory_symlink("real-logs", out + "/logs");
         },
         participant(ds, out), "", 0, ""},
        // Bad input of a selected participant is found before the first write.
        {"nan-repetition-time", [&] { writeSidecar(sub01, "NaN"); },
         participant(ds, out, {"--participant-label", "01"}), "", 2, "sub-01_task-flash_bold.json: not valid JSON"},
        {"negative-repetition-time", [&] { writeSidecar(sub01, "-1"); }, participant(ds, out), "", 2,
         "RepetitionTime"},
        // A label that would split a TSV row.
        {"label-with-line-break", [&] { fs::copy(ds + "/sub-02", ds + "/sub-0\n2", fs::copy_options::recursive); },
         participant(ds, out), "", 2, "control character"},
        {"label-with-tab", [&] { fs::copy(ds + "/sub-02", ds + "/sub-0\t2", fs::copy_options::recursive); },
         participant(ds, out), "", 2, "control character"},
    };
    for (const BidsCase& c : cases) {
        SCOPED_TRACE(c.name);
        freshDataset();
        for (const std::string& p : {out, elsewhere, dir / "link", dir / "task-flash_bold.json"})
            fs::remove_all(p);
        c.setUp();
        const auto before = outside(dir.path(), out);
        const std::vector<std::string> outBefore = fs::exists(out) ? listFiles(out) : std::vector<std::string>{};
        const Completed r = runVelmora(c.args, c.workDir.empty() ? std::string(dir.path()) : c.workDir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(outside(dir.path(), out), before) << "written outside OUTPUT_DIR";
        if (fs::exists(elsewhere)) {
            EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through the link";
        }
        EXPECT_EQ(emptyOrTemporary(out), std::vector<std::string>());
        if (c.status == 2) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
            EXPECT_EQ(fs::exists(out) ? listFiles(out) : std::vector<std::string>{}, outBefore);
            std::printf("%-30s status 2: %s", c.name, r.err.c_str());
        } else {
            EXPECT_EQ(mapsAndTables(out), expected) << "not the maps of the undisturbed run";
            std::printf("%-30s status %d, maps as the undisturbed run\n", c.name, r.status);
        }
    }
}

TEST_F(BidsPromises, ARerunReplacesAParticipantsOutputsWholeAndOneCommandWritesAtATime)
{
    freshDataset();
    const std::string ds = dir / "ds", out = dir / "out";
    const std::string func = out + "/sub-01/func/";
    const Args voxels = {"--mode", "3", "--mask", "auto"};

    // Another access mode: the outputs are those of a fresh run in that mode.
    ASSERT_EQ(runVelmora(participant(ds, out)).status, 0);
    ASSERT_TRUE(exists(func + "sub-01_task-flash_desc-regions_timing.tsv"));
    ASSERT_EQ(runVelmora(participant(ds, out, voxels)).status, 0);
    const std::string fresh = dir / "fresh";
    ASSERT_EQ(runVelmora(participant(ds, fresh, voxels)).status, 0);
    const auto names = [](const std::string& d) {
        std::vector<std::string> list;
        for (const std::string& f : listFiles(d))
            if (f.rfind("logs/", 0) != 0)
                list.push_back(f);
        return list;
    };
    EXPECT_EQ(names(out), names(fresh)) << "a file of the earlier run's mode stayed";
    EXPECT_EQ(mapsAndTables(out), mapsAndTables(fresh));

    // A re-run that fails leaves no maps of the participant (its log and
    // status say why); the others are mapped as before.
    writeFile(ds + "/sub-01/func/sub-01_task-flash_run-1_bold.nii.gz", "not an image");
    const Completed failed = runVelmora(participant(ds, out, voxels));
    EXPECT_EQ(failed.status, 1) << failed.err;
    for (const std::string& f : listFiles(out)) {
        EXPECT_NE(f.rfind("sub-01/", 0), 0u) << f << " left of sub-01's earlier run";
        EXPECT_NE(f, "sub-01.html");
    }
    EXPECT_NE(readFile(out + "/logs/sub-01_status.json").find("\"failed\""), std::string::npos);
    EXPECT_EQ(emptyOrTemporary(out), std::vector<std::string>());
    for (const auto& [name, bytes] : mapsAndTables(fresh))
        if (name.rfind("sub-02/", 0) == 0) {
            EXPECT_TRUE(mapsAndTables(out)[name] == bytes) << name;
        }

    // A participant skipped (no events) leaves no empty log.
    for (const char* run : {"1", "2"})
        fs::remove(ds + "/sub-02/func/sub-02_task-flash_run-" + std::string(run) + "_events.tsv");
    fs::remove_all(ds + "/sub-02/func");
    fs::create_directories(ds + "/sub-02/func");
    runVelmora(participant(ds, out, {"--participant-label", "02"}));
    EXPECT_EQ(emptyOrTemporary(out), std::vector<std::string>());

    // While another command holds OUTPUT_DIR, a second one refuses, writing nothing.
    const int held = open(out.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const std::vector<std::string> before = listFiles(out);
    const std::string bytes = readFile(out + "/logs/participants_summary.tsv");
    for (const Args& args : {participant(ds, out), Args{"bids", ds, out, "group"}}) {
        const Completed locked = runVelmora(args);
        EXPECT_EQ(locked.status, 2) << locked.err;
        EXPECT_EQ(std::count(locked.err.begin(), locked.err.end(), '\n'), 1) << locked.err;
        EXPECT_NE(locked.err.find("another velmora bids is writing into this folder"), std::string::npos)
            << locked.err;
        EXPECT_EQ(listFiles(out), before);
        EXPECT_EQ(readFile(out + "/logs/participants_summary.tsv"), bytes);
    }
    close(held);
}

// A disk that fills up while the participants run, as a file-size limit
// on the command and the participants' processes (SIGXFSZ ignored, so a
// write past it fails with EFBIG): whatever is under a final name is
// complete (the bytes of an undisturbed run, or a whole record of this
// one), no empty, partial or temporary file is left, no capture of a
// participant's standard error stays without the status that explains it,
// and the status is 1 with one line per participant naming what failed.
TEST_F(BidsPromises, AWriteThatFailsMidwayLeavesNoEmptyOrPartialFile)
{
    freshDataset();
    const std::string ds = dir / "ds", reference = dir / "reference", out = dir / "out";
    const Args args = participant(ds, out, {"--n-jobs", "2"});
    ASSERT_EQ(runVelmora(participant(ds, reference, {"--n-jobs", "2"})).status, 0);
    const std::map<std::string, std::string> complete = bidsOutputBytes(reference);
    // The largest record of a run (description, status files, summary),
    // which a limit just above lets through while the logs and maps fail.
    uintmax_t records = fs::file_size(reference + "/dataset_description.json");
    for (const std::string& f : listFiles(reference + "/logs"))
        if (f.find(".log") == std::string::npos)
            records = std::max(records, fs::file_size(reference + "/logs/" + f));
    struct Case {
        const char* name;
        long long limit;    // bytes
        int status;
        const char* fails;  // part of each participant's line; of the one line with status 2
    };
    const Case cases[] = {
        {"description", 100, 2, "dataset_description.json: cannot write the file (File too large)"},
        {"maps-and-pages", 4096, 1, "could not be written"},
        {"logs-too", (long long)records + 16, 1, ".log: cannot write the file (File too large)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        RunConditions full;
        full.fileSizeLimit = c.limit;
        const Completed r = runVelmora(args, full);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {  // before the first participant: one line, nothing written
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(c.fails), std::string::npos) << r.err;
            EXPECT_EQ(listFiles(out), std::vector<std::string>());
            continue;
        }
        for (const char* label : {"01", "02"}) {
            const std::string line = "velmora:   sub-" + std::string(label) + " failed: ";
            const size_t at = r.err.find(line);
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_NE(r.err.substr(at, r.err.find('\n', at) - at).find(c.fails), std::string::npos) << r.err;
            EXPECT_FALSE(exists(out + "/logs/sub-" + std::string(label) + ".stderr.txt"))
                << "the capture of sub-" << label << "'s standard error was left";
        }
        EXPECT_EQ(emptyOrTemporary(out), std::vector<std::string>());
        for (const auto& [name, bytes] : bidsOutputBytes(out)) {
            const auto it = complete.find(name);
            if (it != complete.end()) {
                EXPECT_TRUE(bytes == it->second) << name << " is incomplete";
            }
        }
        // The records of this run: whole JSON status files and a summary row per participant.
        for (const std::string& f : listFiles(out + "/logs")) {
            if (f.size() > 12 && f.compare(f.size() - 12, 12, "_status.json") == 0) {
                EXPECT_TRUE(nlohmann::json::accept(readFile(out + "/logs/" + f))) << f << " is partial";
            }
        }
        const std::string summary = readFile(out + "/logs/participants_summary.tsv");
        EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 3) << summary;
        std::printf("%-18s status %d, %zu files\n", c.name, r.status, listFiles(out).size());
    }
}

}  // namespace
