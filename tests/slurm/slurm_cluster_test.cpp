// Jobs on a real SLURM cluster: submission, the wait, task states, the
// dependency of a later step and refused submissions. Run under with-slurm,
// which starts a private cluster and sets SLURM_CONF; skipped without one.
#include "host/bids/slurm_submit.h"
#include "host/bids/slurm_wait.h"

#include "cli_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::bids {
namespace {

using clitest::TempDir;

// Drives the submission and waiting functions directly, without the velmora command. Scripts and
// logs of a test share its own temporary folder.
class Cluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("SLURM_CONF") == nullptr)
            GTEST_SKIP() << "no test cluster (run through tests/slurm/with-slurm)";
    }

    // Writes `tasks` as a batch script in the temporary folder and submits it.
    std::string submit(const std::vector<std::vector<std::string>>& tasks, bool array,
                       const std::vector<std::string>& userOptions = {}, const std::string& afterOk = "")
    {
        // Numbered because a test may submit several jobs, each of which needs its own script
        // file.
        const std::string script = dir / ("job" + std::to_string(scripts++) + ".sh");
        clitest::writeFile(script, batchScript(tasks, {"cluster test"}));
        SbatchRequest r;
        r.script = script;
        r.jobName = "velmora-test";
        // 0 asks for a single job and not for an empty array. The log pattern below has to follow
        // the same choice, since the tests look the logs up by job id, with the task index for
        // arrays.
        r.arrayTasks = array ? tasks.size() : 0;
        r.output = array ? arrayLogPattern(dir.path()) : jobLogPattern(dir.path());
        r.memoryMiB = 256;
        r.afterOk = afterOk;
        r.userOptions = userOptions;
        // A refusal by sbatch leaves here as a SlurmError, which RefusedSubmissionNamesTheReason
        // relies on.
        return submitJob(sbatchCommand(r));
    }

    // Short polling intervals, since the jobs in these tests end almost at once.
    static WaitOptions quick()
    {
        WaitOptions w;
        w.firstInterval = 0.2;
        w.maxInterval = 1;
        return w;
    }

    TempDir dir;
    int scripts = 0;
};

TEST_F(Cluster, ArrayTasksRunAndEndAsReported)
{
    const std::vector<std::string> words = {"a'b", "$(touch MARKER)", "two words", "", "; exit 9"};
    // printf repeats its format for every argument, so each word comes out in brackets on its own
    // line. The brackets make the empty word visible, and a word that was split would add a line.
    std::vector<std::string> echo = {"printf", "[%s]\\n"};
    std::string expected;
    for (const std::string& w : words) {
        echo.push_back(w);
        expected += "[" + w + "]\n";
    }
    const std::string id =
        submit({echo, {"sh", "-c", "echo 'participant 02 failed: no events' >&2; exit 3"}, {"true"}}, true);
    std::vector<size_t> endedOrder;
    WaitOptions w = quick();
    // Collects the tasks as they are reported. Just the number is checked later, because tasks of
    // an array may end in any order.
    w.onEnd = [&](const TaskRecord& t) { endedOrder.push_back(t.index); };
    const std::vector<TaskRecord> t = waitForJob(id, 3, w);

    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].state, "COMPLETED");
    EXPECT_EQ(t[1].state, "FAILED");
    EXPECT_EQ(t[1].exitCode, 3);
    // Empty because the program ended by itself with status 3; the text is kept for ends brought
    // about by the scheduler.
    EXPECT_EQ(schedulerEnd(t[1]), "");
    EXPECT_EQ(t[2].state, "COMPLETED");
    EXPECT_EQ(endedOrder.size(), 3u);
    EXPECT_EQ(clitest::readFile(arrayTaskLog(dir.path(), id, 0)), expected);
    // The message was written to standard error, so this also shows that the task's log receives
    // that stream.
    EXPECT_EQ(clitest::readFile(arrayTaskLog(dir.path(), id, 1)), "participant 02 failed: no events\n");
    EXPECT_FALSE(clitest::exists(dir / "MARKER"));
}

TEST_F(Cluster, StepAfterAFailedArrayIsCancelledNotLeftWaiting)
{
    const std::string array = submit({{"true"}, {"false"}}, true);
    // Submitted without waiting for the array, so the dependency alone has to hold this job back.
    const std::string group = submit({{"touch", dir / "group-ran"}}, false, {}, array);
    const std::vector<TaskRecord> a = waitForJob(array, 2, quick());
    EXPECT_EQ(a[1].state, "FAILED");
    // Returns only if the job reaches an end. A dependency that can no longer be met must cancel
    // the job, or it would stay queued.
    const std::vector<TaskRecord> g = waitForJob(group, 1, quick());
    EXPECT_EQ(schedulerEnd(g[0]), "cancelled (by the scheduler or a user)") << g[0].state;
    EXPECT_FALSE(clitest::exists(dir / "group-ran"));

    // After a successful array the step runs.
    const std::string ok = submit({{"true"}}, true);
    // Reuses the file that the cancelled step did not create, so its presence afterwards comes
    // from this job.
    const std::string after = submit({{"touch", dir / "group-ran"}}, false, {}, ok);
    EXPECT_EQ(waitForJob(after, 1, quick())[0].state, "COMPLETED");
    EXPECT_TRUE(clitest::exists(dir / "group-ran"));
    EXPECT_TRUE(clitest::exists(jobLog(dir.path(), after)));
}

TEST_F(Cluster, RefusedSubmissionNamesTheReason)
{
    try {
        // The submission has to throw; if it returns, FAIL records the error and leaves the test.
        submit({{"true"}}, true, {"--partition=velmora-no-such-partition"});
        FAIL() << "submitted";
    } catch (const SlurmError& e) {
        EXPECT_NE(std::string(e.what()).find("SLURM refused the job: sbatch: error:"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("partition"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace velmora::bids
