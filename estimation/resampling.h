// Cubic-spline resampling and polynomial interpolation.
//
// spline, splint and interp use 0-based arrays (element 0 is the first
// knot); polint is unit-offset (elements 1..n). All arithmetic is single
// precision; working storage comes from the offset-array allocators and is
// released before each call returns. No error codes: equal abscissae make a
// denominator zero (results not numbers), except in polint, where they end
// the process.
#ifndef VELMORA_ESTIMATION_RESAMPLING_H
#define VELMORA_ESTIMATION_RESAMPLING_H

#include "numerics/export.h"

/// Second derivatives of the cubic spline through (x[i], y[i]), i = 0..n-1.
/// @param x    knot abscissae, strictly increasing (0-based, n elements)
/// @param y    knot ordinates (0-based, n elements)
/// @param n    number of knots; n = 1 gives q[0] = 0, n <= 0 does nothing
/// @param yp1  first derivative at x[0]; above 0.99e30 (compared as double
///             with 9.9e29) selects the natural end (zero curvature)
/// @param ypn  first derivative at x[n-1], same convention
/// @param q    out: second derivatives q[0..n-1], in units of y per x^2
VELMORA_API void spline(float x[], float y[], int n, float yp1, float ypn, float q[]);

/// Value of the spline given by x, y and q (from spline) at t.
/// @param x, y, q  knots and second derivatives (0-based, n elements)
/// @param n        number of knots; n = 1 gives y[0], n <= 0 gives 0
/// @param t        abscissa, normally x[0] <= t < x[n-1]; the interval is
///                 found by a linear scan down from the last one. t >= x[n-1]
///                 evaluates the last interval (t = x[n-1] gives y[n-1]),
///                 t < x[0] the first: nothing outside the arrays is read
/// @param v        out: spline value; exactly y[k] at an interior knot x[k]
VELMORA_API void splint(float x[], float y[], float q[], int n, float t, float* v);

/// Resamples n knots by the integer factor F with a natural cubic spline.
/// @param x, y  knots (0-based, n elements; x strictly increasing, e.g. ms)
/// @param n     number of knots; n = 1 copies the knot, n <= 0 writes nothing
/// @param X, Y  out: M = (n - 1) * F + 1 samples each (caller-provided);
///              X[j*F + i] = (i * (x[j+1] - x[j])) / F + x[j] in float, the
///              last sample is the last knot, copied (F <= 0: only that one)
/// @param F     interpolation factor (1 returns the knots exactly)
VELMORA_API void interp(float x[], float y[], int n, float X[], float Y[], int F);

/// Polynomial interpolation by Neville's algorithm.
/// @param x, y  the n points (unit-offset, elements 1..n)
/// @param n     number of points (degree n - 1); n <= 0 gives *v = 0
/// @param t     abscissa
/// @param v     out: value at t of the polynomial through the points
/// @param e     out: error estimate (the last correction); unchanged for n = 1
/// Two equal abscissae end the process with "Error in routine polint".
VELMORA_API void polint(float x[], float y[], int n, float t, float* v, float* e);

#endif
