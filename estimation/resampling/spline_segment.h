// Evaluation of a cubic spline on one bracket, shared by splint and interp
// so that both compute every value with the same float operations.
#ifndef VELMORA_ESTIMATION_RESAMPLING_SPLINE_SEGMENT_H
#define VELMORA_ESTIMATION_RESAMPLING_SPLINE_SEGMENT_H

namespace velmora::resampling {

/// Value at t of the spline piece between knots lo and lo + 1 (0-based),
/// in single precision.
inline float splineOnBracket(const float x[], const float y[], const float q[], int lo, float t)
{
    const int hi = lo + 1;
    const float h = x[hi] - x[lo];
    const float a = (x[hi] - t) / h;
    const float b = (t - x[lo]) / h;
    const float cubic_a = (a * a * a - a) * q[lo];
    const float cubic_b = (b * b * b - b) * q[hi];
    const float h2 = h * h;
    return a * y[lo] + b * y[hi] + (cubic_a + cubic_b) * h2 / 6.0f;
}

/// The bracket splint's scan finds for t: the scan starts at the last
/// interval (n - 2) and moves down while x[lo] > t, stopping at 0.
inline int scanBracket(const float x[], int n, float t)
{
    int lo = n - 2;
    while (lo > 0 && x[lo] > t)
        lo--;
    return lo;
}

}  // namespace velmora::resampling

#endif
