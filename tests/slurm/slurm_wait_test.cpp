// Reading SLURM's answers about a job's tasks, and what a task's end means.
#include "host/bids/slurm_wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "cli_test_support.h"
#include "host/bids/slurm_submit.h"

namespace velmora::bids {
namespace {

// Lines as scontrol show job --oneliner prints them (shortened after the
// fields read): an array of five with tasks 2-4 pending under one record,
// a task that failed, one killed at its time limit, another job's task and
// a job that is no array.
const char* const kScontrol =
    "JobId=12 ArrayJobId=10 ArrayTaskId=2-3,4%2 JobName=velmora participant JobState=PENDING "
    "Reason=Resources Dependency=(null) ExitCode=0:0 RunTime=00:00:00 TimeLimit=UNLIMITED\n"
    "JobId=11 ArrayJobId=10 ArrayTaskId=1 JobName=velmora-participant JobState=FAILED "
    "Reason=NonZeroExitCode ExitCode=1:0 RunTime=00:00:03 Command=/path with spaces/x.sh\n"
    "JobId=10 ArrayJobId=10 ArrayTaskId=0 JobName=velmora-participant JobState=TIMEOUT "
    "Reason=TimeLimit ExitCode=0:15 RunTime=1-00:01:11\n"
    "JobId=99 ArrayJobId=98 ArrayTaskId=0 JobState=COMPLETED Reason=None ExitCode=0:0 RunTime=00:00:01\n"
    "JobId=20 JobName=velmora-group JobState=RUNNING Reason=None ExitCode=0:0 RunTime=01:02\n";

// Records come back in the order of the text, not sorted by index, so the three pending tasks sit
// at positions 0 to 2 and task 0 comes last. A caller has to go by `index`, not by position.
TEST(SlurmRecords, ScontrolTasksOneByOne)
{
    // The first line alone yields three records: `2-3,4%2` expands to 2, 3 and 4, and the `%2`
    // suffix adds no task. One record from each of the next two lines makes five. The space in the
    // first line's job name must not stop the later fields from being read.
    const std::vector<TaskRecord> t = parseScontrolJobs(kScontrol, "10");
    ASSERT_EQ(t.size(), 5u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t[i].index, i + 2);
        EXPECT_EQ(t[i].state, "PENDING");
        EXPECT_EQ(t[i].reason, "Resources");
    }
    EXPECT_EQ(t[3].index, 1u);
    EXPECT_EQ(t[3].state, "FAILED");
    EXPECT_EQ(t[3].exitCode, 1);
    EXPECT_EQ(t[3].seconds, 3);
    EXPECT_EQ(t[4].index, 0u);
    EXPECT_EQ(t[4].state, "TIMEOUT");
    // ExitCode is the exit code and then the signal, so `0:15` means signal 15.
    EXPECT_EQ(t[4].signal, 15);
    // RunTime may lead with days: `1-00:01:11` is 86400 + 60 + 11 seconds.
    EXPECT_EQ(t[4].seconds, 86400 + 71);

    // A record without array fields is matched by its JobId and gets index 0. Its two-part RunTime
    // `01:02` is minutes and seconds, hence 62.
    const std::vector<TaskRecord> single = parseScontrolJobs(kScontrol, "20");
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].index, 0u);
    EXPECT_EQ(single[0].state, "RUNNING");
    EXPECT_EQ(single[0].seconds, 62);

    // The id must match whole: "1" begins 10, 11 and 12 but is none of them.
    EXPECT_TRUE(parseScontrolJobs(kScontrol, "1").empty());
    // A range this large gives no records at all instead of being expanded into a hundred million
    // of them.
    EXPECT_TRUE(parseScontrolJobs("JobId=10 ArrayJobId=10 ArrayTaskId=0-99999999 JobState=PENDING\n", "10").empty());
}

TEST(SlurmRecords, SacctTasks)
{
    // Fields are id, state, exit code with signal, and seconds. `7_[2-3]` expands into two records
    // and `8_0` belongs to another job, so four lines give four records.
    const std::vector<TaskRecord> t = parseSacctJobs(
        "7_0|COMPLETED|0:0|12\n7_1|CANCELLED by 0|0:15|40\n7_[2-3]|PENDING|0:0|0\n8_0|FAILED|1:0|1\n", "7");
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].state, "COMPLETED");
    EXPECT_EQ(t[0].seconds, 12);
    // The state keeps its " by 0" tail, so whatever judges states has to accept more than the bare
    // word.
    EXPECT_EQ(t[1].state, "CANCELLED by 0");
    EXPECT_EQ(t[1].signal, 15);
    EXPECT_EQ(t[2].index, 2u);
    EXPECT_EQ(t[3].index, 3u);
    EXPECT_EQ(t[3].state, "PENDING");

    const std::vector<TaskRecord> single = parseSacctJobs("9|OUT_OF_MEMORY|0:125|300\n", "9");
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].state, "OUT_OF_MEMORY");
}

TEST(SlurmRecords, WhatEachEndMeans)
{
    struct Case {
        const char* state;
        bool final;
        // Empty both while a task is still going and when it came to its own end, as with
        // COMPLETED and FAILED. A caller can't take empty text to mean success.
        const char* end;
    };
    const Case cases[] = {
        {"PENDING", false, ""},
        {"RUNNING", false, ""},
        {"COMPLETING", false, ""},
        {"REQUEUED", false, ""},
        {"COMPLETED", true, ""},
        {"FAILED", true, ""},
        {"TIMEOUT", true, "killed by the scheduler: time limit reached"},
        {"OUT_OF_MEMORY", true, "killed by the scheduler: out of memory (memory limit reached)"},
        {"CANCELLED by 1000", true, "cancelled (by the scheduler or a user)"},
        {"CANCELLED+", true, "cancelled (by the scheduler or a user)"},
        {"NODE_FAIL", true, "killed by the scheduler: its node failed"},
        {"PREEMPTED", true, "killed by the scheduler: preempted"},
        {"DEADLINE", true, "killed by the scheduler: deadline reached"},
        {"BOOT_FAIL", true, "killed by the scheduler: its node failed to boot"},
    };
    for (const Case& c : cases) {
        TaskRecord t;
        t.state = c.state;
        EXPECT_EQ(isFinalState(c.state), c.final) << c.state;
        EXPECT_EQ(schedulerEnd(t), c.end) << c.state;
    }
}

/// scontrol and sacct stand-ins on PATH for the life of the object:
/// scontrol's n-th call prints `scontrol[n]` (the last one from then on),
/// sacct prints `sacct` (an empty text: it fails, no accounting).
class FakeScheduler {
public:
    // `scontrol` needs at least one answer, since `back()` on an empty vector is undefined.
    FakeScheduler(const std::vector<std::string>& scontrol, const std::string& sacct)
        : path_(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        const std::string d = dir_.path();
        // Files count from 1 because the script raises its counter before using it.
        for (size_t i = 0; i < scontrol.size(); ++i)
            clitest::writeFile(d + "/answer." + std::to_string(i + 1), scontrol[i]);
        clitest::writeFile(d + "/answer.last", scontrol.back());
        clitest::writeFile(d + "/sacct.txt", sacct);
        // Each call is a new shell, so the call number lives in a file; a missing file reads as 0.
        // With two answers, the third call looks for `answer.3`, doesn't find it and prints
        // `answer.last`.
        program("scontrol", "n=$(cat '" + d + "/count' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '" + d +
                                "/count'\nf='" + d + "'/answer.$n; [ -f \"$f\" ] || f='" + d +
                                "/answer.last'\ncat \"$f\"\n");
        // `-s` holds only for a file with content, which turns an empty text into exit status 1.
        program("sacct", "[ -s '" + d + "/sacct.txt' ] || exit 1\ncat '" + d + "/sacct.txt'\n");
        setenv("PATH", (d + ":" + path_).c_str(), 1);
    }
    // Runs before `dir_` is destroyed, so PATH stops naming the directory first.
    ~FakeScheduler() { setenv("PATH", path_.c_str(), 1); }

private:
    void program(const std::string& name, const std::string& body)
    {
        const std::string file = dir_.path() + "/" + name;
        clitest::writeFile(file, "#!/bin/sh\n" + body);
        // Without the execute bit the lookup on PATH would not run the script.
        chmod(file.c_str(), 0755);
    }
    clitest::TempDir dir_;
    std::string path_;
};

// One complete record for task 0 of job 5, the single task the wait test asks for.
std::string scontrolLine(const std::string& state, const std::string& reason)
{
    return "JobId=5 ArrayJobId=5 ArrayTaskId=0 JobName=velmora-participant JobState=" + state + " Reason=" + reason +
           " ExitCode=0:0 RunTime=00:00:01\n";
}

TEST(SlurmWait, EndsAndSaysWhatItSeesWhenTheStateIsUnreadableOrATaskIsRequeued)
{
    struct Case {
        const char* name;
        std::vector<std::string> scontrol;
        std::string sacct;
        bool ends;          // returns (else: SlurmWaitError after the bounded polls)
        // Callback counts over the whole wait. A task that runs again after a requeue counts as a
        // second start: RUNNING, PENDING, RUNNING, COMPLETED gives 2 starts and 1 requeue.
        // Unreadable output is reported once, even when the same garbage answers every poll.
        int starts, requeues, unreadable;
    };
    const Case cases[] = {
        // A job name with a line break splits the record: sacct follows it.
        {"line-break-in-the-record",
         {"JobId=5 ArrayJobId=5 ArrayTaskId=0 JobName=a\nb JobState=COMPLETED Reason=None ExitCode=0:0\n"},
         "5_0|COMPLETED|0:0|3\n",
         true, 0, 0, 1},
        {"unreadable-without-accounting", {"garbage that is no record\n"}, "", false, 0, 0, 1},
        {"unreadable-then-readable",
         {"garbage\n", scontrolLine("RUNNING", "None"), scontrolLine("COMPLETED", "None")},
         "",
         true, 1, 0, 1},
        // Its node went down: queued again, then run to its end.
        {"requeued",
         {scontrolLine("RUNNING", "None"), scontrolLine("PENDING", "NodeDown"), scontrolLine("RUNNING", "None"),
          scontrolLine("COMPLETED", "None")},
         "",
         true, 2, 1, 0},
        {"requeue-held",
         {scontrolLine("RUNNING", "None"), scontrolLine("REQUEUE_HOLD", "JobHeldAdmin"),
          scontrolLine("RUNNING", "None"), scontrolLine("FAILED", "NonZeroExitCode")},
         "",
         true, 2, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so the call counter starts at 0, and kept alive until the wait
        // is over.
        const FakeScheduler fake(c.scontrol, c.sacct);
        WaitOptions w;
        // Tiny intervals keep the polling quick, and the low limit on failed polls lets the case
        // that never becomes readable end in an error.
        w.firstInterval = 0.001;
        w.maxInterval = 0.002;
        w.maxFailedPolls = 5;
        int starts = 0, requeues = 0, unreadable = 0;
        std::string line;
        w.onStart = [&](const TaskRecord&) { ++starts; };
        w.onRequeue = [&](const TaskRecord&) { ++requeues; };
        w.onUnreadable = [&](const std::string& l) {
            ++unreadable;
            line = l;
        };
        // Stays false only if `waitForJob` throws; an exception of another type is not caught here
        // and fails the test.
        bool ended = false;
        try {
            const std::vector<TaskRecord> t = waitForJob("5", 1, w);
            ended = true;
            EXPECT_TRUE(isFinalState(t.at(0).state)) << t.at(0).state;
        } catch (const SlurmWaitError& e) {
            EXPECT_NE(std::string(e.what()).find("cannot read the state of job 5"), std::string::npos) << e.what();
        }
        EXPECT_EQ(ended, c.ends);
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(requeues, c.requeues);
        EXPECT_EQ(unreadable, c.unreadable);
        // Also holds where nothing was unreadable, as `line` is then still empty. In the
        // line-break case it shows that the split record is reported without its break.
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
    }
}

}  // namespace
}  // namespace velmora::bids
