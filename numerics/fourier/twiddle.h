// Twiddle-factor recurrence shared by the transforms (internal).
#ifndef VELMORA_NUMERICS_FOURIER_TWIDDLE_H
#define VELMORA_NUMERICS_FOURIER_TWIDDLE_H

#include <cmath>

namespace velmora_fft {

/// 2 pi as the transforms use it.
constexpr double kTwoPi = 6.28318530717959;

/// w = (re, im) advanced by the angle theta per step in double precision:
/// w <- w + w * (alpha + i beta) with alpha = -2 sin^2(theta/2),
/// beta = sin(theta).
struct Twiddle {
    double alpha;
    double beta;
    double re;
    double im;

    Twiddle(double theta, double re0, double im0)
    {
        double half = std::sin(0.5 * theta);
        alpha = -2.0 * half * half;
        beta = std::sin(theta);
        re = re0;
        im = im0;
    }

    void advance()
    {
        double oldRe = re;
        re = re + (oldRe * alpha - im * beta);
        im = im + (im * alpha + oldRe * beta);
    }
};

}  // namespace velmora_fft

#endif
