// Linear least-squares fit through a singular value decomposition.
#include "numerics/linalg/linalg.h"
#include "numerics/nrutil/nrutil.h"

namespace {

// Singular values below this fraction of the largest are set to zero.
constexpr double kRelativeTolerance = 1e-5;

}  // namespace

void svdfit(float* x, float* y, float* sig, int npts, float* a, int npar, float** u, float** v, float* w, float* chi2,
            SvdfitBasis basis)
{
    float* b = vector(1, npts);
    float* values = vector(1, npar);
    // Weighted design matrix and right-hand side.
    for (int i = 1; i <= npts; i++) {
        basis(x[i], values, npar);
        float t = 1.0f / sig[i];
        for (int j = 1; j <= npar; j++)
            u[i][j] = values[j] * t;
        b[i] = y[i] * t;
    }
    svdcmp(u, npts, npar, w, v);
    float wlargest = 0.0f;
    for (int j = 1; j <= npar; j++)
        if (w[j] > wlargest)
            wlargest = w[j];
    float threshold = static_cast<float>(kRelativeTolerance * static_cast<double>(wlargest));
    for (int j = 1; j <= npar; j++)
        if (w[j] < threshold)
            w[j] = 0.0f;
    svbksb(u, w, v, npts, npar, b, a);
    // Chi-square of the fit, evaluating the basis a second time.
    float sum2 = 0.0f;
    for (int i = 1; i <= npts; i++) {
        basis(x[i], values, npar);
        float model = 0.0f;
        for (int j = 1; j <= npar; j++)
            model += a[j] * values[j];
        float r = (y[i] - model) / sig[i];
        sum2 += r * r;
    }
    *chi2 = sum2;
    free_vector(values, 1, npar);
    free_vector(b, 1, npts);
}
