// Ranks of a sorted sample with mid-ranks for ties.
#include "numerics/descriptive/descriptive.h"

// Ranks a sorted sample in place, one group of equal values at a time; a group is scanned to its
// end before its ranks overwrite it, so comparisons still see values.
void crank(unsigned long n, float* w, float* s)
{
    *s = 0.0f;
    unsigned long j = 1;
    while (j < n) {
        if (w[j + 1] != w[j]) {
            w[j] = static_cast<float>(j);
            j++;
        } else {
            unsigned long jt = j + 1;
            while (jt <= n && w[jt] == w[j])
                jt++;
            // Ties at positions 2 and 3 stop jt at 4: both get 0.5 * (2 + 4 - 1) = 2.5, and *s
            // grows by 8 - 2 = 6.
            float rank = 0.5f * static_cast<float>(j + jt - 1);
            for (unsigned long ji = j; ji <= jt - 1; ji++)
                w[ji] = rank;
            float t = static_cast<float>(jt - j);
            *s += t * t * t - t;
            j = jt;
        }
    }
    if (j == n)
        w[n] = static_cast<float>(n);
}
