// Evenly spaced ramp; every element, the last included, comes from the same
// formula, so the last one can differ from end in the last bits.
#include "numerics/spacing/spacing.h"

void linspace(float* out, float start, float end, int count)
{
    if (count <= 1) {
        out[0] = end;
        return;
    }
    const float step = (end - start) / (float)(count - 1);
    for (int i = 0; i < count; ++i)
        out[i] = (float)i * step + start;
}
