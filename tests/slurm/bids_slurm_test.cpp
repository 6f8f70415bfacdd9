// `velmora bids … --scheduler slurm` on a real cluster (run under
// with-slurm, which starts one and sets SLURM_CONF; skipped without one):
// a simulated 4-participant dataset through a job array and the group job
// gives the bytes of a local --n-jobs 1 run; a failing participant and one
// killed at its time limit are reported as such while the others finish;
// refused options and a missing sbatch are bad input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli_test_support.h"
#include "host/bids/slurm_wait.h"
#include "host/common/program.h"
#include "host/common/temporary_file.h"

namespace {

using namespace velmora::clitest;
namespace fs = std::filesystem;

// The tests share one simulated dataset under root_ and write to folders of their own. A test that
// needs a damaged dataset copies it first, so no test sees another's changes.
class BidsOnSlurm : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite, before the first SetUp, so the simulation runs even
    // when the tests are then skipped. BidsSlurmArguments inherits it and, as a suite of its own,
    // simulates again.
    static void SetUpTestSuite()
    {
        root_ = new TempDir();
        const Completed c = runVelmora({"simulate", "--participants", "4", "--out", *root_ / "sim"});
        ASSERT_EQ(c.status, 0) << c.err;
    }
    static void TearDownTestSuite()
    {
        delete root_;
        // Both suites use the same static pointer, one after the other; null marks that no dataset
        // exists between them.
        root_ = nullptr;
    }
    // GTEST_SKIP in SetUp keeps the test body from running at all, so the bodies can take a
    // cluster for granted.
    void SetUp() override
    {
        if (std::getenv("SLURM_CONF") == nullptr)
            GTEST_SKIP() << "no test cluster (run through tests/slurm/with-slurm)";
    }

    // Shared by the whole suite: treat it as read-only and copy it before changing a file.
    static std::string bids() { return *root_ / "sim/bids"; }
    /// `velmora bids BIDS OUT LEVEL` with the atlas, then `extra`.
    static Completed bidsRun(const std::string& dataset, const std::string& out, const std::string& level,
                             const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"bids", dataset, out, level};
        // The atlas goes with the participant level alone; the group calls here run without it.
        if (level == "participant")
            args.insert(args.end(), {"--rois", *root_ / "sim/atlas/tpl-SimTemplate_atlas-planted_dseg.nii.gz",
                                     "--roi-names", *root_ / "sim/atlas/tpl-SimTemplate_atlas-planted_dseg.tsv"});
        args.insert(args.end(), extra.begin(), extra.end());
        return runVelmora(args);
    }

    // Static because GoogleTest builds a new fixture object for each test, while the dataset must
    // outlive them.
    static TempDir* root_;
};

TempDir* BidsOnSlurm::root_ = nullptr;

/// What is refused before anything is submitted: needs no cluster.
class BidsSlurmArguments : public BidsOnSlurm {
protected:
    // Replaces the inherited check for SLURM_CONF, so these tests run without a cluster too.
    void SetUp() override {}
};

// Lists the files under `dir` whose own name, without its folders, is a temporary one. Returning
// the paths and not a count lets a failed comparison with an empty list name the files.
std::vector<std::string> leftovers(const std::string& dir)
{
    std::vector<std::string> found;
    for (const std::string& f : listFiles(dir))
        if (velmora::host::isTemporaryName(fs::path(f).filename().string()))
            found.push_back(f);
    return found;
}

// The local run is the reference. Both levels run both ways, and the SLURM side also uses two
// threads, so neither the scheduler nor the thread count may change a byte.
TEST_F(BidsOnSlurm, ArrayAndGroupJobWriteWhatALocalRunWrites)
{
    TempDir out;
    const Completed local = bidsRun(bids(), out / "local", "participant", {"--n-jobs", "1"});
    ASSERT_EQ(local.status, 0) << local.err;
    ASSERT_EQ(bidsRun(bids(), out / "local", "group", {"--min-participants", "2"}).status, 0);

    const Completed slurm =
        bidsRun(bids(), out / "slurm", "participant", {"--scheduler", "slurm", "--wait", "--threads", "2"});
    ASSERT_EQ(slurm.status, 0) << slurm.err;
    // The id is the text before the first line break: "17\n" gives "17". Without a line break
    // substr returns the whole output, and the next check fails because it adds one.
    const std::string job = slurm.out.substr(0, slurm.out.find('\n'));
    EXPECT_EQ(slurm.out, job + "\n") << "standard output is the job id alone";
    EXPECT_NE(slurm.err.find("velmora: submitted SLURM job array " + job + " (4 participants;"), std::string::npos)
        << slurm.err;
    for (const char* sub : {"01", "02", "03", "04"})
        EXPECT_NE(slurm.err.find("velmora: sub-" + std::string(sub) + ": done in "), std::string::npos) << slurm.err;
    EXPECT_NE(slurm.err.find("velmora: participants: 4 done, 0 skipped, 0 failed"), std::string::npos) << slurm.err;
    // Array indices start at 0, so _3 is the log of the fourth participant, sub-04.
    EXPECT_TRUE(exists(out / ("slurm/logs/slurm-" + job + "_3.log")));
    const std::string script = readFile(out / "slurm/logs/slurm_participant.sh");
    // The last task as the script spells it out: every word in single quotes, with the thread
    // count passed on, one participant label per task, and a --condition that this test never
    // gave.
    EXPECT_NE(script.find("'--threads' '2' '--condition' 'flash' '--participant-label' '04'"), std::string::npos) << script;
    EXPECT_NE(script.find("'--cpus-per-task=2'"), std::string::npos) << "a task's CPUs are its threads";

    // Reads what the array wrote to the same output folder. The participant run above used --wait,
    // so its results are complete by now.
    const Completed group =
        bidsRun(bids(), out / "slurm", "group", {"--scheduler", "slurm", "--wait", "--min-participants", "2"});
    ASSERT_EQ(group.status, 0) << group.err;
    EXPECT_NE(readFile(out / "slurm/logs/slurm_group.sh").find("'group' '--min-participants' '2'"), std::string::npos)
        << "the group job runs with the group level's options";
    EXPECT_NE(group.err.find("velmora: submitted SLURM job " + group.out.substr(0, group.out.find('\n')) +
                             " for the group level"),
              std::string::npos)
        << group.err;
    EXPECT_NE(group.err.find("group: report written"), std::string::npos) << group.err;

    const auto a = bidsOutputBytes(out / "local"), b = bidsOutputBytes(out / "slurm");
    // Guards the comparison below: two runs that both left out the group results would otherwise
    // still count as equal.
    EXPECT_TRUE(a.count("group.html") && a.count("group/task-flash_desc-regions_summary.tsv"));
    // Equal sizes, together with finding each local name on the SLURM side, mean that both runs
    // wrote the same set of files.
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, bytes] : a) {
        const auto it = b.find(name);
        ASSERT_NE(it, b.end()) << name;
        // Compared inside EXPECT_TRUE so that a failure prints the file's name and not its binary
        // content.
        EXPECT_TRUE(bytes == it->second) << name << " differs between the local run and SLURM";
    }
}

// Submits the two levels as separate commands, the first without --wait. The group job must find
// the array by itself, depend on it, and be reported as not run once sub-02's task has failed.
TEST_F(BidsOnSlurm, GroupJobWaitsForTheArrayAndEndsWhenATaskFailed)
{
    TempDir dir;
    fs::copy(bids(), dir / "bids", fs::copy_options::recursive);
    // The dataset's TR is 1 s, so a second run that claims 2 s makes sub-02's task fail, while the
    // submission itself is still valid.
    writeFile(dir / "bids/sub-02/func/sub-02_task-flash_run-2_bold.json", "{\"RepetitionTime\": 2}");
    const Completed array = bidsRun(dir / "bids", dir / "out", "participant", {"--scheduler", "slurm"});
    // Status 0 although one task is bound to fail: without --wait the command reports on the
    // submission, not on the outcome of the tasks.
    ASSERT_EQ(array.status, 0) << array.err;
    EXPECT_NE(array.err.find("not waiting for it"), std::string::npos) << array.err;
    const std::string job = array.out.substr(0, array.out.find('\n'));

    // Nothing here waits for the array first, so it may still be queued or running when the group
    // job is submitted.
    const Completed group = bidsRun(dir / "bids", dir / "out", "group", {"--scheduler", "slurm", "--wait"});
    EXPECT_EQ(group.status, 1) << group.err;
    EXPECT_NE(group.err.find("to start when participant array " + job + " has completed"), std::string::npos)
        << group.err;
    EXPECT_NE(group.err.find("velmora: group level not run: a task of participant array " + job + " did not complete"),
              std::string::npos)
        << group.err;
    // The report's absence shows that the group step never ran, not merely that it was reported
    // so.
    EXPECT_FALSE(exists(dir / "out/group.html"));
}

// SLURM's time limits are whole minutes, checked about every half minute:
// this test takes 60 to 90 seconds.
TEST_F(BidsOnSlurm, FailedAndKilledParticipantsAreNamedAndTheOthersFinish)
{
    TempDir dir;
    fs::copy(bids(), dir / "bids", fs::copy_options::recursive);
    // sub-02 fails on its own (its runs differ in TR); sub-03's task hangs
    // on an events file that never delivers (a FIFO: a stalled file system)
    // until the scheduler ends it at its time limit.
    writeFile(dir / "bids/sub-02/func/sub-02_task-flash_run-2_bold.json", "{\"RepetitionTime\": 2}");
    const std::string events = dir / "bids/sub-03/func/sub-03_task-flash_run-1_events.tsv";
    // mkfifo fails when the path already exists, so the real events file has to go first. Opening
    // the FIFO for reading then blocks, as nothing ever opens it for writing.
    fs::remove(events);
    ASSERT_EQ(mkfifo(events.c_str(), 0644), 0);

    // sbatch reads a bare number in --time as minutes, and the limit holds for each array task
    // separately. The healthy tasks must therefore finish within one minute.
    const Completed r = bidsRun(dir / "bids", dir / "out", "participant",
                                {"--scheduler", "slurm", "--wait", "--slurm-option=--time=1"});
    // Two participants succeed, yet the status is 1: a single failed participant is enough.
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string job = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(r.err.find("velmora: participants: 2 done, 0 skipped, 2 failed"), std::string::npos) << r.err;
    // For a participant that fails by itself the summary repeats the program's own message, with
    // the file and both TR values. For the killed one, below, it gives the scheduler's reason and
    // the log's path.
    EXPECT_NE(r.err.find("sub-02 failed: " + dir.path() +
                         "/bids/sub-02/func/sub-02_task-flash_run-2_bold.nii.gz: "
                         "TR 2000 ms differs from the first run's 1000 ms"),
              std::string::npos)
        << r.err;
    // The log ends in _2 because sub-03 is the third participant and indices count from 0.
    EXPECT_NE(r.err.find("sub-03 failed: killed by the scheduler: time limit reached (" + dir.path() +
                         "/out/logs/slurm-" + job + "_2.log)"),
              std::string::npos)
        << r.err;
    // The table in the logs folder must carry the same reason as standard error, in tab-separated
    // columns: participant, state, reason.
    EXPECT_NE(readFile(dir / "out/logs/participants_summary.tsv")
                  .find("sub-03\tfailed\tkilled by the scheduler: time limit reached"),
              std::string::npos);
    for (const char* done : {"01", "04"})
        EXPECT_TRUE(
            exists(dir / ("out/sub-" + std::string(done) + "/func/sub-" + done + "_task-flash_desc-onset_map.nii.gz")));
    // A task stopped halfway must not leave a map under its final name, where it would pass for a
    // finished result.
    EXPECT_FALSE(exists(dir / "out/sub-03/func/sub-03_task-flash_desc-onset_map.nii.gz"));
    EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{}) << "the killed task's partial files stay behind";
}

// An interrupt while --wait follows the array stops the run: the array is
// cancelled, not left running. sub-01's task hangs on an events file that
// never delivers (a FIFO), so the job is still running when the signal comes.
TEST_F(BidsOnSlurm, AnInterruptWhileWaitingCancelsTheJobArray)
{
    // The statuses follow the shell's convention of 128 plus the signal number: SIGINT is 2 and
    // gives 130, SIGTERM is 15 and gives 143.
    struct Case {
        int signal;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {SIGINT, 130, "velmora: interrupted (SIGINT): the run was stopped and its temporary files removed"},
        {SIGTERM, 143, "velmora: terminated (SIGTERM): the run was stopped and its temporary files removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        fs::copy(bids(), dir / "bids", fs::copy_options::recursive);
        const std::string events = dir / "bids/sub-01/func/sub-01_task-flash_run-1_events.tsv";
        fs::remove(events);
        ASSERT_EQ(mkfifo(events.c_str(), 0644), 0);
        RunConditions when;
        // Tied to the submission message on standard error, so that by the time of the signal
        // there is a job to cancel.
        when.signalAfter = "submitted SLURM job array";
        when.signalWatch = "stderr";
        when.signal = c.signal;
        // Calls runVelmora directly because bidsRun has no parameter for the signal conditions;
        // the atlas options are therefore repeated here.
        const Completed r =
            runVelmora({"bids", dir / "bids", dir / "out", "participant", "--rois",
                        *root_ / "sim/atlas/tpl-SimTemplate_atlas-planted_dseg.nii.gz", "--roi-names",
                        *root_ / "sim/atlas/tpl-SimTemplate_atlas-planted_dseg.tsv", "--scheduler", "slurm", "--wait"},
                       when);
        const std::string job = r.out.substr(0, r.out.find('\n'));
        ASSERT_FALSE(job.empty()) << r.err;
        EXPECT_EQ(r.status, c.status) << r.err;
        // Picks the last line. Starting at size() - 2 skips the final line break, so rfind finds
        // the one before it: for "a\nb\n" it finds index 1, and the text from index 2 is "b\n".
        // With a single line rfind gives npos, and npos + 1 wraps to 0, the start of the text.
        EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), std::string(c.line) + "\n") << r.err;

        // Every task ends, sub-01's hung one cancelled.
        std::vector<velmora::bids::TaskRecord> tasks;
        // Cancelling takes the scheduler a moment, so the states are polled up to 150 times, 200
        // ms apart: about 30 seconds plus the time of the calls. When the polls run out, `tasks`
        // keeps the last answer and the checks below fail on it.
        for (int poll = 0; poll < 150; poll++) {
            const velmora::host::ProgramResult show =
                velmora::host::runProgram({"scontrol", "show", "job", "--oneliner", job});
            tasks = velmora::bids::parseScontrolJobs(show.out, job);
            // The test for emptiness is needed because all_of is true for an empty list, which
            // would end the polling before any record was seen.
            if (!tasks.empty() && std::all_of(tasks.begin(), tasks.end(), [](const velmora::bids::TaskRecord& t) {
                    return velmora::bids::isFinalState(t.state);
                }))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Must stay after the polling: cancelling earlier would end the hung task from here and
        // hide an interrupt that had left the array running.
        velmora::host::runProgram({"scancel", job});  // whatever the outcome, nothing stays behind
        // Task 0 is sub-01, the one that hangs. It could not have ended by itself, so its state
        // shows whether the interrupt reached the array.
        const auto first =
            std::find_if(tasks.begin(), tasks.end(), [](const velmora::bids::TaskRecord& t) { return t.index == 0; });
        ASSERT_NE(first, tasks.end()) << "no record of task 0 of job " << job;
        // rfind with position 0 matches at the start only, so this is a prefix test that allows
        // further text after the word.
        EXPECT_EQ(first->state.rfind("CANCELLED", 0), 0u) << first->state;
        // The other participants may have finished before the signal or been cancelled by it.
        // Either is right, so this asks just for a final state.
        for (const velmora::bids::TaskRecord& t : tasks)
            EXPECT_TRUE(velmora::bids::isFinalState(t.state)) << "task " << t.index << ": " << t.state;
        EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
    }
}

TEST_F(BidsSlurmArguments, ReservedOptionsStrayFlagsAndNoSbatchAreBadInput)
{
    TempDir dir;
    // --array belongs to velmora because the index selects the participant; a user's range would
    // run the wrong set of tasks.
    const Completed reserved =
        bidsRun(bids(), dir / "out", "participant", {"--scheduler", "slurm", "--slurm-option=--array=0-9"});
    EXPECT_EQ(reserved.status, 2);
    EXPECT_EQ(reserved.err,
              "velmora: --slurm-option: velmora sets --array itself (one array task per participant, logs in "
              "OUTPUT_DIR/logs)\n");
    EXPECT_EQ(reserved.out, "");

    // Without the scheduler option the run is local and there is no job to wait for, so the flag
    // is refused and not ignored.
    const Completed waitAlone = bidsRun(bids(), dir / "out", "participant", {"--wait"});
    EXPECT_EQ(waitAlone.status, 2);
    EXPECT_EQ(waitAlone.err, "velmora: --wait: only with --scheduler slurm\n");

    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    // PATH is restored before the checks, so a failure cannot leave later tests without their
    // programs.
    const std::string path = std::getenv("PATH");
    setenv("PATH", "/nonexistent", 1);
    const Completed missing = bidsRun(bids(), dir / "out", "participant", {"--scheduler", "slurm"});
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "velmora: cannot submit to SLURM: sbatch not found on PATH\n");
}

// One row of the table below. `name` is also the name of the row's output folder, so it must be
// unique and usable as a file name.
struct SlurmOptionCase {
    const char* name;
    std::vector<std::string> extra;
    const char* path;  // PATH for the command ("" as it is)
    int status;
    const char* line;  // part of the one line of a refusal
};

// Options sbatch reads as one velmora sets itself however they are written,
// options that would break the tasks' view of the dataset, and a missing
// sbatch: refused before anything is written, or made harmless.
TEST_F(BidsOnSlurm, OptionsThatWouldLeadTheTasksAstrayAreRefusedOrHarmless)
{
    TempDir dir;
    // Target of the misdirected outputs and of --chdir. It must exist for the tasks to start in
    // it, and it has to stay empty in every case.
    const std::string elsewhere = dir / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    const std::string atlas = *root_ / "sim/atlas/tpl-SimTemplate_atlas-planted_dseg";
    // sbatch accepts shortened long options and grouped short ones, so --outp is --output, --arr
    // is --array, and -vo is -v followed by -o with its value. In the stray-word row --comment
    // takes the next word as its value, which leaves just the last word to be refused.
    const SlurmOptionCase cases[] = {
        {"abbreviated-output", {"--slurm-option=--outp=" + elsewhere + "/x"}, "", 2, "velmora sets --output"},
        {"abbreviated-array", {"--slurm-option=--arr=0"}, "", 2, "velmora sets --array"},
        {"grouped-short-output", {"--slurm-option=-vo" + elsewhere + "/x"}, "", 2, "velmora sets --output"},
        {"job-name-with-line-break", {"--slurm-option=--job-name=a\nb"}, "", 2, "control character"},
        {"stray-word", {"--slurm-option=--comment", "--slurm-option=its-value", "--slurm-option=stray"}, "", 2,
         "not an sbatch option"},
        {"no-sbatch", {}, "/nonexistent", 2, "cannot submit to SLURM: sbatch not found on PATH"},
        // The tasks start elsewhere: every path they are given is absolute.
        {"chdir-with-relative-paths", {"--slurm-option=--chdir=" + elsewhere, "--wait"}, "", 0, ""},
    };
    const std::string reference = dir / "reference";
    // Shared by the reference and all cases, so their maps can be compared. One participant keeps
    // each case to a single task.
    const std::vector<std::string> one = {"--rois",       atlas + ".nii.gz", "--roi-names", atlas + ".tsv",
                                          "--participant-label", "01"};
    std::vector<std::string> local = {"bids", bids(), reference, "participant"};
    local.insert(local.end(), one.begin(), one.end());
    ASSERT_EQ(runVelmora(local).status, 0);
    for (const SlurmOptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / c.name;
        // BIDS_DIR and OUTPUT_DIR relative to the folder the command runs in.
        std::vector<std::string> args = {"bids", "sim/bids", fs::relative(out, root_->path()).string(), "participant",
                                         "--scheduler", "slurm"};
        args.insert(args.end(), one.begin(), one.end());
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const std::string path = std::getenv("PATH");
        // An empty string stands for leaving PATH alone; it does not mean an empty PATH.
        if (*c.path)
            setenv("PATH", c.path, 1);
        // The second argument is the folder the command runs in; both relative paths above are
        // resolved from there.
        const Completed r = runVelmora(args, root_->path());
        setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Checked for refused and accepted rows alike: even the task that starts in this folder
        // may leave nothing in it.
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "written outside OUTPUT_DIR";
        if (c.status == 2) {
            // One line break means the refusal is a single line, without a usage text or a second
            // message.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(out)) << "written before the refusal";
            std::printf("%-28s status 2: %s", c.name, r.err.c_str());
            // A refused row has no results to compare.
            continue;
        }
        EXPECT_NE(r.err.find("velmora: sub-01: done in "), std::string::npos) << r.err;
        EXPECT_EQ(leftovers(out), std::vector<std::string>());
        for (const auto& [name, bytes] : bidsOutputBytes(reference))
            if (name.size() > 7 && name.compare(name.size() - 7, 7, ".nii.gz") == 0) {
                EXPECT_TRUE(readFile(out + "/" + name) == bytes) << name << " differs from the local run's";
            }
        std::printf("%-28s status %d, maps as a local run\n", c.name, r.status);
    }
}

TEST_F(BidsOnSlurm, RefusedSubmissionIsBadInput)
{
    TempDir dir;
    // The option is well formed and not one velmora reserves, so it passes velmora's own checks
    // and sbatch has to turn it down. That must still end as bad input, in one line that carries
    // sbatch's reason.
    const Completed refused = bidsRun(bids(), dir / "out", "participant",
                                      {"--scheduler", "slurm", "--slurm-option=--partition=velmora-none"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("velmora: SLURM refused the job: sbatch: error:"), std::string::npos) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
}

}  // namespace
