// Logarithm of the gamma function, Lanczos series with six terms.
#include "numerics/distributions/distributions.h"

#include <cmath>

// Works with logarithms rather than the gamma function itself, so a large positive argument does
// not overflow.
double gammln(double xx)
{
    static const double coefficients[6] = {76.18009172947146,  -86.50532032941678,   24.01409824083091,
                                           -1.231739572450155, 0.001208650973866179, -5.395239384953e-06};
    const double x = xx;
    double tmp = x + 5.5;
    tmp = tmp - (x + 0.5) * std::log(tmp);
    double ser = 1.000000000190015;
    for (int j = 1; j <= 6; j++)
        ser = ser + coefficients[j - 1] / (x + static_cast<double>(j));
    // The series represents Gamma(x + 1); dividing by x brings it back to Gamma(x).
    return std::log(2.5066282746310005 * ser / x) - tmp;
}
