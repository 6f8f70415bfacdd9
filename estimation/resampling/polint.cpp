// Polynomial interpolation by Neville's algorithm (unit-offset arrays).
#include "estimation/resampling.h"

#include <cmath>

#include "numerics/nrutil/nrutil.h"

void polint(float x[], float y[], int n, float t, float* v, float* e)
{
    if (n < 1) {
        *v = 0.0f;
        return;
    }

    float* P = vector(1, n);
    float* Q = vector(1, n);

    // Start from the nearest knot; ties keep the earlier one.
    int j = 1;
    float nearest = std::fabs(t - x[1]);
    // Knot 1 is visited again because this loop also fills P and Q.
    for (int i = 1; i <= n; i++) {
        const float distance = std::fabs(t - x[i]);
        if (distance < nearest) {
            j = i;
            nearest = distance;
        }
        P[i] = y[i];
        Q[i] = y[i];
    }

    *v = y[j];
    j--;

    for (int m = 1; m <= n - 1; m++) {
        // The columns are updated in place, so i must rise: P[i + 1] is read here before its own
        // turn overwrites it.
        for (int i = 1; i <= n - m; i++) {
            const float dl = x[i] - t;
            const float dh = x[i + m] - t;
            const float w = P[i + 1] - Q[i];
            float den = dl - dh;
            if (den == 0.0f)
                nrerror("Error in routine polint");
            den = w / den;
            Q[i] = dh * den;
            P[i] = dl * den;
        }
        float correction;
        // Keeps the path near the table's middle and the index within 1..n - m: for n = 3 with
        // knot 2 nearest, m = 1 takes Q[1] and lowers j to 0, then m = 2 takes P[1].
        if (2 * j < n - m) {
            correction = P[j + 1];
        } else {
            correction = Q[j];
            j--;
        }
        *e = correction;
        *v = *v + correction;
    }

    free_vector(Q, 1, n);
    free_vector(P, 1, n);
}
