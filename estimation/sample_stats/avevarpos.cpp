// Mean and squared standard error of the usable (>= 0) values; negative
// values and NaN are the run's missing values and are skipped.
#include "estimation/sample_stats.h"

void avevarpos(float data[], unsigned long n, float* ave, float* sem2, int* count)
{
    *count = 0;
    *ave = 0.0f;
    if (n == 0) {
        *ave = -1.0f;
        *sem2 = -1.0f;
        return;
    }

    float sum = 0.0f;
    int usable = 0;
    for (unsigned long j = 1; j <= n; ++j) {
        if (data[j] >= 0.0f) {
            sum += data[j];
            ++usable;
        }
    }
    *count = usable;
    const float mean = usable > 0 ? sum / (float)usable : -1.0f;
    *ave = mean;

    float s1 = 0.0f;
    float s2 = 0.0f;
    for (unsigned long j = 1; j <= n; ++j) {
        const float d = data[j] >= 0.0f ? data[j] - mean : 0.0f;
        s1 += d;
        s2 += d * d;
    }
    if (usable == 0) {
        *sem2 = -1.0f;
        return;
    }
    // Variance of the usable values divided once more by their count.
    *sem2 = (s2 - s1 * s1) / (float)usable / (float)(usable - 1);
}
