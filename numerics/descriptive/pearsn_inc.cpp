// Pearson's r updated one point at a time.
#include "numerics/descriptive/descriptive.h"
#include "numerics/descriptive/running_sums.h"

#include <cmath>

void pearsn_inc(float x, float y, float& n, float& sumx, float& sumy, float& sxx, float& syy, float& sxy, float* r)
{
    addToRunningSums(x, y, n, sumx, sumy, sxx, syy, sxy);
    float root = std::sqrt(sxx * syy);
    *r = root > 0.0f ? sxy / root : 0.0f;
}
