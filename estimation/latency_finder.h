// Model-free latency reading of one response window.
//
// The window is normalised like the trapezoid fit does it (0 at the smallest
// sample before the peak, 1 at the peak) and the first up- and
// down-crossings of a threshold on the normalised curve are reported.
// Arrays are 0-based; all arithmetic is single precision.
#ifndef VELMORA_ESTIMATION_LATENCY_FINDER_H
#define VELMORA_ESTIMATION_LATENCY_FINDER_H

#include "numerics/export.h"

/// Peak, amplitude and threshold crossings of sig[0..n-1].
/// @param sig        window, read only (0-based, n samples, signal units)
/// @param n          number of samples; n <= 0 gives all zeros
/// @param threshold  in normalised units (0 = pre-peak minimum, 1 = peak)
/// @param onset      out: first index whose normalised value is >= threshold
/// @param offset     out: first later index whose normalised value is
///                   <= threshold; 0 when there is none
/// @param peak       out: index of the first occurrence of the maximum
/// @param amplitude  out: maximum minus pre-peak minimum, signal units
/// Indices are in samples of the window's grid. A window whose first sample
/// is its maximum has amplitude 0 and onset = offset = peak = 0.
VELMORA_API void findlats(float* sig, int n, float threshold, int* onset, int* offset, int* peak, float* amplitude);

#endif
