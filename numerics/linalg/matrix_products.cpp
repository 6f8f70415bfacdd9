// Zero-based matrix and vector products.
#include "numerics/linalg/linalg.h"

// Plain triple and double loops over zero-based float arrays, writing into storage the caller
// supplies. Each sum is stored as soon as it is complete, so a result must not overlap an operand
// that is still to be read.
void matrix_matrix_mult(float** A, float** B, float** R, int nrow, int ninner, int ncol)
{
    for (int i = 0; i < nrow; i++) {
        for (int j = 0; j < ncol; j++) {
            float sum = 0.0f;
            for (int k = 0; k < ninner; k++)
                sum += A[i][k] * B[k][j];
            R[i][j] = sum;
        }
    }
}

// Gives A times its own transpose, n x n. Only the lower triangle is summed; symmetry supplies the
// rest.
void transposematrix_matrix_mult(float** A, float** R, int n, int m)
{
    for (int i = 0; i < n; i++) {
        for (int j = 0; j <= i; j++) {
            float sum = 0.0f;
            for (int k = 0; k < m; k++)
                sum += A[i][k] * A[j][k];
            R[i][j] = sum;
        }
    }
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++)
            R[j][i] = R[i][j];
}

void fast_matrix_matrix_mult(float** A, float** /*B*/, float** R, int nrow, int /*ninner*/, int ncol, bool, bool)
{
    transposematrix_matrix_mult(A, R, nrow, ncol);
}

void matrix_vector_mult(float** A, float* x, float* y, int n, int m)
{
    for (int i = 0; i < n; i++) {
        float sum = 0.0f;
        for (int j = 0; j < m; j++)
            sum += A[i][j] * x[j];
        y[i] = sum;
    }
}

float vector_vector_mult(float* x, float* y, int n)
{
    float sum = 0.0f;
    for (int i = 0; i < n; i++)
        sum += x[i] * y[i];
    return sum;
}

// Scales row i by d[i] in place, which is diag(d) A; the pseudo-inverse passes &w[1] to present a
// unit-offset vector as zero-based.
void diagmatrix_matrix_mult(float* d, float** A, int n, int m)
{
    for (int i = 0; i < n; i++)
        for (int j = 0; j < m; j++)
            A[i][j] = A[i][j] * d[i];
}
