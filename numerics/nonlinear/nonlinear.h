// Levenberg-Marquardt minimisation of chi-square for models non-linear in
// their parameters, with any subset of the parameters held fixed.
//
// All arrays are unit-offset: data [1..npts], parameters [1..npar],
// matrices [1..npar][1..npar]. Arithmetic is float unless a step is named
// double. mrqmin keeps its working state in function-local statics between
// the first call of a fit and its last: one fit at a time per process, not
// thread-safe.
#ifndef VELMORA_NUMERICS_NONLINEAR_H
#define VELMORA_NUMERICS_NONLINEAR_H

#include "numerics/export.h"

/// Model callback: stores the model value at x for parameters a[1..npar] in
/// *ymodel and the derivatives dy/da[1..npar] in dyda[1..npar].
typedef void (*MrqModel)(float x, float* a, float* ymodel, float* dyda, int npar);

/// One Levenberg-Marquardt iteration.
///  - *lambda < 0: first call of a fit; sets up the state, *lambda = 0.001,
///    evaluates chi-square at a, then iterates once.
///  - *lambda > 0: one iteration. An accepted step (chi-square strictly
///    lower) updates a, alpha and *chi2 and divides *lambda by 10; a
///    rejected one leaves a and alpha, returns the accepted chi-square in
///    *chi2 and multiplies *lambda by 10.
///  - *lambda == 0: last call; cov receives the covariance matrix in full
///    parameter order (held parameters' rows and columns 0), alpha keeps the
///    curvature of the accepted point, and the state is released.
/// A singular augmented curvature matrix ends the process through gaussj.
/// @param x, y, sig  data [1..npts]   @param npts  data points
/// @param a     parameters [1..npar], updated on accepted steps
/// @param vary  [1..npar], non-zero for a fitted parameter
/// @param npar  parameters
/// @param cov   [1..npar][1..npar] work, covariance after the last call
/// @param alpha [1..npar][1..npar] curvature, leading mfit x mfit block
/// @param chi2  chi-square of the accepted point (out)
/// @param model model callback
/// @param lambda  damping, see above
VELMORA_API void mrqmin(float* x, float* y, float* sig, int npts, float* a, int* vary, int npar, float** cov,
                        float** alpha, float* chi2, MrqModel model, float* lambda);

/// Curvature matrix alpha[1..mfit][1..mfit] (symmetric), gradient
/// beta[1..mfit] and *chi2 at the parameters a, packed in the order of the
/// fitted parameters (mfit = number of non-zero vary entries).
VELMORA_API void mrqcof(float* x, float* y, float* sig, int npts, float* a, int* vary, int npar, float** alpha,
                        float* beta, float* chi2, MrqModel model);

/// Spreads the packed mfit x mfit covariance matrix over the full
/// npar x npar order of the parameters; rows and columns of held parameters
/// become 0 (unit-offset).
VELMORA_API void covsrt(float** cov, int npar, int* vary, int mfit);

/// Model callback: sum of Gaussians a[i] exp(-((x - a[i+1]) / a[i+2])^2),
/// parameters in groups of three (amplitude, centre, width); npar is a
/// multiple of 3. Single-precision exponential.
VELMORA_API void fgauss(float x, float* a, float* y, float* dyda, int npar);

/// Basis callback for svdfit: p[j] = x^(j-1), j = 1..npow (unit-offset).
VELMORA_API void fpoly(float x, float* p, int npow);

#endif
