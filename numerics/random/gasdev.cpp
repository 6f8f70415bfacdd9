// Normal deviates by the polar Box-Muller method.
#include "numerics/random/random.h"

#include <cmath>

float gasdev(long* seed)
{
    static int iset = 0;
    static float gset;
    if (iset != 0) {
        iset = 0;
        return gset;
    }
    float p;
    float q;
    float s;
    // Points outside the unit circle are redrawn to keep the direction uniform, and s = 0 is
    // redrawn because the logarithm and division below need s > 0.
    do {
        p = static_cast<float>(2.0 * static_cast<double>(ran1(seed)) - 1.0);
        q = static_cast<float>(2.0 * static_cast<double>(ran1(seed)) - 1.0);
        s = p * p + q * q;
    } while (s >= 1.0f || s == 0.0f);
    double ds = static_cast<double>(s);
    // For s = 0.5 the factor is about 1.665.
    float factor = static_cast<float>(std::sqrt(-2.0 * std::log(ds) / ds));
    gset = p * factor;
    iset = 1;
    return q * factor;
}
