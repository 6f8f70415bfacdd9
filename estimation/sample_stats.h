// Sample statistics of the estimation: the statistics over usable values.
//
// avevarpos and pearsnpos read unit-offset data (elements 1..n; callers
// holding 0-based storage pass the address minus one element). Single
// precision throughout. Usable values are those >= 0 (negative values and
// NaN are missing values). The generic helpers that the estimation uses with
// them (avevar, linspace, bubbleSort) are the toolkit's; this header brings
// them along.
#ifndef VELMORA_ESTIMATION_SAMPLE_STATS_H
#define VELMORA_ESTIMATION_SAMPLE_STATS_H

#include "numerics/descriptive/descriptive.h"
#include "numerics/export.h"
#include "numerics/sorting/sorting.h"
#include "numerics/spacing/spacing.h"

/// Mean, squared standard error and count of the usable values of
/// data[1..n]; mean and error are -1 when no value is usable.
/// @param data   unit-offset values data[1..n]; missing values are skipped
/// @param n      number of values
/// @param ave    out: mean of the m usable values
/// @param sem2   out: (s2 - s1^2) / m / (m - 1), with s1 and s2 the float sums
///               of the usable values' deviations and of their squares
/// @param count  out: m, the number of usable values
VELMORA_API void avevarpos(float data[], unsigned long n, float* ave, float* sem2, int* count);

/// Correlation of the pairs (x[j], y[j]), j = 1..n, whose y is usable.
/// @param x, y   unit-offset samples x[1..n], y[1..n]
/// @param n      number of pairs
/// @param r      out: Pearson's r of the usable pairs; 0 when none is usable
///               or either member is constant
/// @param count  out: number of usable pairs
VELMORA_API void pearsnpos(float x[], float y[], unsigned long n, float* r, int* count);

#endif
