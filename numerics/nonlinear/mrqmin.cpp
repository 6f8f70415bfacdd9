// One Levenberg-Marquardt iteration with state kept between calls.
#include "numerics/linalg/linalg.h"
#include "numerics/nonlinear/nonlinear.h"
#include "numerics/nrutil/nrutil.h"

void mrqmin(float* x, float* y, float* sig, int npts, float* a, int* vary, int npar, float** cov, float** alpha,
            float* chi2, MrqModel model, float* lambda)
{
    static int mfit;
    static float ochisq;
    static float* atry;
    static float* beta;
    static float* da;
    static float** oneda;
    // oneda needs at least one row; with every parameter held it keeps a
    // spare one (the fit then rejects every step: the trial is the point).
    static int onedaRows;

    if (*lambda < 0.0f) {
        atry = vector(1, npar);
        beta = vector(1, npar);
        da = vector(1, npar);
        mfit = 0;
        for (int j = 1; j <= npar; j++)
            if (vary[j] != 0)
                mfit++;
        onedaRows = mfit > 0 ? mfit : 1;
        oneda = matrix(1, onedaRows, 1, 1);
        *lambda = 0.001f;
        mrqcof(x, y, sig, npts, a, vary, npar, alpha, beta, chi2, model);
        ochisq = *chi2;
        for (int j = 1; j <= npar; j++)
            atry[j] = a[j];
    }
    // Augmented curvature matrix and gradient.
    for (int j = 1; j <= mfit; j++) {
        for (int k = 1; k <= mfit; k++)
            cov[j][k] = alpha[j][k];
        double factor = 1.0 + static_cast<double>(*lambda);
        cov[j][j] = static_cast<float>(static_cast<double>(alpha[j][j]) * factor);
        oneda[j][1] = beta[j];
    }
    gaussj(cov, mfit, oneda, 1);
    for (int j = 1; j <= mfit; j++)
        da[j] = oneda[j][1];
    if (*lambda == 0.0f) {
        // Last call: cov holds the inverse curvature, the covariance.
        covsrt(cov, npar, vary, mfit);
        free_matrix(oneda, 1, onedaRows, 1, 1);
        free_vector(da, 1, npar);
        free_vector(beta, 1, npar);
        free_vector(atry, 1, npar);
        return;
    }
    // Trial point: fitted parameters move by the step, held ones stay.
    for (int j = 0, l = 1; l <= npar; l++)
        if (vary[l] != 0)
            atry[l] = a[l] + da[++j];
    mrqcof(x, y, sig, npts, atry, vary, npar, cov, da, chi2, model);
    if (*chi2 < ochisq) {
        *lambda = *lambda * 0.1f;
        ochisq = *chi2;
        for (int j = 1; j <= mfit; j++) {
            for (int k = 1; k <= mfit; k++)
                alpha[j][k] = cov[j][k];
            beta[j] = da[j];
        }
        for (int l = 1; l <= npar; l++)
            a[l] = atry[l];
    } else {
        *lambda = *lambda * 10.0f;
        *chi2 = ochisq;
    }
}
