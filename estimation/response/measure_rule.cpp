// The measure rule and the fit of one response window.
#include <cmath>
#include <limits>

#include "estimation/response.h"
#include "estimation/trapfit/trapfit_workspace.h"

namespace velmora::estimation {

// Turns one fitted window into onset, duration, time to peak and amplitude. The window is fitted
// in the caller's workspace, and the rule then reads the sign of L2 - L1. A rise is timed from i1,
// anything else from i3.
LatencyMeasures measuresFromFit(const FitResult& fit, int n, bool returnToBaseline, float dtMs)
{
    const float D = fit.L2 - fit.L1;
    const int kOnset = D > 0.0f ? fit.i1 : fit.i3;
    const int kDuration = D > 0.0f ? fit.i3 + 1 - fit.i1 : n - fit.i3;
    const int kPeak = returnToBaseline ? fit.p + 1 - fit.i1 : fit.i3 + 1 - fit.i1;
    const float W = fit.maxv - fit.minv;
    float A = 0.0f;
    if (std::isnan(D))
        A = std::numeric_limits<float>::quiet_NaN();
    else if (D > 0.0f)
        A = W * D;
    else if (!returnToBaseline && D < 0.0f)
        A = W * (fit.L3 - fit.L2);

    LatencyMeasures m;  // all -1: a bad fit
    // The negated test also catches a NaN amplitude, besides D = 0 and a fall with
    // returnToBaseline set.
    if (!(A > 0.0f))
        return m;
    // With kOnset 4 and dtMs 500 this gives (2000 + 100) / 1000 = 2.1.
    m.onset = (float(kOnset) * dtMs + 100.0f) / 1000.0f;
    m.duration = (float(kDuration) * dtMs + 100.0f) / 1000.0f;
    m.timeToPeak = (float(kPeak) * dtMs + 100.0f) / 1000.0f;
    m.amplitude = A * 100.0f;
    return m;
}

LatencyMeasures fitResponse(trapfit_detail::FitWorkspace& workspace, float* window, float* fit, int n,
                            bool returnToBaseline, float dtMs, FitResult* outputs)
{
    if (n < kMinFitSamples)
        return LatencyMeasures{};
    FitResult r;
    bl_trapfit_ext_in(workspace, window, fit, r.p, r.i1, r.i2, r.i3, r.i4, r.L1, r.L2, r.L3, r.maxv, r.minv, n,
                      returnToBaseline ? 1 : 0);
    // Copied before the rule runs, so the raw fit is available even when the measures are all -1.
    if (outputs != nullptr)
        *outputs = r;
    return measuresFromFit(r, n, returnToBaseline, dtMs);
}

}  // namespace velmora::estimation
