// Expansion of a packed covariance matrix to the full parameter order.
#include "numerics/nonlinear/nonlinear.h"

#include <utility>

// Clears everything outside the packed block, then swaps rows and columns into place.
void covsrt(float** cov, int npar, int* vary, int mfit)
{
    for (int i = mfit + 1; i <= npar; i++)
        for (int j = 1; j <= i; j++) {
            cov[i][j] = 0.0f;
            cov[j][i] = 0.0f;
        }
    // Going downward moves each packed entry before its slot is needed: for vary = (1, 0, 1), 2
    // goes to 3, then 1 stays.
    int k = mfit;
    for (int j = npar; j >= 1; j--) {
        if (vary[j] != 0) {
            for (int i = 1; i <= npar; i++)
                std::swap(cov[i][k], cov[i][j]);
            for (int i = 1; i <= npar; i++)
                std::swap(cov[k][i], cov[j][i]);
            k--;
        }
    }
}
