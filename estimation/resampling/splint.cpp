// Evaluation of a cubic spline at one abscissa.
#include "estimation/resampling.h"

#include "estimation/resampling/spline_segment.h"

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
    const int lo = velmora::resampling::scanBracket(x, n, t);
    *v = velmora::resampling::splineOnBracket(x, y, q, lo, t);
}
