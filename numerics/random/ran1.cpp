// Minimal-standard congruential generator with a shuffle table.
#include "numerics/random/random.h"

namespace {

constexpr long kMultiplier = 16807;
constexpr long kModulus = 2147483647;
constexpr long kQuotient = 127773;  // kModulus / kMultiplier
constexpr long kRemainder = 2836;   // kModulus % kMultiplier
constexpr int kTableSize = 32;
constexpr long kTableDivisor = 1 + (kModulus - 1) / kTableSize;
constexpr double kScale = 4.656612875245797e-10;  // 1 / kModulus
constexpr double kLargest = 0.99999988;           // 1 - 1.2e-7

// s <- kMultiplier * s mod kModulus without overflow (Schrage).
inline void step(long& s)
{
    long k = s / kQuotient;
    s = kMultiplier * (s - k * kQuotient) - kRemainder * k;
    if (s < 0)
        s += kModulus;
}

}  // namespace

float ran1(long* seed)
{
    static long iy = 0;
    static long iv[kTableSize];
    if (*seed <= 0 || iy == 0) {
        if (-(*seed) < 1)
            *seed = 1;
        else
            *seed = -(*seed);
        // Eight warm-up steps, then fill the table from the top.
        for (int j = kTableSize + 7; j >= 0; j--) {
            step(*seed);
            if (j < kTableSize)
                iv[j] = *seed;
        }
        iy = iv[0];
    }
    step(*seed);
    int j = static_cast<int>(iy / kTableDivisor);
    iy = iv[j];
    iv[j] = *seed;
    float value = static_cast<float>(kScale * static_cast<double>(iy));
    if (static_cast<double>(value) > kLargest)
        return static_cast<float>(kLargest);
    return value;
}
