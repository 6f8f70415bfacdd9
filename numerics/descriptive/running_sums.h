// Running-sum update shared by pearsn_inc and regr_inc (internal).
#ifndef VELMORA_NUMERICS_DESCRIPTIVE_RUNNING_SUMS_H
#define VELMORA_NUMERICS_DESCRIPTIVE_RUNNING_SUMS_H

/// Adds (x, y) to the count and sums; the deviations are taken from the
/// running means that already include the new point.
inline void addToRunningSums(float x, float y, float& n, float& sumx, float& sumy, float& sxx, float& syy, float& sxy)
{
    n += 1.0f;
    sumx += x;
    sumy += y;
    float dx = x - sumx / n;
    float dy = y - sumy / n;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
}

#endif
