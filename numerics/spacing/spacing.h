// Evenly spaced values in single precision (0-based arrays).
#ifndef VELMORA_NUMERICS_SPACING_H
#define VELMORA_NUMERICS_SPACING_H

#include "numerics/export.h"

/// out[i] = (float)i * step + start, step = (end - start) / (float)(count - 1),
/// i = 0..count-1: the last element comes from the same formula and may
/// differ from end in the last bits. count <= 1 writes out[0] = end.
VELMORA_API void linspace(float* out, float start, float end, int count);

#endif
