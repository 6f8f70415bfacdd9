// Mean and sample variance: two passes, with the correction term that
// removes the rounding error accumulated in the mean.
#include "numerics/descriptive/descriptive.h"

void avevar(float data[], unsigned long n, float* ave, float* var)
{
    float sum = 0.0f;
    for (unsigned long j = 1; j <= n; ++j)
        sum += data[j];
    const float mean = sum / (float)n;

    float s1 = 0.0f;
    float s2 = 0.0f;
    for (unsigned long j = 1; j <= n; ++j) {
        const float d = data[j] - mean;
        s1 += d;
        s2 += d * d;
    }
    *ave = mean;
    *var = (s2 - s1 * s1 / (float)n) / (float)(n - 1);
}
