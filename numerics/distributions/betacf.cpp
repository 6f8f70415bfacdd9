// Continued fraction of the incomplete beta function, modified Lentz method.
#include "numerics/distributions/distributions.h"

#include <cmath>

namespace {

constexpr int kMaxIterations = 100;
constexpr double kTolerance = 3e-7;
constexpr double kTiny = 1e-30;

// Keeps a Lentz denominator away from zero.
double away_from_zero(double value) { return std::fabs(value) < kTiny ? kTiny : value; }

}  // namespace

float betacf(double a, double b, double x)
{
    const double qab = a + b;
    const double qap = a + 1.0;
    const double qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    d = away_from_zero(d);
    d = 1.0 / d;
    double h = d;

    for (int m = 1; m <= kMaxIterations; m++) {
        const double md = static_cast<double>(m);
        const double m2 = static_cast<double>(2 * m);

        // Even step.
        double aa = md * (b - md) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        d = away_from_zero(d);
        d = 1.0 / d;
        c = 1.0 + aa / c;
        c = away_from_zero(c);
        h = h * (d * c);

        // Odd step.
        aa = -(a + md) * (qab + md) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        d = away_from_zero(d);
        d = 1.0 / d;
        c = 1.0 + aa / c;
        c = away_from_zero(c);
        const double del = d * c;
        h = h * del;

        if (std::fabs(del - 1.0) < kTolerance)
            break;
    }
    // Without convergence the current value is returned, silently.
    return static_cast<float>(h);
}
