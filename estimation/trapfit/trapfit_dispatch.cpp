// Which path fits, and the search entry: NaN windows, the plain search for
// windows the bounded search does not take, the bounded search otherwise.
#include <chrono>
#include <cmath>
#include <initializer_list>

#include "estimation/trapfit/trapfit_search.h"

namespace trapfit_detail {

namespace {

/// A fixed set of response-like windows of 33 samples (a delayed smooth
/// bump with a dip after it, plus pseudo-random noise): what the run fits.
constexpr int kProbeWindows = 48;
constexpr int kProbeLength = 33;

void probe_window(int index, float* w)
{
    unsigned state = 2654435761u * unsigned(index + 1);
    const double delay = 1.0 + 0.1 * (index % 20);
    for (int i = 0; i < kProbeLength; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (double(state >> 8) / double(1u << 24) - 0.5) * (index % 3 == 0 ? 0.2 : 0.8);
        const double t = 0.5 * i - delay;
        const double bump = t > 0.0 ? t * t * std::exp(-t / 1.5) / 2.7 : 0.0;
        w[i] = float(bump + noise);
    }
}

/// Seconds one pass over the probe windows takes on `path`.
double probe_seconds(SimdPath path, FitWorkspace& workspace, float (*windows)[kProbeLength])
{
    float sig[kProbeLength], fit[kProbeLength];
    int p, i1, i2, i3, i4;
    float L1, L2, L3, maxv, minv;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kProbeWindows; ++k) {
        for (int i = 0; i < kProbeLength; ++i)
            sig[i] = windows[k][i];
        bl_trapfit_ext_path_in(workspace, sig, fit, p, i1, i2, i3, i4, L1, L2, L3, maxv, minv, kProbeLength, path);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The supported path with the smallest time over a few interleaved
/// rounds (the smallest of each path's rounds counts, so a round slowed by
/// other work on the machine does not decide).
SimdPath measure_fastest_path()
{
    SimdPath paths[3];
    int count = 0;
    for (SimdPath p : {SimdPath::scalar, SimdPath::avx2, SimdPath::avx512})
        if (simd_path_supported(p))
            paths[count++] = p;
    if (count == 1)
        return paths[0];
    static float windows[kProbeWindows][kProbeLength];
    for (int k = 0; k < kProbeWindows; ++k)
        probe_window(k, windows[k]);
    FitWorkspace workspace;
    double best[3] = {1e30, 1e30, 1e30};
    for (int round = 0; round < 6; ++round)
        for (int i = 0; i < count; ++i) {
            const double s = probe_seconds(paths[i], workspace, windows);
            if (round > 0 && s < best[i])  // round 0 warms the caches
                best[i] = s;
        }
    int fastest = 0;
    for (int i = 1; i < count; ++i)
        if (best[i] < best[fastest])
            fastest = i;
    return paths[fastest];
}

}  // namespace

bool simd_path_supported(SimdPath path)
{
    switch (path) {
    case SimdPath::scalar: return true;
    case SimdPath::avx2: return __builtin_cpu_supports("avx2");
    case SimdPath::avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
    }
    return false;
}

SimdPath best_simd_path()
{
    if (simd_path_supported(SimdPath::avx512))
        return SimdPath::avx512;
    if (simd_path_supported(SimdPath::avx2))
        return SimdPath::avx2;
    return SimdPath::scalar;
}

SimdPath fastest_simd_path()
{
    static const SimdPath path = measure_fastest_path();
    return path;
}

void trapezoid_search(const float* g, float* model, int n, SimdPath path, FitWorkspace& workspace, int& i1, int& i2,
                      int& i3, int& i4)
{
    for (int i = 0; i < n; ++i) {
        if (std::isnan(g[i])) {
            // Every score is NaN; the first placement is never replaced.
            i1 = 0;
            i2 = 1;
            i3 = 2;
            i4 = 3;
            return;
        }
    }
    if (!BoundedSearch::accepts(g, n)) {
        plain_search(g, model, n, i1, i2, i3, i4);
        return;
    }
    BoundedSearch search(g, n, path, workspace);
    search.run(i1, i2, i3, i4);
}

}  // namespace trapfit_detail
