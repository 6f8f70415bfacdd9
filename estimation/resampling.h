// Cubic-spline resampling and polynomial interpolation.
//
// spline, splint and interp use 0-based arrays; polint is unit-offset
// (elements 1..n). Single precision throughout.
#ifndef VELMORA_ESTIMATION_RESAMPLING_H
#define VELMORA_ESTIMATION_RESAMPLING_H

#include "numerics/export.h"

/// Second derivatives q[0..n-1] of the cubic spline through (x[i], y[i]).
/// yp1, ypn: first derivatives at the ends; > 0.99e30 selects a natural end.
VELMORA_API void spline(float x[], float y[], int n, float yp1, float ypn, float q[]);

/// *v = value at t of the spline given by x, y, q (n knots), for
/// x[0] <= t < x[n-1]. Brackets t by a linear scan down from the last knot.
VELMORA_API void splint(float x[], float y[], float q[], int n, float t, float* v);

/// Resamples the n knots by factor F with a natural spline into X and Y,
/// M = (n - 1) * F + 1 samples each (caller-provided); the last knot is copied.
VELMORA_API void interp(float x[], float y[], int n, float X[], float Y[], int F);

/// Neville interpolation through (x[1..n], y[1..n]) at t: value *v and
/// error estimate *e. Equal abscissae end the process ("Error in routine polint").
VELMORA_API void polint(float x[], float y[], int n, float t, float* v, float* e);

#endif
