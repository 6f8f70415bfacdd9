// Pseudo-inverse of a square matrix through its singular value
// decomposition: A+ = V diag(1/w) U^T with negligible values dropped.
#include "numerics/linalg/linalg.h"
#include "numerics/linalg/svd_state.h"
#include "numerics/nrutil/nrutil.h"

#include <cmath>

namespace {

// Singular values below this fraction of the largest are treated as zero.
constexpr double kRelativeThreshold = 1e-6;

}  // namespace

int getInverseMatrixUsingSVD(float** A, float** Ainv, int n)
{
    float** u = matrix(1, n, 1, n);
    float** v = matrix(1, n, 1, n);
    float* w = vector(1, n);
    copy_matrix(A, u, n, n, 2);
    svdcmp(u, n, n, w, v);
    if (NoConvergenceInSVD)
        for (int i = 1; i <= n; i++)
            w[i] = std::fabs(w[i]);
    float wlargest = 0.0f;
    for (int i = 1; i <= n; i++)
        if (w[i] > wlargest)
            wlargest = w[i];
    float threshold = static_cast<float>(kRelativeThreshold * static_cast<double>(wlargest));
    for (int i = 1; i <= n; i++) {
        // An exact zero is dropped too: with all values 0 the threshold is 0.
        if (w[i] < threshold || w[i] == 0.0f)
            w[i] = 0.0f;
        else
            w[i] = 1.0f / w[i];
    }
    float** u0 = matrix(0, n - 1, 0, n - 1);
    float** v0 = matrix(0, n - 1, 0, n - 1);
    float** ut = matrix(0, n - 1, 0, n - 1);
    copy_matrix(u, u0, n, n, 3);
    copy_matrix(v, v0, n, n, 3);
    matrix_transpose(u0, ut, n, n);
    diagmatrix_matrix_mult(&w[1], ut, n, n);
    matrix_matrix_mult(v0, ut, Ainv, n, n, n);
    free_matrix(ut, 0, n - 1, 0, n - 1);
    free_matrix(v0, 0, n - 1, 0, n - 1);
    free_matrix(u0, 0, n - 1, 0, n - 1);
    free_vector(w, 1, n);
    free_matrix(v, 1, n, 1, n);
    free_matrix(u, 1, n, 1, n);
    return 1;
}
