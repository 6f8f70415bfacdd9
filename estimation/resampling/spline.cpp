// Second derivatives of the interpolating cubic spline (tridiagonal solve).
#include "estimation/resampling.h"

#include "numerics/nrutil/nrutil.h"

namespace {

// An end derivative above 0.99e30 selects the natural condition. The float
// argument is widened and compared with the double 9.9e29, so the float
// nearest to 0.99e30 (slightly above 9.9e29) is natural and the next smaller
// float is clamped.
bool is_natural_end(float derivative) { return static_cast<double>(derivative) > 9.9e29; }

}  // namespace

void spline(float x[], float y[], int n, float yp1, float ypn, float q[])
{
    if (n < 1)
        return;
    if (n == 1) {
        // A single knot carries no curvature.
        q[0] = 0.0f;
        return;
    }

    float* u = vector(0, n - 2);

    if (is_natural_end(yp1)) {
        q[0] = 0.0f;
        u[0] = 0.0f;
    } else {
        q[0] = -0.5f;
        const float h0 = x[1] - x[0];
        const float slope0 = (y[1] - y[0]) / h0;
        u[0] = (3.0f / h0) * (slope0 - yp1);
    }

    // Decomposition: forward elimination of the tridiagonal system.
    for (int i = 1; i <= n - 2; i++) {
        const float r = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
        const float p = r * q[i - 1] + 2.0f;
        q[i] = (r - 1.0f) / p;
        const float right = (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
        const float left = (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
        u[i] = right - left;
        u[i] = (6.0f * u[i] / (x[i + 1] - x[i - 1]) - r * u[i - 1]) / p;
    }

    float g;
    float w;
    if (is_natural_end(ypn)) {
        g = 0.0f;
        w = 0.0f;
    } else {
        g = 0.5f;
        const float hn = x[n - 1] - x[n - 2];
        const float slopen = (y[n - 1] - y[n - 2]) / hn;
        w = (3.0f / hn) * (ypn - slopen);
    }

    q[n - 1] = (w - g * u[n - 2]) / (g * q[n - 2] + 1.0f);

    // Back-substitution.
    for (int k = n - 2; k >= 0; k--)
        q[k] = q[k] * q[k + 1] + u[k];

    free_vector(u, 0, n - 2);
}
