// Peak, amplitude and threshold crossings of a normalised response window.
#include "estimation/latency_finder.h"

#include "estimation/trapfit/trapfit_steps.h"
#include "numerics/nrutil/nrutil.h"

void findlats(float* sig, int n, float threshold, int* onset, int* offset, int* peak, float* amplitude)
{
    *onset = 0;
    *offset = 0;
    *peak = 0;
    if (n <= 0) {
        *amplitude = 0.0f;
        return;
    }

    // First occurrence of the maximum and the smallest sample before it,
    // as the trapezoid fit finds them.
    int p = 0;
    float maxv = 0.0f;
    float minv = 0.0f;
    trapfit_detail::window_extremes(sig, n, p, maxv, minv);
    *peak = p;

    const float range = maxv - minv;
    float* g = vector(0, n - 1);
    for (int i = 0; i < n; i++)
        g[i] = (sig[i] - minv) / range;
    *amplitude = range;

    // Crossing scan. The onset sample is never tested as the offset; a value
    // that is not a number passes neither test.
    bool started = false;
    for (int i = 0; i < n; i++) {
        if (g[i] >= threshold && !started) {
            *onset = i;
            started = true;
        } else if (g[i] <= threshold && started) {
            *offset = i;
            break;
        }
    }

    free_vector(g, 0, n - 1);
}
