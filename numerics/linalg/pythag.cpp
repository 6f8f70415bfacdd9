// Hypotenuse without destructive overflow or underflow.
#include "numerics/linalg/linalg.h"

#include <cmath>

// Factors out the larger magnitude so that only a ratio of at most 1 is squared: 3 and 4 give 4 *
// sqrt(1 + 0.5625) = 5.
float pythag(float a, float b)
{
    float absa = std::fabs(a);
    float absb = std::fabs(b);
    if (absa > absb) {
        float ratio = absb / absa;
        float sq = ratio * ratio;
        float root = static_cast<float>(std::sqrt(1.0 + static_cast<double>(sq)));
        return absa * root;
    }
    // Two zero arguments would otherwise give 0 / 0.
    if (absb == 0.0f)
        return 0.0f;
    float ratio = absa / absb;
    float sq = ratio * ratio;
    float root = static_cast<float>(std::sqrt(1.0 + static_cast<double>(sq)));
    return absb * root;
}
