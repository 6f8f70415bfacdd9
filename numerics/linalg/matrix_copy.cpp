// Zero-based transpose and copies between the two index conventions.
#include "numerics/linalg/linalg.h"

void matrix_transpose(float** A, float** B, int n, int m)
{
    for (int i = 0; i < n; i++)
        for (int j = 0; j < m; j++)
            B[j][i] = A[i][j];
}

void copy_matrix(float** A, float** B, int n, int m, int mode)
{
    switch (mode) {
    case 0:  // zero-based into zero-based
        for (int i = 0; i < n; i++)
            for (int j = 0; j < m; j++)
                B[i][j] = A[i][j];
        break;
    case 1:  // unit-offset into unit-offset
        for (int i = 1; i <= n; i++)
            for (int j = 1; j <= m; j++)
                B[i][j] = A[i][j];
        break;
    case 2:  // zero-based into unit-offset
        for (int i = 0; i < n; i++)
            for (int j = 0; j < m; j++)
                B[i + 1][j + 1] = A[i][j];
        break;
    case 3:  // unit-offset into zero-based
        for (int i = 0; i < n; i++)
            for (int j = 0; j < m; j++)
                B[i][j] = A[i + 1][j + 1];
        break;
    default: break;
    }
}
