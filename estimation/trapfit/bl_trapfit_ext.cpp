// Public entry points of the trapezoid fit: the same results as the
// exhaustive reference, found by the bounded search (trapfit_search.h).
#include "estimation/trapfit.h"
#include "estimation/trapfit/trapfit_search.h"
#include "estimation/trapfit/trapfit_steps.h"
#include "estimation/trapfit/trapfit_workspace.h"

using namespace trapfit_detail;

// Runs one fit from raw samples to the fitted curve: find the extremes, normalise, search the
// breakpoints, recompute the levels, then write the curve in signal units. The other entry points
// only supply a workspace, a path or derived measures around this sequence. The normalised window
// lives in the workspace, so one workspace must not serve two fits at once.
void trapfit_detail::bl_trapfit_ext_path_in(FitWorkspace& workspace, float* sig, float* fit, int& p, int& i1, int& i2,
                                            int& i3, int& i4, float& L1, float& L2, float& L3, float& maxv, float& minv,
                                            int n, SimdPath path)
{
    if (n < 4) {
        short_window(sig, fit, p, i1, i2, i3, i4, L1, L2, L3, maxv, minv, n);
        return;
    }
    window_extremes(sig, n, p, maxv, minv);

    float* g = workspace.window(n);
    // When the maximum is sample 0, minv equals maxv and g[0] is 0 / 0 = NaN; the search then
    // returns 0, 1, 2, 3 and the NaN levels mark a bad fit.
    normalise_window(sig, n, maxv, minv, g);

    trapezoid_search(g, fit, n, path, workspace, i1, i2, i3, i4);

    // Levels of the winner exactly as the reference recomputes them.
    placement_levels(g, i1, i2, i3, i4, n, L1, L2, L3);
    // Must follow the search, which may use fit as scratch for candidate models.
    fitted_curve(fit, i1, i2, i3, i4, L1, L2, L3, maxv, minv, n);
}

void trapfit_detail::bl_trapfit_ext_path(float* sig, float* fit, int& p, int& i1, int& i2, int& i3, int& i4, float& L1,
                                         float& L2, float& L3, float& maxv, float& minv, int n, SimdPath path)
{
    FitWorkspace workspace;
    bl_trapfit_ext_path_in(workspace, sig, fit, p, i1, i2, i3, i4, L1, L2, L3, maxv, minv, n, path);
}

void bl_trapfit_ext_in(FitWorkspace& workspace, float* sig, float* fit, int& p, int& i1, int& i2, int& i3, int& i4,
                       float& L1, float& L2, float& L3, float& maxv, float& minv, int n, int /*returnToBaseline*/)
{
    // The first call times the paths through bl_trapfit_ext_path_in, so the path must be chosen
    // here: asking for it inside that function would re-enter its own initialisation.
    bl_trapfit_ext_path_in(workspace, sig, fit, p, i1, i2, i3, i4, L1, L2, L3, maxv, minv, n, fastest_simd_path());
}

void bl_trapfit_ext(float* sig, float* fit, int& p, int& i1, int& i2, int& i3, int& i4, float& L1, float& L2, float& L3,
                    float& maxv, float& minv, int n, int returnToBaseline)
{
    FitWorkspace workspace;
    bl_trapfit_ext_in(workspace, sig, fit, p, i1, i2, i3, i4, L1, L2, L3, maxv, minv, n, returnToBaseline);
}

void bl_trapfit(float* sig, float* fit, float& onset, float& duration, float& peak, float& amplitude, int n, int mode)
{
    int p, i1, i2, i3, i4;
    float L1, L2, L3, maxv, minv;
    // The fit ignores mode; it matters only to the measures below.
    bl_trapfit_ext(sig, fit, p, i1, i2, i3, i4, L1, L2, L3, maxv, minv, n, mode);
    trapfit_measures(p, i1, i3, i4, L1, L2, L3, maxv, minv, mode, onset, duration, peak, amplitude);
}
