// The plain exhaustive trapezoid fit: every placement is modelled in the fit
// array, scored, and appended to a candidate table; the first minimum of the
// table wins.
#include "estimation/trapfit/trapfit_reference.h"
#include "estimation/sample_stats.h"
#include "estimation/trapfit/trapfit_steps.h"
#include "numerics/nrutil/nrutil.h"

using namespace trapfit_detail;

// Scores a placement by building its whole model and summing the squared residuals; the exhaustive
// fit below does this for every placement, stores scores and breakpoints in parallel tables, and
// picks the first minimum. The plain search calls the same scorer, so the order of the float
// operations here is part of the result. The model array is overwritten on each call, which is why
// the winner's curve has to be rebuilt at the end.
float trapfit_detail::reference_placement_score(const float* g, float* model, int i1, int i2, int i3, int i4, int n)
{
    float l1, l2, l3;
    placement_levels(g, i1, i2, i3, i4, n, l1, l2, l3);
    for (int k = 0; k <= i1; ++k)
        model[k] = l1;
    for (int k = i2; k <= i3; ++k)
        model[k] = l2;
    for (int k = i4; k < n; ++k)
        model[k] = l3;
    linspace(model + i1, l1, l2, i2 - i1 + 1);
    linspace(model + i3, l2, l3, i4 - i3 + 1);
    float s = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float r = model[j] - g[j];
        s += r * r;
    }
    return s;
}

void bl_trapfit_ext_reference(float* sig, float* fit, int& p, int& i1, int& i2, int& i3, int& i4, float& L1, float& L2,
                              float& L3, float& maxv, float& minv, int n, int /*returnToBaseline*/)
{
    if (n < 4) {
        short_window(sig, fit, p, i1, i2, i3, i4, L1, L2, L3, maxv, minv, n);
        return;
    }

    window_extremes(sig, n, p, maxv, minv);

    float* g = normalised_window(sig, n, maxv, minv);

    const long nl = n;
    // The number of ways to choose 4 breakpoints from n samples: n = 5 gives 120 / 24 = 5, n = 33
    // gives 40920. The product is formed in long because it grows as n^4, and five tables of this
    // size are allocated.
    const long count = nl * (nl - 1) * (nl - 2) * (nl - 3) / 24;
    float* score = vector(0, count - 1);
    int* b1 = ivector(0, count - 1);
    int* b2 = ivector(0, count - 1);
    int* b3 = ivector(0, count - 1);
    int* b4 = ivector(0, count - 1);

    long entry = 0;
    // Each bound leaves room for the later breakpoints, so the loops fill exactly count entries,
    // in lexicographic order.
    for (int a = 0; a <= n - 4; ++a) {
        for (int b = a + 1; b <= n - 3; ++b) {
            for (int c = b + 1; c <= n - 2; ++c) {
                for (int d = c + 1; d <= n - 1; ++d) {
                    const float s = reference_placement_score(g, fit, a, b, c, d, n);
                    score[entry] = s;
                    b1[entry] = a;
                    b2[entry] = b;
                    b3[entry] = c;
                    b4[entry] = d;
                    ++entry;
                }
            }
        }
    }

    long best = 0;
    float smin = score[0];
    for (long j = 0; j < count; ++j) {
        // The strict comparison keeps the earliest of equal scores. If all scores are NaN it never
        // holds, and entry 0, the placement 0, 1, 2, 3, wins, as in trapezoid_search.
        if (smin > score[j]) {
            smin = score[j];
            best = j;
        }
    }
    i1 = b1[best];
    i2 = b2[best];
    i3 = b3[best];
    i4 = b4[best];
    free_ivector(b4, 0, count - 1);
    free_ivector(b3, 0, count - 1);
    free_ivector(b2, 0, count - 1);
    free_ivector(b1, 0, count - 1);
    free_vector(score, 0, count - 1);

    // g must stay allocated until the levels are recomputed from it.
    placement_levels(g, i1, i2, i3, i4, n, L1, L2, L3);
    fitted_curve(fit, i1, i2, i3, i4, L1, L2, L3, maxv, minv, n);
    free_vector(g, 0, n - 1);
}

void bl_trapfit_reference(float* sig, float* fit, float& onset, float& duration, float& peak, float& amplitude, int n,
                          int mode)
{
    int p, i1, i2, i3, i4;
    float L1, L2, L3, maxv, minv;
    bl_trapfit_ext_reference(sig, fit, p, i1, i2, i3, i4, L1, L2, L3, maxv, minv, n, mode);
    trapfit_measures(p, i1, i3, i4, L1, L2, L3, maxv, minv, mode, onset, duration, peak, amplitude);
}
