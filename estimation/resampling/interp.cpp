// Up-sampling of a series by an integer factor with a natural cubic spline.
#include "estimation/resampling.h"

#include "numerics/nrutil/nrutil.h"

void interp(float x[], float y[], int n, float X[], float Y[], int F)
{
    if (n < 1)
        return;

    float* table = vector(0, n - 1);
    spline(x, y, n, 1e30f, 1e30f, table);

    int k = 0;
    for (int j = 0; j <= n - 2; j++) {
        for (int i = 0; i < F; i++) {
            const float s = (static_cast<float>(i) * (x[j + 1] - x[j])) / static_cast<float>(F) + x[j];
            float value;
            splint(x, y, table, n, s, &value);
            X[k] = s;
            Y[k] = value;
            k++;
        }
    }
    // The last knot is copied, not evaluated.
    X[k] = x[n - 1];
    Y[k] = y[n - 1];

    free_vector(table, 0, n - 1);
}
