// Evaluation of a cubic spline at one abscissa.
#include "estimation/resampling.h"

void splint(float x[], float y[], float q[], int n, float t, float* v)
{
    if (n < 1) {
        *v = 0.0f;
        return;
    }
    if (n == 1) {
        *v = y[0];
        return;
    }

    // Linear scan down from the top for the interval [x[lo], x[lo+1]) that
    // holds t. The scan starts at the last interval rather than the last
    // knot, so t >= x[n-1] evaluates the last interval (t = x[n-1] gives
    // y[n-1]) and t < x[0] the first one; inside [x[0], x[n-1]) this is the
    // same bracket as a scan from the last knot.
    int lo = n - 2;
    while (lo > 0 && x[lo] > t)
        lo--;
    const int hi = lo + 1;

    const float h = x[hi] - x[lo];
    const float a = (x[hi] - t) / h;
    const float b = (t - x[lo]) / h;
    const float cubic_a = (a * a * a - a) * q[lo];
    const float cubic_b = (b * b * b - b) * q[hi];
    const float h2 = h * h;
    *v = a * y[lo] + b * y[hi] + (cubic_a + cubic_b) * h2 / 6.0f;
}
