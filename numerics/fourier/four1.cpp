// One-dimensional complex FFT (Danielson-Lanczos, in place).
#include "numerics/fourier/fourier.h"
#include "numerics/fourier/twiddle.h"

#include <utility>

// Works in two stages: elements are first swapped into bit-reversed order, then neighbouring
// sub-transforms are merged in pairs, doubling in length until one covers all nc values. The
// butterflies rely on the reordering having been done.
void four1(float* data, unsigned long nc, int dir)
{
    unsigned long n = nc << 1;
    // Bit-reversal reordering of the complex elements.
    unsigned long j = 1;
    for (unsigned long i = 1; i < n; i += 2) {
        // Swapping only when j is ahead of i exchanges each pair once; a second swap would undo
        // it.
        if (j > i) {
            std::swap(data[j], data[i]);
            std::swap(data[j + 1], data[i + 1]);
        }
        // Adds one to a bit-reversed counter, carrying from the top bit downwards: with nc = 4, j
        // runs 1, 5, 3, 7.
        unsigned long m = nc;
        while (m >= 2 && j > m) {
            j -= m;
            m >>= 1;
        }
        j += m;
    }
    // Butterflies; mmax is the length of the sub-transforms in floats.
    unsigned long mmax = 2;
    while (n > mmax) {
        unsigned long istep = mmax << 1;
        double theta = dir * (velmora_fft::kTwoPi / static_cast<double>(mmax));
        velmora_fft::Twiddle w(theta, 1.0, 0.0);
        for (unsigned long m = 1; m < mmax; m += 2) {
            for (unsigned long i = m; i <= n; i += istep) {
                unsigned long k = i + mmax;
                float tre = static_cast<float>(w.re * data[k] - w.im * data[k + 1]);
                float tim = static_cast<float>(w.re * data[k + 1] + w.im * data[k]);
                data[k] = data[i] - tre;
                data[k + 1] = data[i + 1] - tim;
                data[i] = data[i] + tre;
                data[i + 1] = data[i + 1] + tim;
            }
            w.advance();
        }
        mmax = istep;
    }
}
