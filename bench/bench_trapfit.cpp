// Trapezoid fit: the exhaustive reference against the fast search on
// realistic response windows (double-gamma response with noise at several
// signal-to-noise ratios) and pure noise, at n = 33 and n = 72 samples.
// Prints Google Benchmark's table, then a summary with the time per fit,
// the speed-up and the heap bytes requested per call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "estimation/trapfit.h"
#include "estimation/trapfit/trapfit_reference.h"
#include "tests/estimation/trapfit_windows.h"

// Heap accounting: malloc is interposed in this program; the plug-in code
// (linked statically) allocates through it.
extern "C" void* __libc_malloc(size_t size);
static thread_local bool g_counting = false;
static thread_local size_t g_bytes = 0;
static thread_local size_t g_calls = 0;

extern "C" void* malloc(size_t size)
{
    if (g_counting) {
        g_bytes += size;
        ++g_calls;
    }
    return __libc_malloc(size);
}

void* operator new(size_t size)
{
    void* p = malloc(size > 0 ? size : 1);
    if (!p)
        std::abort();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Fit = void (*)(float*, float*, int&, int&, int&, int&, int&, float&, float&, float&, float&, float&, int, int);

struct WindowSet {
    std::string name;
    int n;
    std::vector<std::vector<float>> windows;
};

std::vector<WindowSet> MakeSets()
{
    std::vector<WindowSet> sets;
    std::mt19937 rng(424242);
    for (int n : {33, 72}) {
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

struct Result {
    double seconds = 0.0;
    double bytes = 0.0;
};
std::map<std::string, Result> g_results;  // key "set|impl"

void RunFit(benchmark::State& state, const WindowSet* set, Fit fit, const std::string& key)
{
    std::vector<float> in(set->n), out(set->n);
    int p, i1, i2, i3, i4;
    float L1, L2, L3, mx, mn;
    size_t k = 0;
    // Bytes requested by one pass over the set.
    g_bytes = 0;
    g_counting = true;
    for (const auto& w : set->windows) {
        in = w;
        fit(in.data(), out.data(), p, i1, i2, i3, i4, L1, L2, L3, mx, mn, set->n, 1);
    }
    g_counting = false;
    const double bytes = (double)g_bytes / set->windows.size();
    for (auto _ : state) {
        const auto& w = set->windows[k];
        std::copy(w.begin(), w.end(), in.begin());
        fit(in.data(), out.data(), p, i1, i2, i3, i4, L1, L2, L3, mx, mn, set->n, 1);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(i4);
        k = (k + 1) % set->windows.size();
    }
    state.counters["bytes/call"] = bytes;
    g_results[key].bytes = bytes;
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs) {
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find("/min_time"));
            const double per_iter = r.GetAdjustedRealTime();  // in r.time_unit
            double scale = 1e-9;
            if (r.time_unit == benchmark::kMicrosecond)
                scale = 1e-6;
            else if (r.time_unit == benchmark::kMillisecond)
                scale = 1e-3;
            else if (r.time_unit == benchmark::kSecond)
                scale = 1.0;
            g_results[name.substr(name.find('/') + 1) + "|" + name.substr(0, name.find('/'))].seconds =
                per_iter * scale;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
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
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-14s %14s %14s %10s %16s %16s\n", "windows", "reference/fit", "fast/fit", "speed-up",
                "ref bytes/call", "fast bytes/call");
    for (const auto& s : sets) {
        const Result& r = g_results[s.name + "|reference"];
        const Result& f = g_results[s.name + "|fast"];
        if (r.seconds <= 0.0 || f.seconds <= 0.0)
            continue;
        std::printf("%-14s %11.1f us %11.2f us %9.0fx %16.0f %16.0f\n", s.name.c_str(), r.seconds * 1e6,
                    f.seconds * 1e6, r.seconds / f.seconds, r.bytes, f.bytes);
    }
    return 0;
}
