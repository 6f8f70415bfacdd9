// In-place radix-2 fast Fourier transforms in single precision.
//
// Complex data are interleaved in unit-offset float arrays: element k
// (0-based) of a complex sequence is data[2k+1] (real) and data[2k+2]
// (imaginary). Every length must be a power of 2 (not checked). dir = 1
// computes H_n = sum_k h_k exp(+2 pi i k n / N); dir = -1 the same with
// exp(-2 pi i k n / N), unnormalised (a forward and an inverse transform
// multiply the data by N). Frequencies come in the order 0, 1, ..., N/2 - 1,
// N/2, -N/2 + 1, ..., -1. Twiddle factors come from a double-precision
// recurrence (two sines per stage, no tables); no work storage is used.
// dir other than 1 and -1 scales the twiddle angle and has no meaning.
#ifndef VELMORA_NUMERICS_FOURIER_H
#define VELMORA_NUMERICS_FOURIER_H

#include "numerics/export.h"

/// Complex transform of nc values in data[1..2*nc]: bit reversal, then
/// butterflies whose products w*data[j] are formed in double and rounded.
/// @param data  unit-offset interleaved complex data, replaced in place.
/// @param nc    number of complex values, a power of 2.
/// @param dir   1 forward, -1 unnormalised inverse.
VELMORA_API void four1(float* data, unsigned long nc, int dir);

/// Transform of n real values in data[1..n]. dir = 1: data[1] = H_0,
/// data[2] = H_{n/2} (both real), data[2k+1], data[2k+2] = Re, Im of H_k for
/// k = 1..n/2-1. dir = -1 inverts that packing; multiply the result by 2/n
/// to recover the input.
/// @param data  unit-offset, replaced in place.
/// @param n     number of real values, a power of 2 (n >= 2).
/// @param dir   1 or -1.
VELMORA_API void realft(float* data, unsigned long n, int dir);

/// ndim-dimensional complex transform of data[1..2*prod(dims)], stored row
/// major (last index fastest). Twiddle factors are rounded to float before
/// each product.
/// @param data  unit-offset interleaved complex data, in place.
/// @param dims  unit-offset dims[1..ndim], each a power of 2.
/// @param ndim  number of dimensions.
/// @param dir   1 or -1 (inverse unnormalised: times prod(dims)).
VELMORA_API void fourn(float* data, unsigned long* dims, int ndim, int dir);

/// Three-dimensional real transform (two-dimensional with nx = 1).
/// dir = 1: data is replaced by the non-negative-frequency half along the
/// last dimension (nz/2 complex values per row, interleaved along the third
/// index) and nyq receives the values at last-dimension frequency nz/2,
/// interleaved along its second index. dir = -1 inverts; multiply by
/// 2/(nx*ny*nz). data must be one contiguous block (as from
/// f3tensor(1, nx, 1, ny, 1, nz)); otherwise the process exits at once
/// with status 1 and prints nothing.
/// @param data  [1..nx][1..ny][1..nz]     @param nyq  [1..nx][1..2*ny]
/// @param nx, ny, nz  dimensions, powers of 2 (nz >= 2)
/// @param dir   1 or -1.
VELMORA_API void rlft3(float*** data, float** nyq, unsigned long nx, unsigned long ny, unsigned long nz, int dir);

#endif
