// Up-sampling of a series by an integer factor with a natural cubic spline.
#include "estimation/resampling.h"

#include "estimation/resampling/spline_segment.h"
#include "numerics/nrutil/nrutil.h"

namespace {

// True when the knot abscissae strictly increase (no NaN).
bool strictlyIncreasing(const float x[], int n)
{
    for (int i = 1; i < n; i++)
        if (!(x[i] > x[i - 1]))
            return false;
    return true;
}

// The bracket splint's downward scan would find for t, reached from a
// nearby start. With strictly increasing knots, "x[k] > t" is false up to
// some index and true above it (false everywhere for a NaN t), so walking
// from any start to the last index in 0..n-2 where it is false gives the
// scan's own answer in a few steps instead of up to n.
int bracketFrom(const float x[], int n, float t, int start)
{
    int lo = start;
    if (x[lo] > t) {
        while (lo > 0 && x[lo] > t)
            lo--;
    } else {
        while (lo + 1 <= n - 2 && !(x[lo + 1] > t))
            lo++;
    }
    return lo;
}

}  // namespace

void interp(float x[], float y[], int n, float X[], float Y[], int F)
{
    if (n < 1)
        return;

    float* table = vector(0, n - 1);
    spline(x, y, n, 1e30f, 1e30f, table);

    // Each point is evaluated exactly as splint would; on ordinary knots the
    // bracket is found from the current interval rather than by splint's
    // scan from the top, which would cost O(n) per point on long series.
    const bool increasing = n >= 2 && strictlyIncreasing(x, n);
    int k = 0;
    for (int j = 0; j <= n - 2; j++) {
        for (int i = 0; i < F; i++) {
            const float s = (static_cast<float>(i) * (x[j + 1] - x[j])) / static_cast<float>(F) + x[j];
            float value;
            if (increasing)
                value = velmora::resampling::splineOnBracket(x, y, table, bracketFrom(x, n, s, j), s);
            else
                splint(x, y, table, n, s, &value);
            X[k] = s;
            Y[k] = value;
            k++;
        }
    }
    // The last knot is copied, not evaluated.
    X[k] = x[n - 1];
    Y[k] = y[n - 1];

    free_vector(table, 0, n - 1);
}
