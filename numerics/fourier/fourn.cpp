// Multi-dimensional complex FFT, one dimension at a time.
#include "numerics/fourier/fourier.h"
#include "numerics/fourier/twiddle.h"

#include <utility>

// Applies a one-dimensional transform along each dimension in turn, from the last index to the
// first, within one flat array. For each dimension it first puts the elements in bit-reversed
// order and then merges sub-transforms, handling all lines along that dimension together. The
// strides follow from nprev, the product of the dimensions already done, so it must be updated at
// the end of each pass.
void fourn(float* data, unsigned long* dims, int ndim, int dir)
{
    unsigned long ntot = 1;
    for (int d = 1; d <= ndim; d++)
        ntot *= dims[d];
    unsigned long nprev = 1;
    for (int d = ndim; d >= 1; d--) {
        unsigned long n = dims[d];
        // With dims 2, 4, 8 and d = 2, nprev is 8 and nrem is 2, giving ip1 = 16, ip2 = 64 and ip3
        // = 128.
        unsigned long nrem = ntot / (n * nprev);
        unsigned long ip1 = nprev << 1;  // floats between elements along d
        unsigned long ip2 = ip1 * n;     // floats of one line along d
        unsigned long ip3 = ip2 * nrem;  // all floats
        // Bit-reversal along dimension d.
        unsigned long i2rev = 1;
        for (unsigned long i2 = 1; i2 <= ip2; i2 += ip1) {
            if (i2 < i2rev) {
                // i1 steps through the faster dimensions and i3 through the slower ones, so every
                // line gets the same exchange.
                for (unsigned long i1 = i2; i1 <= i2 + ip1 - 2; i1 += 2) {
                    for (unsigned long i3 = i1; i3 <= ip3; i3 += ip2) {
                        unsigned long i3rev = i2rev + i3 - i2;
                        std::swap(data[i3], data[i3rev]);
                        std::swap(data[i3 + 1], data[i3rev + 1]);
                    }
                }
            }
            unsigned long ibit = ip2 >> 1;
            while (ibit >= ip1 && i2rev > ibit) {
                i2rev -= ibit;
                ibit >>= 1;
            }
            i2rev += ibit;
        }
        // Butterflies along dimension d.
        unsigned long ifp1 = ip1;
        while (ifp1 < ip2) {
            unsigned long ifp2 = ifp1 << 1;
            // ifp2 / ip1 is the merged length in complex elements, 2 in the first stage.
            double theta = dir * velmora_fft::kTwoPi / static_cast<double>(ifp2 / ip1);
            velmora_fft::Twiddle w(theta, 1.0, 0.0);
            for (unsigned long i3 = 1; i3 <= ifp1; i3 += ip1) {
                // Only these copies are rounded; the recurrence goes on in double, so the rounding
                // does not build up from step to step.
                float wre = static_cast<float>(w.re);
                float wim = static_cast<float>(w.im);
                for (unsigned long i1 = i3; i1 <= i3 + ip1 - 2; i1 += 2) {
                    for (unsigned long i2 = i1; i2 <= ip3; i2 += ifp2) {
                        unsigned long k1 = i2;
                        unsigned long k2 = k1 + ifp1;
                        float tre = wre * data[k2] - wim * data[k2 + 1];
                        float tim = wre * data[k2 + 1] + wim * data[k2];
                        data[k2] = data[k1] - tre;
                        data[k2 + 1] = data[k1 + 1] - tim;
                        data[k1] = data[k1] + tre;
                        data[k1 + 1] = data[k1 + 1] + tim;
                    }
                }
                w.advance();
            }
            ifp1 = ifp2;
        }
        nprev *= n;
    }
}
