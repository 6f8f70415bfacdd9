// The outputs of `velmora run` when writing fails or the run is stopped:
// a failure is never reported as success, and no file under a final name is
// incomplete.
//
// Write failures: a file-size limit (SIGXFSZ ignored, so writes fail with
// EFBIG), a tiny tmpfs and a read-only bind mount (both need root; skipped
// otherwise). Every failing case must exit non-zero with one "velmora:" line
// naming a file, leave no temporary file, and every file it left under a
// final name must equal the same file of an undisturbed run.
// Interrupts: SIGINT and SIGTERM during the estimation exit 130 / 143 with
// one line and leave no temporary file and no file of the run.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>

#include "tests/cli/study_fixture.h"

namespace {

using namespace velmora::clitest;
namespace fs = std::filesystem;

/// Every temporary name the command uses, anywhere below `dir`.
std::vector<std::string> leftovers(const std::string& dir)
{
    std::vector<std::string> found;
    for (const std::string& f : listFiles(dir))
        if (f.find(".velmora-") != std::string::npos)
            found.push_back(f);
    return found;
}

/// A mount for the duration of a test: a tmpfs of `size`, or a read-only
/// bind mount of `source`. ok() is false when the system refused (not root).
class Mount {
public:
    static Mount tmpfs(const std::string& at, const std::string& size)
    {
        Mount m(at);
        m.ok_ = mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        return m;
    }
    static Mount readOnly(const std::string& source, const std::string& at)
    {
        Mount m(at);
        m.ok_ = mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (m.ok_ && mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            umount2(at.c_str(), MNT_DETACH);
            m.ok_ = false;
        }
        return m;
    }
    Mount(Mount&& other) noexcept : at_(other.at_), ok_(other.ok_) { other.ok_ = false; }
    ~Mount()
    {
        if (ok_)
            umount2(at_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    explicit Mount(std::string at) : at_(std::move(at)) { fs::create_directories(at_); }
    std::string at_;
    bool ok_ = false;
};

struct WriteCase {
    const char* name;
    Args extra;               // added to the study's run arguments
    long long fileSizeLimit;  // bytes; -1 none; 0 one byte below the undisturbed run's largest file
    const char* mount;        // "", "tmpfs:SIZE" (over --out) or "readonly" (over the maps' folder)
    int status;
    const char* namedFile;  // part of the one problem line
};

TEST(Outputs, AFailedWriteIsAFailureAndLeavesNoIncompleteFile)
{
    SmallStudy study;
    const Args base = argsWith(study.runArgs(), {"--single-trial", "yes"});
    const std::string reference = study.dir / "reference";
    const std::string maps = study.dir / "maps";
    const std::string readonlySource = study.dir / "readonly-source";
    fs::create_directories(readonlySource);

    const WriteCase cases[] = {
        // The largest file (a table of the plug-in) passes the limit: the
        // plug-in logs it as not written and the host removes it.
        {"size-limit-largest-file", {}, 0, "", 1, "out/"},
        // Most files hit the limit: maps, sidecars and tables alike.
        {"size-limit-everything", {}, 512, "", 1, "out/"},
        {"size-limit-maps-elsewhere",
         {"--maps-out", maps + "/latency.nii.gz"},
         1024,
         "",
         1,
         "out/AllSingleTrials_VTC1"},
        {"size-limit-report", {"--report"}, 0, "", 1, "report.html"},
        // Voxel mode: the host's statistics maps and voxel table too.
        {"size-limit-voxel-statistics", {"--mode", "2", "--voxel-trials"}, 0, "", 1, "latency_voxel"},
        {"tmpfs-full", {}, -1, "tmpfs:16k", 1, "out/"},
        {"tmpfs-full-report", {"--report"}, -1, "tmpfs:64k", 1, "out/"},
        {"read-only-maps-folder", {"--maps-out", maps + "/latency.nii.gz"}, -1, "readonly", 2, "cannot write into"},
        {"read-only-out-folder", {}, -1, "readonly-out", 2, "out"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(study.out());
        fs::remove_all(reference);
        fs::remove_all(maps);
        const Args args = argsWith(base, c.extra);
        // The undisturbed run, moved aside: what every complete file holds.
        const Completed good = runVelmora(args);
        ASSERT_EQ(good.status, 0) << good.err;
        fs::rename(study.out(), reference);
        const bool mapsElsewhere = fs::exists(maps);
        if (mapsElsewhere)
            fs::rename(maps, reference + "/maps");

        std::optional<Mount> mounted;
        const std::string m = c.mount;
        if (m.rfind("tmpfs:", 0) == 0)
            mounted.emplace(Mount::tmpfs(study.out(), m.substr(6)));
        else if (m == "readonly")
            mounted.emplace(Mount::readOnly(readonlySource, maps));
        else if (m == "readonly-out")
            mounted.emplace(Mount::readOnly(readonlySource, study.out()));
        if (mounted && !mounted->ok()) {
            std::printf("%s: skipped (mounting needs root)\n", c.name);
            continue;
        }
        RunConditions conditions;
        conditions.fileSizeLimit = c.fileSizeLimit;
        if (c.fileSizeLimit == 0) {
            uintmax_t largest = 0;
            for (const std::string& f : listFiles(reference))
                if (fs::is_regular_file(reference + "/" + f))
                    largest = std::max(largest, fs::file_size(reference + "/" + f));
            conditions.fileSizeLimit = (long long)(largest)-1;
        }
        const Completed r = runVelmora(args, conditions);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> problems = problemLines(r.err);
        ASSERT_EQ(problems.size(), 1u) << r.err;
        EXPECT_NE(problems[0].find(c.namedFile), std::string::npos) << problems[0];
        EXPECT_EQ(leftovers(study.dir.path()), std::vector<std::string>());
        // Whatever is under a final name is complete.
        for (const auto& [dir, refDir] : {std::pair{study.out(), reference}, std::pair{maps, reference + "/maps"}}) {
            if (!fs::exists(dir))
                continue;
            for (const std::string& f : listFiles(dir)) {
                if (fs::is_directory(dir + "/" + f))
                    continue;
                ASSERT_TRUE(fs::exists(refDir + "/" + f)) << f;
                if (f == "velmora.log")  // this run's log, which tells what could not be written
                    continue;
                EXPECT_EQ(readFile(dir + "/" + f), readFile(refDir + "/" + f)) << f << " is incomplete";
            }
        }
        std::printf("%-28s status %d: %s\n", c.name, r.status, problems[0].c_str());
    }
}

struct InterruptCase {
    const char* name;
    int signal;
    const char* after;  // the log line after which it arrives
    int status;
};

TEST(Outputs, AnInterruptStopsTheRunAndRemovesItsTemporaryFiles)
{
    // The demo's study: big enough that the estimation runs for a while.
    TempDir dir;
    const velmora::cli::SimulatedStudy files =
        velmora::cli::writeSimulation(velmora::cli::demoSimulation(), dir / "study");
    const std::string out = dir / "out";
    const Args args = {
        "run",      "--bold",        files.bold[0], "--bold",         files.bold[1], "--events",     files.events[0],
        "--events", files.events[1], "--rois",      files.rois,       "--roi-names", files.roiNames, "--mode",
        "2",        "--factor",      "4",           "--single-trial", "yes",         "--out",        out,
        "-v"};  // the log on standard output, where the interrupt waits for its line
    const InterruptCase cases[] = {
        {"sigint-first-pass", SIGINT, "estimating trials from VTC n. 1", 130},
        {"sigterm-first-pass", SIGTERM, "estimating trials from VTC n. 1", 143},
        {"sigint-second-pass", SIGINT, "estimating trials from VTC n. 2", 130},
        {"sigterm-while-linking", SIGTERM, "Accessing VTC n. 1", 143},
    };
    // The undisturbed run: what every file under a final name must hold.
    const std::string reference = dir / "reference";
    const Completed good = runVelmora(argsReplaced(args, "--out", reference));
    ASSERT_EQ(good.status, 0) << good.err;
    for (const InterruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        RunConditions conditions;
        conditions.signalAfter = c.after;
        conditions.signal = c.signal;
        const Completed r = runVelmora(args, conditions);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> problems = problemLines(r.err);
        ASSERT_EQ(problems.size(), 1u) << "status " << r.status << "\n" << r.err << "\nlog:\n" << r.out;
        EXPECT_NE(problems[0].find(c.signal == SIGINT ? "interrupted (SIGINT)" : "terminated (SIGTERM)"),
                  std::string::npos);
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>());
        // The folder was made by this run: removed with its working folder,
        // unless the signal came (on a busy machine) after the run had put
        // files under their final names, which must then be complete.
        const bool kept = fs::exists(out);
        for (const std::string& f : kept ? listFiles(out) : std::vector<std::string>()) {
            if (fs::is_directory(out + "/" + f) || f == "velmora.log")  // the log tells of the interrupt
                continue;
            ASSERT_TRUE(fs::exists(reference + "/" + f)) << f;
            EXPECT_EQ(readFile(out + "/" + f), readFile(reference + "/" + f)) << f << " is incomplete";
        }
        std::printf("%-24s status %d%s: %s\n", c.name, r.status,
                    kept ? " (after the outputs were in place)" : "", problems[0].c_str());
    }
}

}  // namespace
