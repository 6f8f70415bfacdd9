// One host process, one plug-in object, many runs.
//
// The plug-in library is loaded once and one object is created and
// initialised once; it then executes --iterations runs (default 500) that
// cycle through every scenario of run_scenarios (all access modes, raw and
// GLM sources, numeric oddities, early exits). Each run's complete record —
// result, host calls, log, dialogs, maps bit for bit, files written — must
// equal the record of the same scenario run by a fresh process (this
// program started again with --single-scenario=N, which loads the plug-in,
// runs that one scenario and prints the record's digest). Heap in use and
// resident size must stay flat between the end of the first cycle (when
// every code path has run once) and the last run.
//
// The long process estimates voxels on 4 threads, the fresh processes on
// one: the records match only if the threads change nothing, and when the
// runs are over the process has no more threads than after the first cycle.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "host/standin/plugin_loader.h"
#include "tests/reliability/run_scenarios.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers replace the allocator, and their shadow memory makes the
// resident size no measure of the program's own: the heap in use comes from
// the sanitizer runtime's allocator interface (gcc ships no header).
// ThreadSanitizer also keeps state for every thread a run started.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define VELMORA_SANITIZER_HEAP 1
#else
#define VELMORA_SANITIZER_HEAP 0
#endif

namespace {

using velmora::reliability::digest;
using velmora::reliability::makeScenario;
using velmora::reliability::RunRecord;
using velmora::reliability::scenarioCount;

int gIterations = 500;
std::string gSelf;

// Resident set size in bytes (second field of /proc/self/statm, in pages).
long residentBytes()
{
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// Threads of this process (the Threads: line of /proc/self/status).
int threadCount()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    int threads = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "Threads: %d", &threads) == 1)
            break;
    std::fclose(f);
    return threads;
}

// Bytes of heap the program holds (allocated and not yet freed).
long heapInUse()
{
#if VELMORA_SANITIZER_HEAP
    return long(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return long(m.uordblks + m.hblkhd);
#endif
}

struct FreshResult {
    uint64_t digest = 0;
    int executed = -1, result = -1;
};

// Runs scenario `index` in a new process and reads its digest.
FreshResult freshProcessRun(int index)
{
    FreshResult r;
    const std::string cmd = "VELMORA_THREADS=1 '" + gSelf + "' --single-scenario=" + std::to_string(index);
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char line[256] = {0};
    while (std::fgets(line, sizeof line, p) != nullptr) {
        uint64_t d;
        int e, res;
        if (std::sscanf(line, "digest %" SCNx64 " executed %d result %d", &d, &e, &res) == 3) {
            r.digest = d;
            r.executed = e;
            r.result = res;
        }
    }
    const int status = pclose(p);
    if (status != 0)
        r.executed = -1;
    return r;
}

TEST(LongRunning, RepeatedRunsMatchFreshProcessesAndMemoryStaysFlat)
{
    const int count = scenarioCount();
    ASSERT_GE(gIterations, count) << "at least one cycle through the scenarios";

    // Reference records, each from a fresh process.
    std::map<int, FreshResult> fresh;
    for (int s = 0; s < count; s++) {
        fresh[s] = freshProcessRun(s);
        ASSERT_EQ(fresh[s].executed, 1) << "fresh run of scenario " << s << " failed";
    }

    setenv("VELMORA_THREADS", "4", 1);
    int threadsBefore = 0;

    // One library, one object, initialised once, with a scratch workspace.
    std::string error;
    std::unique_ptr<velmora::host::PluginLibrary> lib = velmora::host::PluginLibrary::open(VELMORA_PLUGIN_PATH, error);
    ASSERT_TRUE(lib) << error;
    velmora::host::Workspace initWs;
    velmora::host::setCurrentWorkspace(&initWs);
    std::unique_ptr<TMZRPluginInterface> plugin(lib->create());
    ASSERT_TRUE(plugin->initPlugin());
    velmora::host::setCurrentWorkspace(nullptr);

    long rssBefore = 0, heapBefore = 0;
    int mismatches = 0, unknownDialogs = 0;
    std::map<std::string, int> results;
    for (int i = 0; i < gIterations; i++) {
        const int s = i % count;
        velmora::reliability::Scenario scenario = makeScenario(s);
        const RunRecord r = velmora::reliability::runScenario(scenario, plugin.get());
        unknownDialogs += int(r.unknownDialogs.size());
        if (digest(r.text) != fresh[s].digest || int(r.result) != fresh[s].result) {
            if (++mismatches <= 5)
                ADD_FAILURE() << "run " << i << " (scenario " << s << ", " << scenario.name
                              << ") differs from a fresh process's run";
        }
        if (i < count)
            results[scenario.name] = int(r.result);
        if (i == count - 1) {
            rssBefore = residentBytes();
            heapBefore = heapInUse();
            // After a cycle of runs (a sanitizer may have started its own
            // helper thread by then).
            threadsBefore = threadCount();
        }
    }
    const long rssAfter = residentBytes();
    const long heapAfter = heapInUse();
    EXPECT_EQ(threadCount(), threadsBefore) << "a thread of a run outlived it";
    unsetenv("VELMORA_THREADS");

    std::printf("runs: %d over %d scenarios, %d differing from a fresh process\n", gIterations, count, mismatches);
    std::printf("resident: %ld KiB after the first cycle, %ld KiB after run %d (%+ld KiB)\n", rssBefore / 1024,
                rssAfter / 1024, gIterations, (rssAfter - rssBefore) / 1024);
    std::printf("heap in use: %ld bytes after the first cycle, %ld bytes after run %d (%+ld)\n", heapBefore, heapAfter,
                gIterations, heapAfter - heapBefore);
    ::testing::Test::RecordProperty("resident_kib_before", std::to_string(rssBefore / 1024));
    ::testing::Test::RecordProperty("resident_kib_after", std::to_string(rssAfter / 1024));

    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(unknownDialogs, 0) << "a scenario met a dialog its answers do not cover";
    // Both outcomes occur: normal ends and early stops.
    int ones = 0;
    for (const auto& [name, result] : results)
        ones += result;
    EXPECT_GT(ones, 0);
    EXPECT_LT(ones, count);

    // Nothing of a run may stay on the heap.
    EXPECT_LE(heapAfter - heapBefore, 4096) << "heap grew over the runs";
#if !VELMORA_SANITIZER_HEAP
    // Resident size may move by a few pages (allocator trimming, page cache
    // of the files written); a leak of even a few kB per run would show.
    EXPECT_LE(rssAfter - rssBefore, 512 * 1024) << "resident size grew over the runs";
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        gSelf = self;
    }
#if !VELMORA_SANITIZER_HEAP
    // The allocator's per-thread caches keep freed chunks that it reports as
    // in use, and they fill towards their bound over the first few hundred
    // runs (about 8 kB here), which would read as growth. The program starts
    // itself again with those caches off, so that the heap in use is what the
    // runs hold.
    if (std::getenv("GLIBC_TUNABLES") == nullptr && !gSelf.empty()) {
        setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
        execv(gSelf.c_str(), argv);
        std::perror("execv");
        return 1;
    }
#endif
    for (int a = 1; a < argc; a++) {
        if (std::strncmp(argv[a], "--single-scenario=", 18) == 0) {
            velmora::reliability::Scenario s = makeScenario(std::atoi(argv[a] + 18));
            const RunRecord r = velmora::reliability::runScenarioFresh(s, VELMORA_PLUGIN_PATH);
            if (std::getenv("VELMORA_DUMP_RECORD"))
                std::fputs(r.text.c_str(), stderr);
            std::printf("digest %016" PRIx64 " executed %d result %d\n", digest(r.text), int(r.executed),
                        int(r.result));
            return 0;
        }
        if (std::strncmp(argv[a], "--iterations=", 13) == 0)
            gIterations = std::atoi(argv[a] + 13);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
