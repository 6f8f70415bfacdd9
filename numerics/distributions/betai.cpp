// Regularised incomplete beta function I_x(a, b).
#include "numerics/distributions/distributions.h"

#include <cmath>

float betai(float a, float b, float x)
{
    if (x < 0.0f || x > 1.0f)
        return 0.0f;

    float bt;
    if (x == 0.0f || x == 1.0f) {
        bt = 0.0f;
    } else {
        const float ab = a + b;
        const double lnbeta =
            gammln(static_cast<double>(ab)) - gammln(static_cast<double>(a)) - gammln(static_cast<double>(b));
        const double lnfront = lnbeta + static_cast<double>(a) * std::log(static_cast<double>(x)) +
                               static_cast<double>(b) * std::log(1.0 - static_cast<double>(x));
        bt = static_cast<float>(std::exp(lnfront));
    }

    // The continued fraction converges fast for x below (a+1)/(a+b+2);
    // above it the symmetry I_x(a, b) = 1 - I_{1-x}(b, a) is used.
    const double split = (static_cast<double>(a) + 1.0) / (static_cast<double>(a + b) + 2.0);
    if (split > static_cast<double>(x)) {
        const float cf = betacf(a, b, x);
        return bt * cf / a;
    }
    const float cf = betacf(b, a, 1.0 - static_cast<double>(x));
    return 1.0f - bt * cf / b;
}
