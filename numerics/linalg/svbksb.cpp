// Back-substitution through a singular value decomposition.
#include "numerics/linalg/linalg.h"
#include "numerics/nrutil/nrutil.h"

void svbksb(float** u, float* w, float** v, int m, int n, float* b, float* x)
{
    float* t = vector(1, n);
    // t = diag(1/w) U^T b, dropping the components with w[j] = 0.
    for (int j = 1; j <= n; j++) {
        float s = 0.0f;
        if (w[j] != 0.0f) {
            for (int i = 1; i <= m; i++)
                s += u[i][j] * b[i];
            s /= w[j];
        }
        t[j] = s;
    }
    // x = V t.
    for (int j = 1; j <= n; j++) {
        float s = 0.0f;
        for (int k = 1; k <= n; k++)
            s += v[j][k] * t[k];
        x[j] = s;
    }
    free_vector(t, 1, n);
}
