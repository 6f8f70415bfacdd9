// Singular value decomposition: Householder reduction to bidiagonal form,
// accumulation of both transformations, and implicit-shift QR
// diagonalisation with absolute negligibility thresholds.
#include "numerics/linalg/linalg.h"
#include "numerics/linalg/svd_state.h"
#include "numerics/nrutil/nrutil.h"

#include <cmath>

// Factors a into U diag(w) V^T, with U overwriting a and v receiving V itself, not its transpose.
// Householder reflections leave a bidiagonal matrix, its diagonal in w and super-diagonal in e,
// while their vectors stay in a. V is multiplied out before U because forming U clears the row
// vectors V is built from. Shifted QR sweeps then shrink e, and each rotation is also applied to v
// or a. Converged values are non-negative but not sorted; the shared flag describes the latest
// call.
bool NoConvergenceInSVD = false;

namespace {

constexpr int kMaxSweeps = 100;
// Absolute threshold below which a super-diagonal element, a diagonal
// element or a cancellation term counts as zero.
constexpr float kNegligible = 1e-6f;

// |a| carrying the sign of b (+ for b >= 0).
inline float withSignOf(float a, float b) { return b >= 0.0f ? std::fabs(a) : -std::fabs(a); }

// Columns p and q of the m-row matrix x become (x_p c + x_q s, x_q c - x_p s).
inline void rotateColumns(float** x, int rows, int p, int q, float c, float s)
{
    // Both old entries are read before either is written, since each new one depends on both.
    for (int r = 1; r <= rows; r++) {
        float y = x[r][p];
        float z = x[r][q];
        x[r][p] = y * c + z * s;
        x[r][q] = z * c - y * s;
    }
}

}  // namespace

void svdcmp(float** a, int m, int n, float* w, float** v)
{
    NoConvergenceInSVD = false;
    float* e = vector(1, n);
    float g = 0.0f;
    float scale = 0.0f;
    int l = 0;

    // 1. Householder reduction to bidiagonal form.
    for (int i = 1; i <= n; i++) {
        l = i + 1;
        // scale and g still belong to the previous row's reflection, so their product is the
        // super-diagonal entry above w[i]. Both start at 0, which makes e[1] = 0.
        e[i] = scale * g;
        g = 0.0f;
        float s = 0.0f;
        scale = 0.0f;
        if (i <= m) {
            for (int k = i; k <= m; k++)
                scale += std::fabs(a[k][i]);
            // Dividing by the absolute sum keeps the squares in range. An all-zero column needs no
            // reflection and gives w[i] = 0.
            if (scale != 0.0f) {
                for (int k = i; k <= m; k++) {
                    a[k][i] /= scale;
                    s += a[k][i] * a[k][i];
                }
                float f = a[i][i];
                // g takes the sign opposite to f, so f - g cannot cancel. A column (3, 4) has
                // scale 7 and g = -5/7, hence w[i] = -5; signs are settled in step 4.
                g = -withSignOf(std::sqrt(s), f);
                float h = f * g - s;
                a[i][i] = f - g;
                // h is minus half the squared length of the vector now in column i, so adding dot
                // / h times that vector reflects column j.
                for (int j = l; j <= n; j++) {
                    float dot = 0.0f;
                    for (int k = i; k <= m; k++)
                        dot += a[k][i] * a[k][j];
                    f = dot / h;
                    for (int k = i; k <= m; k++)
                        a[k][j] += f * a[k][i];
                }
                for (int k = i; k <= m; k++)
                    a[k][i] *= scale;
            }
        }
        w[i] = scale * g;
        g = 0.0f;
        s = 0.0f;
        scale = 0.0f;
        // Row n has nothing to the right of its diagonal, so it gets no row reflection.
        if (i <= m && i != n) {
            for (int k = l; k <= n; k++)
                scale += std::fabs(a[i][k]);
            if (scale != 0.0f) {
                for (int k = l; k <= n; k++) {
                    a[i][k] /= scale;
                    s += a[i][k] * a[i][k];
                }
                float f = a[i][l];
                g = -withSignOf(std::sqrt(s), f);
                float h = f * g - s;
                a[i][l] = f - g;
                // e[l..n] is scratch space here; each later pass stores the real super-diagonal in
                // its own e[i] before reusing the rest.
                for (int k = l; k <= n; k++)
                    e[k] = a[i][k] / h;
                for (int j = l; j <= m; j++) {
                    float dot = 0.0f;
                    for (int k = l; k <= n; k++)
                        dot += a[j][k] * a[i][k];
                    for (int k = l; k <= n; k++)
                        a[j][k] += dot * e[k];
                }
                for (int k = l; k <= n; k++)
                    a[i][k] *= scale;
            }
        }
    }

    // 2. Accumulation of the right-hand transformations into v. On entry to
    // step i, g is e[i+1] of the reduction and l = i + 1.
    for (int i = n; i >= 1; i--) {
        if (i < n) {
            // A zero g means row i was not reflected, so v only gains a unit row and column.
            if (g != 0.0f) {
                // Dividing twice avoids forming a[i][l] * g, which could underflow.
                for (int j = l; j <= n; j++)
                    v[j][i] = (a[i][j] / a[i][l]) / g;
                for (int j = l; j <= n; j++) {
                    float s = 0.0f;
                    for (int k = l; k <= n; k++)
                        s += a[i][k] * v[k][j];
                    for (int k = l; k <= n; k++)
                        v[k][j] += s * v[k][i];
                }
            }
            for (int j = l; j <= n; j++) {
                v[i][j] = 0.0f;
                v[j][i] = 0.0f;
            }
        }
        v[i][i] = 1.0f;
        g = e[i];
        l = i;
    }

    // 3. Accumulation of the left-hand transformations into a.
    for (int i = (m < n ? m : n); i >= 1; i--) {
        l = i + 1;
        g = w[i];
        for (int j = l; j <= n; j++)
            a[i][j] = 0.0f;
        if (g != 0.0f) {
            g = 1.0f / g;
            for (int j = l; j <= n; j++) {
                float s = 0.0f;
                // The sum can start at l because a[i][j] was just cleared.
                for (int k = l; k <= m; k++)
                    s += a[k][i] * a[k][j];
                // a[i][i] * w[i] equals the h of step 1 in unscaled units, so the reflection is
                // repeated without having stored h.
                float f = (s / a[i][i]) * g;
                for (int k = i; k <= m; k++)
                    a[k][j] += f * a[k][i];
            }
            for (int j = i; j <= m; j++)
                a[j][i] *= g;
        } else {
            for (int j = i; j <= m; j++)
                a[j][i] = 0.0f;
        }
        // Adds the unit vector itself, completing its reflection; where w[i] is 0 the column is
        // just that unit vector.
        a[i][i] += 1.0f;
    }

    // 4. Diagonalisation of the bidiagonal form.
    for (int k = n; k >= 1; k--) {
        for (int sweep = 1; sweep <= kMaxSweeps; sweep++) {
            // Split test; e[1] is 0, so the scan ends at l = 1 at the latest.
            bool cancel = true;
            // Looks upward for the start of the block ending at k. A negligible e[l] splits the
            // matrix there; a negligible w[l-1] allows a split once e[l] has been rotated away.
            for (l = k; l >= 1; l--) {
                if (std::fabs(e[l]) < kNegligible) {
                    cancel = false;
                    break;
                }
                if (std::fabs(w[l - 1]) < kNegligible)
                    break;
            }
            if (cancel) {
                // w[l-1] is negligible: cancel e[l] by rotations.
                int nm = l - 1;
                float c = 0.0f;
                float s = 1.0f;
                // With c = 0 and s = 1 the first pass takes all of e[l] into f and clears it. Each
                // rotation folds f into w[i] and passes a remainder on to the next e, until that
                // is negligible.
                for (int i = l; i <= k; i++) {
                    float f = s * e[i];
                    e[i] = c * e[i];
                    if (std::fabs(f) < kNegligible)
                        break;
                    g = w[i];
                    float h = pythag(f, g);
                    w[i] = h;
                    c = g / h;
                    s = -f / h;
                    rotateColumns(a, m, nm, i, c, s);
                }
            }
            float z = w[k];
            // e[k] is negligible, so w[k] stands alone. Negating column k of v together with w[k]
            // leaves the product unchanged.
            if (l == k) {
                // Converged: make the singular value non-negative.
                if (z < 0.0f) {
                    w[k] = -z;
                    for (int j = 1; j <= n; j++)
                        v[j][k] = -v[j][k];
                }
                break;
            }
            // The last pass raises the flag but still sweeps, then k moves on. Such a w[k] skips
            // the sign step and may be negative.
            if (sweep == kMaxSweeps)
                NoConvergenceInSVD = true;
            // Shift from the bottom 2 x 2 minor.
            float x = w[l];
            int nm = k - 1;
            float y = w[nm];
            g = e[nm];
            float h = e[k];
            // The shift is the eigenvalue of the trailing 2 x 2 block of B^T B nearer its last
            // entry, B being the bidiagonal matrix. Giving g the sign of f keeps that divisor at
            // least 1 in magnitude.
            float f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0f * h * y);
            g = pythag(f, 1.0f);
            f = ((x - z) * (x + z) + h * ((y / (f + withSignOf(g, f))) - h)) / x;
            // QR sweep.
            float c = 1.0f;
            float s = 1.0f;
            // The rotation on v creates an element below the diagonal; the paired rotation on a
            // removes it and pushes a new one further along, until it leaves at k.
            for (int j = l; j <= nm; j++) {
                int i = j + 1;
                g = e[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = pythag(f, h);
                e[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y = y * c;
                rotateColumns(v, n, j, i, c, s);
                z = pythag(f, h);
                w[j] = z;
                // When z is 0 so are f and h, so any rotation will do and the current c and s are
                // kept.
                if (z != 0.0f) {
                    c = f / z;
                    s = h / z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                rotateColumns(a, m, j, i, c, s);
            }
            // The first pass wrote z into e[l], which lies outside the block and must return to 0.
            e[l] = 0.0f;
            e[k] = f;
            w[k] = x;
        }
    }
    free_vector(e, 1, n);
}
