// Eigen-decomposition of a real symmetric matrix by cyclic Jacobi rotations.
#include "numerics/linalg/linalg.h"
#include "numerics/nrutil/nrutil.h"

#include <cmath>

namespace {

// Reduces a symmetric matrix to diagonal form by sweeping over its upper triangle and rotating
// away each element above a threshold. The same rotations are applied to v, which starts as the
// identity and ends with the eigenvectors in its columns. During a sweep d changes at once while z
// gathers the changes; b then absorbs z and d is reloaded from b. The normal way out is an
// off-diagonal sum of exactly 0 at the start of a sweep.
constexpr int kMaxSweeps = 50;

// The pair (x, y) becomes (x - s (y + x tau), y + s (x - y tau)).
inline void rotatePair(float& x, float& y, float s, float tau)
{
    // Both old values are needed for both results, so they are copied before x is overwritten.
    float g = x;
    float h = y;
    x = g - s * (h + g * tau);
    y = h + s * (g - h * tau);
}

}  // namespace

void jacobi(float** a, int n, float* d, float** v, int* rotations)
{
    float* b = vector(1, n);
    float* z = vector(1, n);
    for (int p = 1; p <= n; p++) {
        for (int q = 1; q <= n; q++)
            v[p][q] = 0.0f;
        v[p][p] = 1.0f;
    }
    for (int p = 1; p <= n; p++) {
        b[p] = a[p][p];
        d[p] = a[p][p];
        z[p] = 0.0f;
    }
    *rotations = 0;
    for (int sweep = 1; sweep <= kMaxSweeps; sweep++) {
        float offsum = 0.0f;
        for (int p = 1; p <= n - 1; p++)
            for (int q = p + 1; q <= n; q++)
                offsum += std::fabs(a[p][q]);
        if (offsum == 0.0f) {
            free_vector(z, 1, n);
            free_vector(b, 1, n);
            return;
        }
        float threshold = 0.0f;
        // The first three sweeps spend rotations only on the larger elements: a sum of 9 with n =
        // 3 gives a threshold of 0.2. Later sweeps rotate any nonzero element not cleared above.
        if (sweep < 4)
            threshold = 0.2f * offsum / static_cast<float>(n * n);
        for (int p = 1; p <= n - 1; p++) {
            for (int q = p + 1; q <= n; q++) {
                float g = 100.0f * std::fabs(a[p][q]);
                // After four sweeps an element too small to change either
                // diagonal element is set to zero without a rotation.
                float dp = std::fabs(d[p]);
                float dq = std::fabs(d[q]);
                // The sums compare equal when even 100 times the element is lost in the rounding
                // of both diagonal values.
                if (sweep > 4 && dp + g == dp && dq + g == dq) {
                    a[p][q] = 0.0f;
                } else if (std::fabs(a[p][q]) > threshold) {
                    float h = d[q] - d[p];
                    float t;
                    float absh = std::fabs(h);
                    // When h dominates, theta would be huge and its square could overflow; t = 1 /
                    // (2 theta) reduces to this quotient.
                    if (absh + g == absh) {
                        t = a[p][q] / h;
                    } else {
                        float theta = 0.5f * h / a[p][q];
                        // This is the smaller root of t^2 + 2 t theta - 1 = 0, which keeps the
                        // rotation within 45 degrees. For diagonal values 2, 2 and element 1, t is
                        // 1 and the diagonal becomes 1, 3.
                        t = 1.0f / (std::fabs(theta) + std::sqrt(1.0f + theta * theta));
                        if (theta < 0.0f)
                            t = -t;
                    }
                    float c = 1.0f / std::sqrt(1.0f + t * t);
                    float s = t * c;
                    float tau = s / (1.0f + c);
                    h = t * a[p][q];
                    z[p] -= h;
                    z[q] += h;
                    d[p] -= h;
                    d[q] += h;
                    a[p][q] = 0.0f;
                    // The three ranges of j swap indices where needed so that only elements above
                    // the diagonal are touched; the lower triangle and diagonal of a keep their
                    // input values.
                    for (int j = 1; j <= p - 1; j++)
                        rotatePair(a[j][p], a[j][q], s, tau);
                    for (int j = p + 1; j <= q - 1; j++)
                        rotatePair(a[p][j], a[j][q], s, tau);
                    for (int j = q + 1; j <= n; j++)
                        rotatePair(a[p][j], a[q][j], s, tau);
                    for (int j = 1; j <= n; j++)
                        rotatePair(v[j][p], v[j][q], s, tau);
                    *rotations += 1;
                }
            }
        }
        for (int p = 1; p <= n; p++) {
            // Adding the summed changes to b once per sweep limits the rounding error that many
            // small updates leave in d.
            b[p] += z[p];
            d[p] = b[p];
            z[p] = 0.0f;
        }
    }
    nrerror("Too many iterations in routine jacobi");
}
