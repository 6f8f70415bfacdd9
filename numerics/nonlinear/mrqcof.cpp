// Curvature matrix, gradient and chi-square of a non-linear model.
#include "numerics/nonlinear/nonlinear.h"
#include "numerics/nrutil/nrutil.h"

// Accumulates chi-square, the gradient vector and the curvature matrix in one pass over the data,
// with one model call per point. The curvature uses products of first derivatives only. Every sig
// must be non-zero.
void mrqcof(float* x, float* y, float* sig, int npts, float* a, int* vary, int npar, float** alpha, float* beta,
            float* chi2, MrqModel model)
{
    float* dyda = vector(1, npar);
    int mfit = 0;
    for (int j = 1; j <= npar; j++)
        if (vary[j] != 0)
            mfit++;
    for (int j = 1; j <= mfit; j++) {
        for (int k = 1; k <= j; k++)
            alpha[j][k] = 0.0f;
        beta[j] = 0.0f;
    }
    *chi2 = 0.0f;
    for (int i = 1; i <= npts; i++) {
        float ymodel;
        model(x[i], a, &ymodel, dyda, npar);
        float weight = 1.0f / (sig[i] * sig[i]);
        float dy = y[i] - ymodel;
        // l and mm run over all parameters, j and k over packed positions: with vary = (1, 0, 1),
        // l = 3 fills row 2 from parameters 1 and 3.
        for (int j = 0, l = 1; l <= npar; l++) {
            if (vary[l] == 0)
                continue;
            float wd = dyda[l] * weight;
            j++;
            for (int k = 0, mm = 1; mm <= l; mm++)
                if (vary[mm] != 0)
                    alpha[j][++k] += wd * dyda[mm];
            beta[j] += dy * wd;
        }
        *chi2 += dy * dy * weight;
    }
    for (int j = 2; j <= mfit; j++)
        for (int k = 1; k < j; k++)
            alpha[k][j] = alpha[j][k];
    free_vector(dyda, 1, npar);
}
