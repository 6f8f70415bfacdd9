// Pearson correlation over the pairs whose y value is usable (>= 0).
#include <cmath>

#include "estimation/sample_stats.h"

// Correlates x with y in two passes over unit-offset arrays: the first finds the means of the
// usable pairs, the second sums products of deviations from them. Both passes must apply the same
// test on y, or the means would belong to other pairs.
void pearsnpos(float x[], float y[], unsigned long n, float* r, int* count)
{
    *count = 0;
    if (n == 0) {
        *r = 0.0f;
        return;
    }

    float sx = 0.0f;
    float sy = 0.0f;
    int pairs = 0;
    for (unsigned long j = 1; j <= n; ++j) {
        if (y[j] >= 0.0f) {
            sx += x[j];
            sy += y[j];
            ++pairs;
        }
    }
    *count = pairs;
    if (pairs == 0) {
        *r = 0.0f;
        return;
    }
    const float mx = sx / (float)pairs;
    const float my = sy / (float)pairs;

    float sxy = 0.0f;
    float sxx = 0.0f;
    float syy = 0.0f;
    for (unsigned long j = 1; j <= n; ++j) {
        if (y[j] >= 0.0f) {
            const float dx = x[j] - mx;
            const float dy = y[j] - my;
            sxy += dx * dy;
            sxx += dx * dx;
            syy += dy * dy;
        }
    }
    // A single usable pair has zero deviations, so q is 0 and r is 0.
    const float q = std::sqrt(sxx * syy);
    // q = 0 (a constant member) or NaN gives no correlation.
    *r = q > 0.0f ? sxy / q : 0.0f;
}
