// Three-dimensional FFT of real data through a complex FFT of half the
// last dimension.
#include "numerics/fourier/fourier.h"
#include "numerics/fourier/twiddle.h"

#include <cstdint>
#include <cstdlib>

// Treats adjacent reals along the last dimension as one complex value, so that fourn can work at
// half length, and separates the even and odd samples by combining each frequency with its mirror.
// The forward direction calls fourn first and separates afterwards; the inverse recombines first
// and then calls fourn. Frequency nz/2 does not fit into data, so nyq carries that plane and must
// be filled before an inverse call.
void rlft3(float*** data, float** nyq, unsigned long nx, unsigned long ny, unsigned long nz, int dir)
{
    // The complex transform addresses the tensor as one block.
    std::uintptr_t first = reinterpret_cast<std::uintptr_t>(&data[1][1][1]);
    std::uintptr_t pastLast = reinterpret_cast<std::uintptr_t>(&data[nx][ny][nz] + 1);
    if (pastLast - first != nx * ny * nz * sizeof(float))
        std::exit(1);

    float c = -0.5f * static_cast<float>(dir);
    double theta = dir * (velmora_fft::kTwoPi / static_cast<double>(nz));
    unsigned long dims[4] = {0, nx, ny, nz >> 1};
    if (dir == 1) {
        fourn(&data[1][1][1] - 1, dims, 3, dir);
        for (unsigned long i = 1; i <= nx; i++) {
            for (unsigned long j = 1; j <= ny; j++) {
                // Frequency 0 is its own mirror along the last dimension. This copy lets the k = 1
                // step read the mirror value from nyq and then overwrite it with frequency nz/2.
                nyq[i][2 * j - 1] = data[i][j][1];
                nyq[i][2 * j] = data[i][j][2];
            }
        }
    }
    for (unsigned long i = 1; i <= nx; i++) {
        // Index 1 is frequency 0 and mirrors itself; the others reflect, so for nx = 4 index 2
        // pairs with 4 and 3 with itself.
        unsigned long mi = (i != 1) ? nx - i + 2 : 1;
        velmora_fft::Twiddle w(theta, 1.0, 0.0);
        // For nz >= 4 the last k pairs a column with itself. There w has turned by a quarter
        // circle and the step returns both values unchanged up to rounding, so meeting each pair
        // from both sides does not matter.
        for (unsigned long k = 1; k <= (nz >> 2) + 1; k++) {
            unsigned long p = 2 * k - 1;
            for (unsigned long j = 1; j <= ny; j++) {
                if (k == 1) {
                    // Frequency 0 and nz/2 of the last dimension.
                    unsigned long mj = (j != 1) ? 2 * (ny - j) + 3 : 1;
                    float f1 = data[i][j][1];
                    float f2 = data[i][j][2];
                    // mj is the real slot of the mirrored element: for ny = 4 and j = 2 it is 7,
                    // the real part of element 4.
                    float g1 = nyq[mi][mj];
                    float g2 = nyq[mi][mj + 1];
                    float sr = 0.5f * (f1 + g1);
                    float si = 0.5f * (f2 - g2);
                    float di = c * (f1 - g1);
                    float dr = -c * (f2 + g2);
                    data[i][j][1] = sr + dr;
                    data[i][j][2] = si + di;
                    nyq[mi][mj] = sr - dr;
                    nyq[mi][mj + 1] = di - si;
                } else {
                    unsigned long mj = (j != 1) ? ny - j + 2 : 1;
                    // For nz = 8 and k = 2, p is 3 and q is 7, which pairs frequency 1 with 3.
                    unsigned long q = nz + 3 - 2 * k;
                    float* f = &data[i][j][p];
                    float* g = &data[mi][mj][q];
                    float sr = 0.5f * (f[0] + g[0]);
                    float si = 0.5f * (f[1] - g[1]);
                    float di = c * (f[0] - g[0]);
                    float dr = -c * (f[1] + g[1]);
                    f[0] = static_cast<float>(sr + w.re * dr - w.im * di);
                    f[1] = static_cast<float>(si + w.re * di + w.im * dr);
                    g[0] = static_cast<float>(sr - w.re * dr + w.im * di);
                    g[1] = static_cast<float>(-si + w.re * di + w.im * dr);
                }
            }
            w.advance();
        }
    }
    if (dir == -1)
        fourn(&data[1][1][1] - 1, dims, 3, dir);
}
