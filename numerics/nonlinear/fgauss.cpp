// Sum-of-Gaussians model with its parameter derivatives.
#include "numerics/nonlinear/nonlinear.h"

#include <cmath>

// Adds up one Gaussian per parameter triple, reusing its exponential for all three derivatives;
// widths must be non-zero.
void fgauss(float x, float* a, float* y, float* dyda, int npar)
{
    *y = 0.0f;
    for (int i = 1; i < npar; i += 3) {
        float u = (x - a[i + 1]) / a[i + 2];
        float g = std::exp(-u * u);
        float f = a[i] * g * 2.0f * u;
        *y += a[i] * g;
        dyda[i] = g;
        dyda[i + 1] = f / a[i + 2];
        dyda[i + 2] = f * u / a[i + 2];
    }
}
