// Tail probabilities of Student's t, F and the correlation coefficient,
// through the incomplete beta function.
#include "numerics/distributions/distributions.h"

#include <cmath>

float t_to_p(float t, unsigned long df)
{
    const float nu = static_cast<float>(df);
    return betai(0.5f * nu, 0.5f, nu / (nu + t * t));
}

float F_to_p(float F, unsigned long df1, unsigned long df2)
{
    if (F < 0.0f)
        return 0.0f;
    const float d1 = static_cast<float>(df1);
    const float d2 = static_cast<float>(df2);
    return betai(0.5f * d2, 0.5f * d1, d2 / (d2 + d1 * F));
}

float r_to_p(float r, unsigned long n)
{
    if (r == 0.0f)
        return 1.0f;
    if (r == 1.0f)
        return 0.0f;
    // n - 2 in unsigned arithmetic, as the degrees of freedom.
    const float nu = static_cast<float>(n - 2);
    const double rd = static_cast<double>(r);
    const double ratio = static_cast<double>(nu) / ((1.0 - rd + 1e-20) * (1.0 + rd + 1e-20));
    const float t = static_cast<float>(rd * std::sqrt(ratio));
    return betai(0.5f * nu, 0.5f, nu / (nu + t * t));
}
