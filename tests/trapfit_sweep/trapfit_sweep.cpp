// Long sweep: the fast trapezoid search must give bit-identical outputs to
// the exhaustive reference on 100,000 random windows (n = 4..40, every
// window kind), on realistic windows at n = 33 and 72, for every vector
// path this CPU supports; and its lower bounds must hold for every
// placement of a large sample of windows.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "estimation/trapfit/trapfit_reference.h"
#include "estimation/trapfit/trapfit_search.h"
#include "estimation/trapfit/trapfit_steps.h"
#include "tests/estimation/trapfit_windows.h"

using namespace trapfit_detail;
using namespace trapfit_windows;

namespace {

// Keeps failure lines from different worker threads apart.
std::mutex g_report;
std::atomic<long> g_failed{0};
std::atomic<long> g_passed{0};

// `main` picks a path with `i % paths.size()`, so the list must not be empty.
std::vector<SimdPath> SupportedPaths()
{
    std::vector<SimdPath> paths;
    for (SimdPath p : {SimdPath::scalar, SimdPath::avx2, SimdPath::avx512})
        if (simd_path_supported(p))
            paths.push_back(p);
    return paths;
}

void Fail(const std::string& what)
{
    std::lock_guard<std::mutex> lock(g_report);
    // `fetch_add` returns the count before this failure, so the first 20 are printed and later
    // ones are only counted.
    if (g_failed.fetch_add(1) < 20)
        std::printf("FAIL %s\n", what.c_str());
}

// The reference runs once per window and each path is held against that result, so one window adds
// as many passes or failures as there are paths.
void CompareWindow(const std::vector<float>& sig, const std::vector<SimdPath>& paths, const char* what)
{
    const FitOutputs want = run_fit(
        [](float* s, float* f, int& p, int& i1, int& i2, int& i3, int& i4, float& L1, float& L2, float& L3, float& mx,
           float& mn, int n) { bl_trapfit_ext_reference(s, f, p, i1, i2, i3, i4, L1, L2, L3, mx, mn, n, 0); },
        sig);
    for (SimdPath path : paths) {
        const FitOutputs got =
            run_fit([path](float* s, float* f, int& p, int& i1, int& i2, int& i3, int& i4, float& L1, float& L2,
                           float& L3, float& mx, float& mn,
                           int n) { bl_trapfit_ext_path(s, f, p, i1, i2, i3, i4, L1, L2, L3, mx, mn, n, path); },
                    sig);
        const std::string diff = compare_outputs(want, got);
        if (diff.empty())
            g_passed.fetch_add(1);
        else
            Fail(std::string(what) + " path " + std::to_string((int)path) + ": " + diff + " window " + describe(sig));
    }
}

// Tries every placement a < b < c < d and records a single pass or failure for the window. A
// window that `accepts` turns down counts as neither.
void CheckBounds(const std::vector<float>& sig, SimdPath path)
{
    const int n = (int)sig.size();
    int p;
    float maxv, minv;
    window_extremes(sig.data(), n, p, maxv, minv);
    std::vector<float> g(n), model(n);
    for (int i = 0; i < n; ++i)
        g[i] = (sig[i] - minv) / (maxv - minv);
    if (!BoundedSearch::accepts(g.data(), n))
        return;
    BoundedSearch search(g.data(), n, path);
    long bad = 0;
    // The limits leave room for a before b and for d after c. At n = 4 only the placement 0, 1, 2,
    // 3 remains.
    for (int b = 1; b <= n - 3; ++b) {
        for (int c = b + 1; c <= n - 2; ++c) {
            // Depends on b and c alone, so it has to hold for every a and d around them. Taking
            // the largest of the three means one bound that is too high is enough to fail.
            const double pair = std::max({search.pair_bound(b, c, path), search.pair_bound_relaxed(b, c),
                                          search.pair_bound_within(b, c, -HUGE_VAL, path)});
            for (int a = 0; a < b; ++a) {
                const double triple = search.triple_bound(a, b, c, path);
                for (int d = c + 1; d < n; ++d) {
                    const float want = reference_placement_score(g.data(), model.data(), a, b, c, d, n);
                    const float s = search.score(a, b, c, d);
                    const double bound = std::max({search.placement_bound(a, b, c, d, path), triple, pair});
                    // The score must match the reference, and no bound may exceed it. Equality is
                    // allowed, but there is no tolerance for rounding.
                    if (!same_float(s, want) || bound > (double)s)
                        ++bad;
                }
            }
        }
    }
    if (bad)
        Fail("bounds: " + std::to_string(bad) + " placements, window " + describe(sig));
    else
        g_passed.fetch_add(1);
}

// Runs job(i) for i = 0..count-1 on a few threads.
template <typename Job>
void Parallel(long count, Job job)
{
    // The standard lets this return 0 when the number is unknown.
    unsigned threads = std::thread::hardware_concurrency();
    if (threads == 0)
        threads = 2;
    if (threads > 8)
        threads = 8;
    // Workers draw the next index from this counter, so slow windows don't hold up a fixed share
    // of the work. Each stops at its first index of `count` or more.
    std::atomic<long> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (long i; (i = next.fetch_add(1)) < count;)
                job(i);
        });
    // The threads refer to this function's locals, so all must finish before it returns. They also
    // share one `job`, which must bear concurrent calls.
    for (auto& th : pool)
        th.join();
}

}  // namespace

int main()
{
    const std::vector<SimdPath> paths = SupportedPaths();
    std::printf("vector paths:");
    for (SimdPath p : paths)
        std::printf(" %d", (int)p);
    std::printf("\n");

    // Random windows of every kind, n = 4..40.
    const long windows = 100000;
    Parallel(windows, [&](long i) {
        // The seed depends on i alone, so a window is the same whichever thread makes it.
        std::mt19937 rng(1000003u * (unsigned)i + 17u);
        const Kind kind = (Kind)(i % (long)Kind::count);
        // The kind changes with every i and the size only after a full round of kinds; 37 sizes
        // from 4 give 4..40.
        const int n = 4 + (int)((i / (long)Kind::count) % 37);
        CompareWindow(make_window(kind, n, rng), paths, kind_name(kind));
    });
    std::printf("random windows done\n");

    // Realistic windows.
    Parallel(400, [&](long i) {
        std::mt19937 rng(77u + (unsigned)i);
        const double snr = 1.0 + (double)(i % 20);
        CompareWindow(response_window(33, 0.5, snr, rng), paths, "response n=33");
        // Adds a noise window for every fourth i, 100 in all.
        if (i % 4 == 0)
            CompareWindow(noise_window(33, rng), paths, "noise n=33");
    });
    Parallel(24, [&](long i) {
        std::mt19937 rng(991u + (unsigned)i);
        const double snr = 1.0 + (double)(i % 12) * 2.0;
        // Takes i = 5, 11, 17 and 23, leaving 20 response windows.
        if (i % 6 == 5)
            CompareWindow(noise_window(72, rng), paths, "noise n=72");
        else
            CompareWindow(response_window(72, 0.25, snr, rng), paths, "response n=72");
    });
    std::printf("realistic windows done\n");

    // Bounds, placement by placement.
    Parallel(1200, [&](long i) {
        std::mt19937 rng(555u + (unsigned)i);
        const Kind kinds[] = {Kind::gaussian, Kind::quantised, Kind::large, Kind::trapezoid, Kind::response};
        const Kind kind = kinds[i % 5];
        const int n = 4 + (int)((i / 5) % 27);
        // One path per window, as the placements grow steeply: n = 30, the largest size here,
        // already has 27,405.
        CheckBounds(make_window(kind, n, rng), paths[i % paths.size()]);
    });
    std::printf("bounds done\n");

    std::printf("%ld passed, %ld failed\n", g_passed.load(), g_failed.load());
    // All workers have been joined by now, so the counts are final; the exit status is 0 only
    // without failures.
    return g_failed.load() == 0 ? 0 : 1;
}
