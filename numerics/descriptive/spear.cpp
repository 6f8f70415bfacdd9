// Spearman's rank correlation with the significance of its rank sum.
#include "numerics/descriptive/descriptive.h"
#include "numerics/distributions/distributions.h"
#include "numerics/nrutil/nrutil.h"
#include "numerics/sorting/sorting.h"

#include <cmath>

void spear(float* data1, float* data2, unsigned long n, float* d, float* dz, float* dprob, float* rs, float* rsprob)
{
    float* w1 = vector(1, static_cast<long>(n));
    float* w2 = vector(1, static_cast<long>(n));
    for (unsigned long j = 1; j <= n; j++) {
        w1[j] = data1[j];
        w2[j] = data2[j];
    }
    // Rank each sample, carrying the other along, so each pair keeps its
    // two ranks at one index.
    float tiesa, tiesb;
    sort2(n, w1, w2);
    crank(n, w1, &tiesa);
    sort2(n, w2, w1);
    crank(n, w2, &tiesb);
    float sum = 0.0f;
    for (unsigned long j = 1; j <= n; j++) {
        float diff = w1[j] - w2[j];
        sum += diff * diff;
    }
    *d = sum;
    float nf = static_cast<float>(n);
    float n3n = nf * nf * nf - nf;
    float tiefactor = (1.0f - tiesa / n3n) * (1.0f - tiesb / n3n);
    float dvar = ((nf - 1.0f) * nf * nf * (nf + 1.0f) * (nf + 1.0f) / 36.0f) * tiefactor;
    // n3n = 0 (a single pair) leaves no ranks to compare.
    if (n3n == 0.0f || dvar == 0.0f || tiefactor == 0.0f) {
        *rs = 0.0f;
        *rsprob = 0.0f;
    } else {
        float dmean = n3n / 6.0f - (tiesa + tiesb) / 12.0f;
        *dz = (*d - dmean) / std::sqrt(dvar);
        *dprob = erfcc(std::fabs(*dz) / 1.4142136f);
        *rs = (1.0f - (6.0f / n3n) * (*d + (tiesa + tiesb) / 12.0f)) / std::sqrt(tiefactor);
    }
    free_vector(w2, 1, static_cast<long>(n));
    free_vector(w1, 1, static_cast<long>(n));
}
