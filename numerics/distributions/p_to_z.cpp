// sqrt(-2 ln(w) / w) * u with u = 1 - p and w = u * u.
#include "numerics/distributions/distributions.h"

#include <cmath>

float p_to_z(float p)
{
    // p = 1 would make u zero; the spacing of floats at 1 (2^-23) stands
    // in for it.
    const float u = (p == 1.0f) ? 0x1p-23f : 1.0f - p;
    const double w = static_cast<double>(u * u);
    const float root = static_cast<float>(std::sqrt(-2.0 * std::log(w) / w));
    return root * u;
}
