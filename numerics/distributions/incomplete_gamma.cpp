// Regularised incomplete gamma function: series for P(a, x), continued
// fraction for Q(a, x), and Q(a, x) choosing between them.
#include "numerics/distributions/distributions.h"

#include <cmath>

#include "numerics/nrutil/nrutil.h"

namespace {

// Computes Q(a, x) by the expansion that converges faster: gammq sends x < a + 1 to the power
// series in gser and takes the complement, and larger x to the continued fraction in gcf. Both
// store ln Gamma(a) through gln first, because prefactor needs it to scale the finished sum.
// Either one ends in nrerror when this many iterations do not reach the tolerance.
constexpr int kMaxIterations = 100;

// exp(-x + a ln x - ln Gamma(a)), the common prefactor, in double.
double prefactor(float a, float x, float lnga)
{
    return std::exp(-static_cast<double>(x) + static_cast<double>(a) * std::log(static_cast<double>(x)) -
                    static_cast<double>(lnga));
}

}  // namespace

void gser(float* gamser, float a, float x, float* gln)
{
    *gln = static_cast<float>(gammln(static_cast<double>(a)));
    // The integral from 0 to 0 is empty, so P is 0; returning here also keeps log(0) out of
    // prefactor.
    if (x <= 0.0f) {
        if (x < 0.0f)
            nrerror("x less than 0 in routine gser");
        *gamser = 0.0f;
        return;
    }
    float ap = a;
    float del = 1.0f / a;
    float sum = del;
    for (int n = 1; n <= kMaxIterations; n++) {
        ap = ap + 1.0f;
        // Each term is the last one times x / (a + n): for a = 1 and x = 1 the terms run 1, 1/2,
        // 1/6.
        del = del * (x / ap);
        sum = sum + del;
        if (std::fabs(sum) * 3e-7f > std::fabs(del)) {
            *gamser = static_cast<float>(static_cast<double>(sum) * prefactor(a, x, *gln));
            return;
        }
    }
    nrerror("a too large, ITMAX too small in routine gser");
}

void gcf(float* gammcf, float a, float x, float* gln)
{
    *gln = static_cast<float>(gammln(static_cast<double>(a)));
    float b = static_cast<float>(static_cast<double>(x) + 1.0 - static_cast<double>(a));
    // A huge start value makes an / c vanish in the first step, so c begins as b.
    float c = 1e30f;
    float d = 1.0f / b;
    float h = d;
    bool converged = false;
    for (int i = 1; i <= kMaxIterations; i++) {
        const float fi = static_cast<float>(i);
        // For a = 1 this is 0 at i = 1, so del is 1 and h stays 1 / x, which gives Q = exp(-x).
        const float an = -fi * (fi - a);
        b = b + 2.0f;
        d = an * d + b;
        if (std::fabs(d) < 1e-30f)
            d = 1e30f;
        else
            d = 1.0f / d;
        c = b + an / c;
        if (std::fabs(c) < 1e-30f)
            c = 1e-30f;
        const float del = d * c;
        h = h * del;
        if (std::fabs(del - 1.0f) < 3e-7f) {
            converged = true;
            break;
        }
    }
    if (!converged)
        nrerror("a too large, ITMAX too small in gcf");
    *gammcf = static_cast<float>(prefactor(a, x, *gln) * static_cast<double>(h));
}

float gammq(float a, float x)
{
    if (x < 0.0f || a <= 0.0f)
        nrerror("Invalid arguments in routine gammq");
    float value;
    float lnga;
    if (static_cast<double>(a) + 1.0 > static_cast<double>(x)) {
        gser(&value, a, x, &lnga);
        return 1.0f - value;
    }
    gcf(&value, a, x, &lnga);
    return value;
}
