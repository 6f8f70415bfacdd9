// Ascending in-place exchange sort. Every pass runs; a NaN never moves
// because a comparison with it is false.
#include "numerics/sorting/sorting.h"

void bubbleSort(float* a, int n)
{
    for (int i = 0; i <= n - 2; ++i) {
        for (int j = n - 1; j >= i + 1; --j) {
            if (a[j - 1] > a[j]) {
                const float t = a[j - 1];
                a[j - 1] = a[j];
                a[j] = t;
            }
        }
    }
}
