// Least-squares line updated one point at a time.
#include "numerics/descriptive/descriptive.h"
#include "numerics/descriptive/running_sums.h"

// Updates the sums before dividing by n, so with sums started at 0 the first point already gives b
// = 0 and a = y.
void regr_inc(float x, float y, float& n, float& sumx, float& sumy, float& sxx, float& syy, float& sxy, float* a,
              float* b, float* ymean)
{
    addToRunningSums(x, y, n, sumx, sumy, sxx, syy, sxy);
    *b = sxx > 0.0f ? sxy / sxx : 0.0f;
    *ymean = sumy / n;
    *a = sumy / n - (*b * sumx) / n;
}
