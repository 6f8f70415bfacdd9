// Steps shared by the reference and the fast trapezoid fit: window extremes,
// placement levels, short windows, the fitted curve in signal units and the
// derived measures.
#include <limits>

#include "estimation/sample_stats.h"
#include "estimation/trapfit/trapfit_steps.h"
#include "numerics/nrutil/nrutil.h"

namespace trapfit_detail {

// Holds the steps that the fits share, so that they agree bit for bit. The extremes set the scale
// on which g is normalised, the levels are means of g, and the curve maps those levels back with
// the same maxv and minv. Needs n >= 1, because sig[0] is read first.
void window_extremes(const float* sig, int n, int& p, float& maxv, float& minv)
{
    // Selections instead of branches (a rising window moves the maximum
    // often); the same comparisons, so the same first maximum and minimum.
    float high = sig[0];
    int at = 0;
    for (int i = 0; i < n; ++i) {
        const bool above = sig[i] > high;
        high = above ? sig[i] : high;
        at = above ? i : at;
    }
    float low = sig[0];
    // Only samples before the peak count, so a later dip does not set the baseline: 2, 1, 5, 0
    // gives maxv 5, p 2, minv 1 and a normalised last sample of -0.25.
    for (int i = 0; i < at; ++i)
        low = sig[i] < low ? sig[i] : low;
    maxv = high;
    p = at;
    minv = low;
}

void normalise_window(const float* sig, int n, float maxv, float minv, float* g)
{
    const float range = maxv - minv;
    for (int i = 0; i < n; ++i)
        g[i] = (sig[i] - minv) / range;
}

float* normalised_window(const float* sig, int n, float maxv, float minv)
{
    // The caller owns this array and releases it with free_vector over the same bounds, 0 to n -
    // 1.
    float* g = vector(0, n - 1);
    normalise_window(sig, n, maxv, minv, g);
    return g;
}

void placement_levels(const float* g, int i1, int i2, int i3, int i4, int n, float& L1, float& L2, float& L3)
{
    float* v = const_cast<float*>(g);
    float var = 0.0f;
    // avevar reads elements 1..count, hence the addresses minus one. For n = 10 and breakpoints 2,
    // 4, 6, 8 the means cover samples 0..2, 4..6 and 8..9; samples 3 and 7 lie on the ramps and
    // enter no level.
    avevar(v - 1, (unsigned long)(i1 + 1), &L1, &var);
    avevar(v + i2 - 1, (unsigned long)(i3 - i2 + 1), &L2, &var);
    avevar(v + i4 - 1, (unsigned long)(n - i4), &L3, &var);
}

void short_window(const float* sig, float* fit, int& p, int& i1, int& i2, int& i3, int& i4, float& L1, float& L2,
                  float& L3, float& maxv, float& minv, int n)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An empty window has no sig[0] for window_extremes to read.
    if (n >= 1) {
        window_extremes(sig, n, p, maxv, minv);
    } else {
        p = 0;
        maxv = nan;
        minv = nan;
    }
    i1 = 0;
    i2 = 0;
    i3 = 0;
    i4 = 0;
    L1 = nan;
    L2 = nan;
    L3 = nan;
    for (int k = 0; k < n; ++k)
        fit[k] = nan;
}

void fitted_curve(float* fit, int i1, int i2, int i3, int i4, float L1, float L2, float L3, float maxv, float minv,
                  int n)
{
    const float range = maxv - minv;
    const float v1 = minv + range * L1;
    const float v2 = minv + range * L2;
    const float v3 = minv + range * L3;
    for (int k = 0; k <= i1; ++k)
        fit[k] = v1;
    for (int k = i2; k <= i3; ++k)
        fit[k] = v2;
    for (int k = i4; k < n; ++k)
        fit[k] = v3;
    // Each ramp spans both of its breakpoints: i1 = 2 and i2 = 5 take 4 points, samples 2 to 5.
    linspace(fit + i1, v1, v2, i2 - i1 + 1);
    linspace(fit + i3, v2, v3, i4 - i3 + 1);
}

void trapfit_measures(int p, int i1, int i3, int i4, float L1, float L2, float L3, float maxv, float minv, int mode,
                      float& onset, float& duration, float& peak, float& amplitude)
{
    const float range = maxv - minv;
    onset = (float)i1;
    peak = (float)p;
    // With i1 = 2, i3 = 6 and i4 = 8 the duration is 7 in mode 1, which includes the fall, and 5
    // otherwise.
    if (mode == 1) {
        duration = (float)(i4 + 1 - i1);
        amplitude = (L2 - L3 > 0.0f) ? (L2 - L1) * range : 0.0f;
    } else {
        duration = (float)(i3 + 1 - i1);
        amplitude = (L2 - L1) * range;
    }
}

}  // namespace trapfit_detail
