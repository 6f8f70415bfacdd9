// Kolmogorov-Smirnov tail probability by its alternating series.
#include "numerics/distributions/distributions.h"

#include <cmath>

float probks(float alam)
{
    const float a2 = static_cast<float>(-2.0 * static_cast<double>(alam) * static_cast<double>(alam));
    float fac = 2.0f;
    float sum = 0.0f;
    float previous = 0.0f;
    for (int j = 1; j <= 100; j++) {
        const float fj = static_cast<float>(j);
        const float exponent = fj * (a2 * fj);
        const float term = static_cast<float>(static_cast<double>(fac) * std::exp(static_cast<double>(exponent)));
        sum = sum + term;
        if (std::fabs(term) <= 0.001f * previous || std::fabs(term) <= 1e-8f * sum)
            return sum;
        fac = -fac;
        previous = std::fabs(term);
    }
    // The series did not settle (small lambda): the tail is 1.
    return 1.0f;
}
