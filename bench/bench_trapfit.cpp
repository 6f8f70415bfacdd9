// Trapezoid fit: the exhaustive reference against the fast search on
// realistic response windows (double-gamma response with noise at several
// signal-to-noise ratios) and pure noise, at n = 33 and n = 72 samples.
// Prints Google Benchmark's table, then a summary with the time per fit,
// the speed-up and the heap bytes requested per call; then the run's case:
// 5,000 response windows of 33 samples (signal-to-noise 2 to 8, as in
// bench_run) fitted with one reused workspace, as the run's threads fit
// them, on the dispatched path and on every vector path this CPU has.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "estimation/trapfit.h"
#include "estimation/trapfit/trapfit_reference.h"
#include "estimation/trapfit/trapfit_search.h"
#include "estimation/trapfit/trapfit_workspace.h"
#include "tests/estimation/trapfit_windows.h"

// Heap accounting: malloc is interposed in this program; the plug-in code
// (linked statically) allocates through it.
extern "C" void* __libc_malloc(size_t size);
// Per thread, so allocations made by other threads neither disturb the count nor need a lock.
static thread_local bool g_counting = false;
static thread_local size_t g_bytes = 0;
static thread_local size_t g_calls = 0;

// Adds up the bytes requested, not the bytes in use: a block that is freed and requested again
// counts twice. The block comes from glibc's own allocator, so the ordinary free releases it.
extern "C" void* malloc(size_t size)
{
    if (g_counting) {
        g_bytes += size;
        ++g_calls;
    }
    return __libc_malloc(size);
}

// Not inlined: a caller that saw both would take the free() below for a
// mismatch with operator new.
__attribute__((noinline)) void* operator new(size_t size)
{
    // Goes through the malloc above, so C++ allocations are counted too. A size of 0 becomes 1
    // because operator new must not return null; running out of memory ends the program instead of
    // throwing.
    void* p = malloc(size > 0 ? size : 1);
    if (!p)
        std::abort();
    return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Windows of one kind, each of n samples. The name is used in the benchmark's name and in the key
// of g_results, so it must be unique.
struct WindowSet {
    std::string name;
    int n;
    std::vector<std::vector<float>> windows;
};

std::vector<WindowSet> MakeSets()
{
    std::vector<WindowSet> sets;
    // One generator feeds all the sets in turn, so adding a set or changing a count alters the
    // windows of the sets after it.
    std::mt19937 rng(424242);
    for (int n : {33, 72}) {
        // The spacing keeps the windows of similar length: 32 steps of 0.5 s make 16 s, 71 steps
        // of 0.25 s make 17.75 s.
        const double dt = n == 33 ? 0.5 : 0.25;
        const int count = n == 33 ? 16 : 4;
        for (double snr : {2.0, 5.0, 20.0}) {
            WindowSet s{"n" + std::to_string(n) + "/snr" + std::to_string((int)snr), n, {}};
            for (int k = 0; k < count; ++k)
                s.windows.push_back(trapfit_windows::response_window(n, dt, snr, rng));
            sets.push_back(s);
        }
        WindowSet s{"n" + std::to_string(n) + "/noise", n, {}};
        for (int k = 0; k < count; ++k)
            s.windows.push_back(trapfit_windows::noise_window(n, rng));
        sets.push_back(s);
    }
    return sets;
}

/// The run's windows: 5,000 responses of 33 samples at signal-to-noise 2..8.
WindowSet MakeRunSet()
{
    // A seed of its own, so these windows do not depend on what MakeSets draws.
    std::mt19937 rng(2026);
    WindowSet s{"n33/run", 33, {}};
    for (int k = 0; k < 5000; ++k)
        s.windows.push_back(trapfit_windows::response_window(33, 0.5, 2.0 + (k % 7), rng));
    return s;
}

const char* PathName(trapfit_detail::SimdPath path)
{
    switch (path) {
    case trapfit_detail::SimdPath::scalar: return "scalar";
    case trapfit_detail::SimdPath::avx2: return "avx2";
    case trapfit_detail::SimdPath::avx512: return "avx512";
    }
    // Reached only by a value outside the three enumerators.
    return "?";
}

// Filled from two sides: RunFit stores the bytes, SummaryReporter the seconds. Both must form the
// same key, or the summary finds half a result.
struct Result {
    double seconds = 0.0;
    double bytes = 0.0;
};
// For example "n33/snr2|fast" or "n33/run|avx2".
std::map<std::string, Result> g_results;  // key "set|impl"

/// Times `fit` (any callable with bl_trapfit_ext's arguments) over the set.
template <typename Fit>
void RunFit(benchmark::State& state, const WindowSet* set, Fit fit, const std::string& key)
{
    // Allocated before counting starts, so these buffers are not charged to the fit.
    std::vector<float> in(set->n), out(set->n);
    int p, i1, i2, i3, i4;
    float L1, L2, L3, mx, mn;
    size_t k = 0;
    // Bytes requested by one pass over the set.
    g_bytes = 0;
    g_counting = true;
    // An untimed pass that measures memory, so counting never runs inside the timed loop. Copying
    // w into `in` needs no allocation, as both hold n samples.
    for (const auto& w : set->windows) {
        in = w;
        fit(in.data(), out.data(), p, i1, i2, i3, i4, L1, L2, L3, mx, mn, set->n, 1);
    }
    g_counting = false;
    // The mean per fit. The library may call this function several times while it settles the
    // iteration count, and the last call's value stays. With a reused workspace, buffers grown in
    // an earlier call are then no longer counted.
    const double bytes = (double)g_bytes / set->windows.size();
    for (auto _ : state) {
        const auto& w = set->windows[k];
        // The fit takes a non-const pointer, so each iteration starts from a fresh copy. The copy
        // is timed, at the same cost for each implementation.
        std::copy(w.begin(), w.end(), in.begin());
        fit(in.data(), out.data(), p, i1, i2, i3, i4, L1, L2, L3, mx, mn, set->n, 1);
        // Makes the results count as used, so the compiler cannot drop the work being timed.
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(i4);
        // Cycles through the set, so the time per iteration is an average over its windows.
        k = (k + 1) % set->windows.size();
    }
    state.counters["bytes/call"] = bytes;
    g_results[key].bytes = bytes;
}

// Prints the usual console table and also keeps each time in g_results, from which main prints the
// summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs) {
            std::string name = r.benchmark_name();
            // The library appends the minimum time to the name, as in
            // "fast/n33/snr2/min_time:0.300". Left in place, it would give a key that RunFit never
            // wrote.
            name = name.substr(0, name.find("/min_time"));
            const double per_iter = r.GetAdjustedRealTime();  // in r.time_unit
            // The time comes in the benchmark's own unit and is stored in seconds; nanoseconds are
            // the default case.
            double scale = 1e-9;
            if (r.time_unit == benchmark::kMicrosecond)
                scale = 1e-6;
            else if (r.time_unit == benchmark::kMillisecond)
                scale = 1e-3;
            else if (r.time_unit == benchmark::kSecond)
                scale = 1.0;
            // Swaps the parts around the first slash: "fast/n33/snr2" becomes "n33/snr2|fast". The
            // set name contains a slash itself, so an implementation name must not.
            g_results[name.substr(name.find('/') + 1) + "|" + name.substr(0, name.find('/'))].seconds =
                per_iter * scale;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    // The benchmarks registered below hold references to these sets and run much later, so the
    // vector must neither move nor change after this.
    static const std::vector<WindowSet> sets = MakeSets();
    for (const auto& s : sets) {
        benchmark::RegisterBenchmark(
            ("reference/" + s.name).c_str(),
            [&s](benchmark::State& st) { RunFit(st, &s, bl_trapfit_ext_reference, s.name + "|reference"); })
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(s.n == 33 ? 0.3 : 1.0);
        benchmark::RegisterBenchmark(("fast/" + s.name).c_str(),
                                     [&s](benchmark::State& st) { RunFit(st, &s, bl_trapfit_ext, s.name + "|fast"); })
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.3);
    }
    // The run's case: a workspace kept across fits, the dispatched path and
    // each supported path forced.
    static const WindowSet run = MakeRunSet();
    // One workspace serves the dispatched and the forced paths. That works because the benchmarks
    // run one after another; it must not be shared between benchmark threads.
    static trapfit_detail::FitWorkspace workspace;
    benchmark::RegisterBenchmark("dispatched/n33/run",
                                 [](benchmark::State& st) {
                                     RunFit(
                                         st, &run,
                                         [](float* s, float* f, int& p, int& i1, int& i2, int& i3, int& i4, float& L1,
                                            float& L2, float& L3, float& mx, float& mn, int n, int rtb) {
                                             bl_trapfit_ext_in(workspace, s, f, p, i1, i2, i3, i4, L1, L2, L3, mx, mn,
                                                               n, rtb);
                                         },
                                         "n33/run|dispatched");
                                 })
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.5);
    for (auto path :
         {trapfit_detail::SimdPath::scalar, trapfit_detail::SimdPath::avx2, trapfit_detail::SimdPath::avx512}) {
        // Forcing a path whose instructions the CPU lacks would stop the program, so such a path
        // is not registered and has no line in the summary.
        if (!trapfit_detail::simd_path_supported(path))
            continue;
        const std::string name = PathName(path);
        // The path and its name are captured by value, because the loop variables are gone when
        // the benchmark runs.
        benchmark::RegisterBenchmark((name + "/n33/run").c_str(),
                                     [path, name](benchmark::State& st) {
                                         // The adapter gives this function the argument list
                                         // RunFit expects. Its last integer is ignored, since the
                                         // call takes the path in that place.
                                         RunFit(
                                             st, &run,
                                             [path](float* s, float* f, int& p, int& i1, int& i2, int& i3, int& i4,
                                                    float& L1, float& L2, float& L3, float& mx, float& mn, int n, int) {
                                                 trapfit_detail::bl_trapfit_ext_path_in(
                                                     workspace, s, f, p, i1, i2, i3, i4, L1, L2, L3, mx, mn, n, path);
                                             },
                                             "n33/run|" + name);
                                     })
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.5);
    }
    // Takes the library's own options, such as a filter, out of argv before the benchmarks run.
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-14s %14s %14s %10s %16s %16s\n", "windows", "reference/fit", "fast/fit", "speed-up",
                "ref bytes/call", "fast bytes/call");
    for (const auto& s : sets) {
        // Looking up a missing key inserts a zero result, so a set left out by a filter is caught
        // by the test below, which also prevents a division by zero.
        const Result& r = g_results[s.name + "|reference"];
        const Result& f = g_results[s.name + "|fast"];
        if (r.seconds <= 0.0 || f.seconds <= 0.0)
            continue;
        // Speed-up is reference time over fast time: 500 us against 5 us prints 100x.
        std::printf("%-14s %11.1f us %11.2f us %9.0fx %16.0f %16.0f\n", s.name.c_str(), r.seconds * 1e6,
                    f.seconds * 1e6, r.seconds / f.seconds, r.bytes, f.bytes);
    }
    std::printf("\nThe run's windows (%zu at n = 33, one workspace), dispatched path %s:\n", run.windows.size(),
                PathName(trapfit_detail::fastest_simd_path()));
    const std::string keys[] = {"dispatched", "scalar", "avx2", "avx512"};
    for (const std::string& key : keys) {
        // Here find leaves the map unchanged, and paths that were unsupported or filtered out are
        // passed over.
        const auto found = g_results.find("n33/run|" + key);
        if (found != g_results.end() && found->second.seconds > 0.0)
            std::printf("  %-10s %8.2f us/fit %10.0f bytes/call\n", key.c_str(), found->second.seconds * 1e6,
                        found->second.bytes);
    }
    return 0;
}
