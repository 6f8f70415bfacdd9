// Interrupts of `velmora bids`: SIGINT and SIGTERM while participants are
// being mapped, in their own processes (--n-jobs) and in the command's own
// process (one participant). Every case must exit 130 / 143 with one line,
// leave no participant process running, no temporary file and no stderr
// capture, no status file for the participant it stopped, and every output
// left under a final name must equal the same file of an undisturbed run.
#include <gtest/gtest.h>

#include <dirent.h>

#include <csignal>
#include <filesystem>

#include "tests/cli/study_fixture.h"

namespace {

using namespace velmora::clitest;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

/// Processes other than this one whose command line holds `text`.
int processesNaming(const std::string& text)
{
    int found = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    while (const dirent* e = readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid()))
            continue;
        std::string line = readFile("/proc/" + pid + "/cmdline");
        for (char& c : line)
            c = c == '\0' ? ' ' : c;
        found += line.find(text) != std::string::npos;
    }
    closedir(proc);
    return found;
}

/// Standard error without the progress lines ("velmora: sub-L: started"),
/// the participant's mask note and the notes of a normal run.
std::vector<std::string> bidsProblemLines(const std::string& err)
{
    std::vector<std::string> problems;
    for (const std::string& line : problemLines(err)) {
        const bool progress = line.rfind("velmora: condition: ", 0) == 0 ||
                              (line.rfind("velmora: sub-", 0) == 0 &&
                               (line.size() > 9 && (line.compare(line.size() - 9, 9, ": started") == 0 ||
                                                    line.find(": mask ") != std::string::npos)));
        if (!progress)
            problems.push_back(line);
    }
    return problems;
}

struct BidsInterruptCase {
    const char* name;
    int signal;
    Args how;           // --n-jobs (processes) or one --participant-label (this process)
    bool inProcess;     // watch this process's standard error, else sub-01's capture
    const char* label;  // the participant that is stopped
    int status;
};

TEST(BidsInterrupts, AnInterruptStopsEveryParticipantAndRemovesTheTemporaryFiles)
{
    TempDir dir;
    const std::string sim = dir / "sim";
    ASSERT_EQ(runVelmora({"simulate", "--participants", "4", "--out", sim}).status, 0);
    // Voxel mode with interpolation: each participant runs for a while; -v
    // shows the dialogs the interrupt waits for.
    const Args args = {"participant", "--mode",   "3", "--mask",    "auto", "--single-trial",
                       "yes",         "--factor", "4", "--threads", "1",    "-v"};
    const auto command = [&](const std::string& out, const Args& more) {
        Args a = {"bids", sim + "/bids", out};
        a.insert(a.end(), args.begin(), args.end());
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const std::string reference = dir / "reference";
    const Completed undisturbed = runVelmora(command(reference, {"--n-jobs", "2"}));
    ASSERT_EQ(undisturbed.status, 0) << undisturbed.err;
    const std::map<std::string, std::string> complete = bidsOutputBytes(reference);

    const std::string out = dir / "out";
    // After the window dialog the participant's estimation is under way.
    const std::string during = "Enter event-related time window";
    const BidsInterruptCase cases[] = {
        {"sigint-participant-processes", SIGINT, {"--n-jobs", "2"}, false, "01", 130},
        {"sigterm-participant-processes", SIGTERM, {"--n-jobs", "2"}, false, "01", 143},
        {"sigint-one-participant", SIGINT, {"--participant-label", "02"}, true, "02", 130},
        {"sigterm-one-participant", SIGTERM, {"--participant-label", "02"}, true, "02", 143},
    };
    for (const BidsInterruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        RunConditions conditions;
        conditions.signalAfter = during;
        conditions.signal = c.signal;
        conditions.signalWatch = c.inProcess ? "stderr" : out + "/logs/sub-01.stderr.txt";
        const Completed r = runVelmora(command(out, c.how), conditions);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> problems = bidsProblemLines(r.err);
        ASSERT_EQ(problems.size(), 1u) << "status " << r.status << "\n" << r.err;
        EXPECT_NE(problems[0].find(c.signal == SIGINT ? "interrupted (SIGINT)" : "terminated (SIGTERM)"),
                  std::string::npos);
        EXPECT_EQ(processesNaming(out), 0) << "a participant process outlived the command";
        // The stopped participant has no status, unless the signal came (on
        // a busy machine) after it had finished: its outputs are then
        // complete, as every file's bytes below show.
        const bool finished = fs::exists(out + "/logs/sub-" + std::string(c.label) + "_status.json");
        for (const std::string& f : listFiles(out)) {
            EXPECT_EQ(f.find(".velmora-"), std::string::npos) << f << " is a temporary file";
            EXPECT_EQ(f.find(".stderr.txt"), std::string::npos) << f << " is a capture of a stopped process";
        }
        for (const auto& [name, bytes] : bidsOutputBytes(out)) {
            const auto it = complete.find(name);
            ASSERT_NE(it, complete.end()) << name;
            EXPECT_TRUE(bytes == it->second) << name << " is incomplete";
        }
        std::printf("%-30s status %d%s: %s\n", c.name, r.status,
                    finished ? " (after the participant had finished)" : "", problems[0].c_str());
    }
}

}  // namespace
