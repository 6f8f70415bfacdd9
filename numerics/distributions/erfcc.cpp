// Complementary error function by a Chebyshev fit of ten coefficients.
#include "numerics/distributions/distributions.h"

#include <cmath>

// Maps |x| to t = 1 / (1 + |x| / 2), which falls from 1 at zero towards 0, evaluates the
// polynomial in t by nested multiplication, and reflects the result for negative x.
float erfcc(float x)
{
    const float z = std::fabs(x);
    const float t = static_cast<float>(1.0 / (1.0 + 0.5 * static_cast<double>(z)));
    const double td = static_cast<double>(t);
    const float negz2 = -z * z;
    const double poly =
        1.00002368 +
        td * (0.37409196 +
              td * (0.09678418 +
                    td * (-0.18628806 +
                          td * (0.27886807 +
                                td * (-1.13520398 + td * (1.48851587 + td * (-0.82215223 + td * 0.17087277)))))));
    const double exponent = static_cast<double>(negz2) - 1.26551223 + td * poly;
    const float ans = static_cast<float>(td * std::exp(exponent));
    // The fit covers only x >= 0; the identity erfc(-x) = 2 - erfc(x) supplies the other half.
    return x >= 0.0f ? ans : 2.0f - ans;
}
