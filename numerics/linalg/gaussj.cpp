// Gauss-Jordan elimination with full pivoting.
#include "numerics/linalg/linalg.h"
#include "numerics/nrutil/nrutil.h"

#include <cmath>
#include <utility>

// Builds the inverse in the storage of a while reducing it, one pivot per step, and applies the
// same row operations to b. Each pivot is the largest element left outside the rows and columns
// already used. Row swaps put it on the diagonal; the matching column swaps are only recorded, and
// are carried out on a at the end.
void gaussj(float** a, int n, float** b, int m)
{
    int* colrec = ivector(1, n);
    int* rowrec = ivector(1, n);
    int* pivots = ivector(1, n);
    for (int j = 1; j <= n; j++)
        pivots[j] = 0;
    for (int step = 1; step <= n; step++) {
        // Largest remaining element; >= lets the last of equal magnitudes
        // win, so an all-zero candidate set still yields a (zero) pivot.
        float largest = 0.0f;
        int prow = 0;
        int pcol = 0;
        for (int j = 1; j <= n; j++) {
            if (pivots[j] == 1)
                continue;
            for (int k = 1; k <= n; k++) {
                if (pivots[k] == 0) {
                    if (std::fabs(a[j][k]) >= largest) {
                        largest = std::fabs(a[j][k]);
                        prow = j;
                        pcol = k;
                    }
                } else if (pivots[k] > 1) {
                    nrerror("gaussj: Singular Matrix-1");
                }
            }
        }
        // Every candidate was NaN: there is no pivot to take.
        if (pcol == 0)
            nrerror("gaussj: Singular Matrix-1");
        pivots[pcol] += 1;
        // After this swap the pivot row is pcol, so marking pivots[pcol] retires the row and the
        // column together.
        if (prow != pcol) {
            for (int l = 1; l <= n; l++)
                std::swap(a[prow][l], a[pcol][l]);
            for (int l = 1; l <= m; l++)
                std::swap(b[prow][l], b[pcol][l]);
        }
        rowrec[step] = prow;
        colrec[step] = pcol;
        if (a[pcol][pcol] == 0.0f)
            nrerror("gaussj: Singular Matrix-2");
        float pinv = 1.0f / a[pcol][pcol];
        // Putting 1 here before the scaling leaves the reciprocal of the pivot as an entry of the
        // inverse: a pivot of 4 becomes 0.25.
        a[pcol][pcol] = 1.0f;
        for (int l = 1; l <= n; l++)
            a[pcol][l] *= pinv;
        for (int l = 1; l <= m; l++)
            b[pcol][l] *= pinv;
        for (int r = 1; r <= n; r++) {
            if (r == pcol)
                continue;
            // The factor must be saved before the element is cleared; the subtraction then leaves
            // -factor * pinv there, again part of the inverse.
            float factor = a[r][pcol];
            a[r][pcol] = 0.0f;
            for (int l = 1; l <= n; l++)
                a[r][l] -= a[pcol][l] * factor;
            for (int l = 1; l <= m; l++)
                b[r][l] -= b[pcol][l] * factor;
        }
    }
    // Undo the column interchanges in reverse order.
    for (int l = n; l >= 1; l--) {
        // Only a needs this, since b already holds the solutions in the right order.
        if (rowrec[l] != colrec[l]) {
            for (int k = 1; k <= n; k++)
                std::swap(a[k][rowrec[l]], a[k][colrec[l]]);
        }
    }
    free_ivector(pivots, 1, n);
    free_ivector(rowrec, 1, n);
    free_ivector(colrec, 1, n);
}
