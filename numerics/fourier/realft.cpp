// FFT of a real sequence through a complex FFT of half the length.
#include "numerics/fourier/fourier.h"
#include "numerics/fourier/twiddle.h"

namespace {

constexpr double kPi = 3.141592653589793;

}  // namespace

void realft(float* data, unsigned long n, int dir)
{
    double theta = kPi / static_cast<double>(n >> 1);
    float c;
    if (dir == 1) {
        c = -0.5f;
        four1(data, n >> 1, 1);
    } else {
        c = 0.5f;
        theta = -theta;
    }
    // Separate the transforms of the even and odd samples and recombine
    // each frequency k with its mirror n/2 - k.
    velmora_fft::Twiddle w(theta, 0.0, 0.0);
    w.re = 1.0 + w.alpha;
    w.im = w.beta;
    for (unsigned long i = 2; i <= (n >> 2); i++) {
        unsigned long p1 = i + i - 1;
        unsigned long p2 = p1 + 1;
        unsigned long q1 = n + 3 - p2;
        unsigned long q2 = q1 + 1;
        float sr = 0.5f * (data[p1] + data[q1]);
        float si = 0.5f * (data[p2] - data[q2]);
        float dr = -c * (data[p2] + data[q2]);
        float di = c * (data[p1] - data[q1]);
        data[p1] = static_cast<float>(sr + w.re * dr - w.im * di);
        data[p2] = static_cast<float>(si + w.re * di + w.im * dr);
        data[q1] = static_cast<float>(sr - w.re * dr + w.im * di);
        data[q2] = static_cast<float>(-si + w.re * di + w.im * dr);
        w.advance();
    }
    if (dir == 1) {
        float d1 = data[1];
        data[1] = d1 + data[2];
        data[2] = d1 - data[2];
    } else {
        float d1 = data[1];
        data[1] = 0.5f * (d1 + data[2]);
        data[2] = 0.5f * (d1 - data[2]);
        four1(data, n >> 1, -1);
    }
}
