// Covariance matrix of a fit from its singular value decomposition.
#include "numerics/linalg/linalg.h"
#include "numerics/nrutil/nrutil.h"

// Forms the symmetric product V diag(1/w^2) V^T, summing one triangle and mirroring each entry; no
// chi-square scaling is applied.
void svdvar(float** v, int npar, float* w, float** cov)
{
    float* winv2 = vector(1, npar);
    for (int k = 1; k <= npar; k++) {
        // Singular values zeroed by svdfit drop out here instead of dividing by 0.
        winv2[k] = 0.0f;
        if (w[k] != 0.0f)
            winv2[k] = 1.0f / (w[k] * w[k]);
    }
    for (int i = 1; i <= npar; i++) {
        for (int j = 1; j <= i; j++) {
            float sum = 0.0f;
            for (int k = 1; k <= npar; k++)
                sum += v[i][k] * v[j][k] * winv2[k];
            cov[i][j] = sum;
            cov[j][i] = sum;
        }
    }
    free_vector(winv2, 1, npar);
}
