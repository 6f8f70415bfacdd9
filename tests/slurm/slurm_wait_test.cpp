// Reading SLURM's answers about a job's tasks, and what a task's end means.
#include "host/bids/slurm_wait.h"

#include <gtest/gtest.h>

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

TEST(SlurmRecords, ScontrolTasksOneByOne)
{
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
    EXPECT_EQ(t[4].signal, 15);
    EXPECT_EQ(t[4].seconds, 86400 + 71);

    const std::vector<TaskRecord> single = parseScontrolJobs(kScontrol, "20");
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].index, 0u);
    EXPECT_EQ(single[0].state, "RUNNING");
    EXPECT_EQ(single[0].seconds, 62);

    EXPECT_TRUE(parseScontrolJobs(kScontrol, "1").empty());
    EXPECT_TRUE(parseScontrolJobs("JobId=10 ArrayJobId=10 ArrayTaskId=0-99999999 JobState=PENDING\n", "10").empty());
}

TEST(SlurmRecords, SacctTasks)
{
    const std::vector<TaskRecord> t = parseSacctJobs(
        "7_0|COMPLETED|0:0|12\n7_1|CANCELLED by 0|0:15|40\n7_[2-3]|PENDING|0:0|0\n8_0|FAILED|1:0|1\n", "7");
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].state, "COMPLETED");
    EXPECT_EQ(t[0].seconds, 12);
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

}  // namespace
}  // namespace velmora::bids
