// Two-sample Kolmogorov-Smirnov statistic.
#include "numerics/descriptive/descriptive.h"
#include "numerics/sorting/sorting.h"

#include <cmath>

// Sorts both arrays, then merges them while tracking the fraction of each sample passed so far,
// and keeps the largest gap; the walk relies on ascending order. It may stop when one sample runs
// out, because that fraction is then 1 and the other can only rise towards it.
void kstwo(float* data1, unsigned long na, float* data2, unsigned long nb, float* d, float*)
{
    sort(na, data1);
    sort(nb, data2);
    float ena = static_cast<float>(na);
    float enb = static_cast<float>(nb);
    float fa = 0.0f;
    float fb = 0.0f;
    unsigned long ja = 1;
    unsigned long jb = 1;
    *d = 0.0f;
    // Walk both sorted samples; equal values advance both.
    while (ja <= na && jb <= nb) {
        float va = data1[ja];
        float vb = data2[jb];
        // With {1, 2} and {2, 3}, the first step gives 0.5 against 0 and the second 1 against 0.5,
        // so *d is 0.5.
        if (va <= vb) {
            fa = static_cast<float>(ja) / ena;
            ja++;
        }
        if (vb <= va) {
            fb = static_cast<float>(jb) / enb;
            jb++;
        }
        float dist = std::fabs(fb - fa);
        if (dist > *d)
            *d = dist;
    }
}
