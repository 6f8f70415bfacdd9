// Heapsort.
#include "numerics/sorting/sorting.h"

void hpsort(unsigned long n, float* a)
{
    if (n < 2)
        return;
    unsigned long lo = (n >> 1) + 1;
    unsigned long hi = n;
    for (;;) {
        float held;
        if (lo > 1) {
            // Heap building: sift a[lo-1] down.
            held = a[--lo];
        } else {
            // Selection: move the largest to the end and shrink the heap.
            held = a[hi];
            a[hi] = a[1];
            if (--hi == 1) {
                a[1] = held;
                break;
            }
        }
        unsigned long i = lo;
        unsigned long j = lo + lo;
        while (j <= hi) {
            if (j < hi && a[j] < a[j + 1])
                j++;
            if (held < a[j]) {
                a[i] = a[j];
                i = j;
                j += j;
            } else {
                j = hi + 1;
            }
        }
        a[i] = held;
    }
}
