// Descending sort of eigenvalues with their eigenvector columns.
#include "numerics/linalg/linalg.h"

// Each pass finds the largest remaining value and makes at most one exchange, so whole columns of
// v are moved no more than n - 1 times.
void eigsrt(float* d, float** v, int n)
{
    for (int i = 1; i < n; i++) {
        int k = i;
        float largest = d[i];
        for (int j = i + 1; j <= n; j++) {
            if (d[j] >= largest) {
                k = j;
                largest = d[j];
            }
        }
        if (k != i) {
            d[k] = d[i];
            d[i] = largest;
            for (int r = 1; r <= n; r++) {
                float t = v[r][i];
                v[r][i] = v[r][k];
                v[r][k] = t;
            }
        }
    }
}
