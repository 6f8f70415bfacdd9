// Pearson's correlation coefficient, plain and with its significance.
#include "numerics/descriptive/descriptive.h"
#include "numerics/distributions/distributions.h"

#include <cmath>

namespace {

// Sums of squared and crossed deviations from the means.
void deviationSums(const float* x, const float* y, unsigned long n, float& sxx, float& syy, float& sxy)
{
    float sumx = 0.0f;
    float sumy = 0.0f;
    for (unsigned long j = 1; j <= n; j++) {
        sumx += x[j];
        sumy += y[j];
    }
    float ax = sumx / static_cast<float>(n);
    float ay = sumy / static_cast<float>(n);
    sxx = 0.0f;
    syy = 0.0f;
    sxy = 0.0f;
    // The deviations need the finished means, hence a second pass over the data.
    for (unsigned long j = 1; j <= n; j++) {
        float xt = x[j] - ax;
        float yt = y[j] - ay;
        sxx += xt * xt;
        syy += yt * yt;
        sxy += xt * yt;
    }
}

}  // namespace

void pearsn(float* x, float* y, unsigned long n, float* r, float*, float*)
{
    // Without this exit the means would be 0 / 0.
    if (n == 0) {
        *r = 0.0f;
        return;
    }
    float sxx, syy, sxy;
    deviationSums(x, y, n, sxx, syy, sxy);
    // A constant sample makes its sum of squares 0, and the test on root then avoids a division by
    // zero.
    float root = std::sqrt(sxx * syy);
    *r = root > 0.0f ? sxy / root : 0.0f;
}

void pearsn_prob(float* x, float* y, unsigned long n, float* r, float* prob, float*)
{
    if (n == 0) {
        *r = 0.0f;
        *prob = 1.0f;
        return;
    }
    float sxx, syy, sxy;
    deviationSums(x, y, n, sxx, syy, sxy);
    float product = sxx * syy;
    // The zero test uses the float root, as in pearsn, while the division below takes the root in
    // double.
    if (std::sqrt(product) > 0.0f)
        *r = static_cast<float>(static_cast<double>(sxy) / std::sqrt(static_cast<double>(product)));
    else
        *r = 0.0f;
    // Placed after *r is set, so one or two pairs still return their r; it also keeps the unsigned
    // n - 2 below from wrapping at n = 1.
    if (n < 3) {
        // No degrees of freedom left: no evidence against r = 0.
        *prob = 1.0f;
        return;
    }
    float df = static_cast<float>(n - 2);
    double rd = static_cast<double>(*r);
    // The 1e-20 terms keep the divisor above zero at r = 1 or -1: with df = 8, t is then about
    // 2e10 in size, still finite when squared in float. At r = 0, t is 0 and betai receives x = 1,
    // which gives a probability of 1.
    float t = static_cast<float>(rd * std::sqrt(static_cast<double>(df) / ((1.0 - rd + 1e-20) * (1.0 + rd + 1e-20))));
    *prob = betai(0.5f * df, 0.5f, df / (df + t * t));
}
