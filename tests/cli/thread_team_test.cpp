// The team of threads: every task and every unit of a range is done exactly
// once whatever the thread count, chunks are the fixed pieces of the range,
// a worker's number names one thread at a time, a failing task neither
// stops the others nor hides which task failed first, each worker number
// runs once with the first on the calling thread, the chunk size keeps its
// bounds, and an interrupt while files are written on several threads
// leaves no temporary file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "common/thread_team.h"
#include "host/commands/interrupts.h"
#include "host/common/output_file.h"
#include "host/common/temporary_file.h"

namespace {

using velmora::ThreadTeam;

TEST(ThreadTeam, EveryTaskRunsOnceAndTheFirstFailureInOrderIsRethrown)
{
    struct Case {
        int64_t count;
        int threads;
        std::vector<int64_t> failing;
        std::string rethrown;
    };
    // Task 3 fails late (after a pause): on several threads task 7 fails
    // first in time, yet task 3's failure is the one a loop would meet.
    const Case cases[] = {
        {0, 4, {}, ""},
        {1, 8, {}, ""},
        {17, 1, {}, ""},
        {17, 3, {}, ""},
        {200, 8, {}, ""},
        {10, 1, {7, 3}, "task 3"},
        {10, 4, {7, 3}, "task 3"},
        {50, 8, {49}, "task 49"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " tasks on " + std::to_string(c.threads) + " threads");
        std::vector<std::atomic<int>> runs(size_t(c.count));
        std::string thrown;
        try {
            ThreadTeam(c.threads).runTasks(c.count, [&](int64_t i) {
                runs[size_t(i)]++;
                if (i == 3)
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                for (int64_t f : c.failing)
                    if (f == i)
                        throw std::runtime_error("task " + std::to_string(i));
            });
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        for (int64_t i = 0; i < c.count; i++)
            EXPECT_EQ(runs[size_t(i)].load(), 1) << "task " << i;
        EXPECT_EQ(thrown, c.rethrown);
    }
}

TEST(ThreadTeam, ChunksCoverTheRangeOnceInFixedPiecesWithOneThreadPerWorker)
{
    struct Case {
        int64_t count, chunk;
        int threads;
    };
    const Case cases[] = {{0, 4, 3}, {1, 64, 8}, {100, 7, 1}, {100, 7, 3}, {1000, 1, 8}, {1000, 64, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " in chunks of " + std::to_string(c.chunk) + " on " +
                     std::to_string(c.threads) + " threads");
        std::vector<std::atomic<int>> done(size_t(c.count));
        std::vector<std::atomic<int>> busy(size_t(c.threads));
        std::atomic<int> badChunks{0}, sharedWorkers{0};
        ThreadTeam(c.threads).forEachChunk(c.count, c.chunk, [&](int64_t first, int64_t last, int worker) {
            if (worker < 0 || worker >= c.threads || first % c.chunk != 0 ||
                last != std::min(c.count, first + c.chunk)) {
                badChunks++;
                return;
            }
            if (busy[size_t(worker)]++ != 0)
                sharedWorkers++;
            for (int64_t u = first; u < last; u++)
                done[size_t(u)]++;
            busy[size_t(worker)]--;
        });
        EXPECT_EQ(badChunks.load(), 0);
        EXPECT_EQ(sharedWorkers.load(), 0);
        for (int64_t u = 0; u < c.count; u++)
            ASSERT_EQ(done[size_t(u)].load(), 1) << "unit " << u;
    }
}

TEST(ThreadTeam, EachWorkerNumberRunsOnceWithTheFirstOnTheCallingThread)
{
    for (int threads : {0, 1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads asked");
        const ThreadTeam team(threads);
        const int size = std::max(threads, 1);
        ASSERT_EQ(team.size(), size);
        std::vector<std::atomic<int>> calls(static_cast<size_t>(size));
        std::atomic<bool> firstOnCaller{false};
        const std::thread::id caller = std::this_thread::get_id();
        const int ran = team.runEach([&](int worker) {
            calls[size_t(worker)]++;
            if (worker == 0)
                firstOnCaller = std::this_thread::get_id() == caller;
        });
        EXPECT_EQ(ran, size);
        for (int w = 0; w < size; w++)
            EXPECT_EQ(calls[size_t(w)].load(), 1) << "worker " << w;
        EXPECT_TRUE(firstOnCaller.load());
    }
}

TEST(ThreadTeam, ChunksAreAboutSixteenPerThreadWithinTheirBounds)
{
    struct Case {
        int64_t count;
        int threads;
        int64_t most, chunk;
    };
    const Case cases[] = {
        {0, 4, 64, 1},         // nothing to split: still 1
        {10, 8, 64, 1},        // fewer items than chunks wanted
        {1600, 4, 64, 25},     // 16 chunks per thread
        {1615, 4, 64, 25},     // rounded down
        {1000000, 2, 64, 64},  // capped at the most
        {1000000, 2, 0, 1},    // a most below 1 is 1
        {320, 0, 64, 20},      // a team of 0 threads is one of 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThreadTeam(c.threads).chunkFor(c.count, c.most), c.chunk)
            << c.count << " items on " << c.threads << " threads, at most " << c.most;
}

// Eight threads write files without end until SIGINT; whenever it comes,
// the folder then holds complete files only.
TEST(ThreadTeam, AnInterruptWhileThreadsWriteLeavesNoTemporaryFile)
{
    velmora::clitest::TempDir dir;
    const std::string bytes(1 << 14, 'x');
    for (int trial = 0; trial < 20; trial++) {
        const std::string folder = dir / ("trial-" + std::to_string(trial));
        std::filesystem::create_directories(folder);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            velmora::cli::installInterruptHandlers();
            // Writes refused once the interrupt is being handled are
            // retried: no thread ends before the process does.
            ThreadTeam(8).runTasks(8, [&](int64_t task) {
                for (long k = 0;; k++) {
                    try {
                        velmora::host::writeFileChecked(
                            folder + "/file-" + std::to_string(task) + "-" + std::to_string(k % 50), bytes);
                    } catch (const velmora::host::WriteError&) {
                    }
                }
            });
            _exit(0);
        }
        // Once the writers are at work, at a different moment each trial.
        for (int wait = 0; wait < 5000 && std::filesystem::is_empty(folder); wait++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 1300 * trial));
        kill(pid, SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << "status " << status;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_FALSE(velmora::host::isTemporaryName(entry.path().filename().string()))
                << "trial " << trial << ": " << entry.path();
    }
}

}  // namespace
