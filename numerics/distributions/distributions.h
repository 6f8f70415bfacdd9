// Special functions, distribution tails and their inverses.
//
// Arguments and results are float unless stated; each step uses the
// precision documented in its source file (mostly double inside the special
// functions, float in the tails and searches). Nothing keeps state. Fatal
// errors end the process through nrerror.
#ifndef VELMORA_NUMERICS_DISTRIBUTIONS_H
#define VELMORA_NUMERICS_DISTRIBUTIONS_H

#include "numerics/export.h"

/// ln Gamma(xx) for xx > 0, Lanczos series with six terms, in double.
VELMORA_API double gammln(double xx);

/// Continued fraction of the incomplete beta function for parameters a, b
/// at x (modified Lentz, at most 100 iterations, tolerance 3e-7), in double;
/// returned as float. Without convergence the current value is returned.
VELMORA_API float betacf(double a, double b, double x);

/// Regularised incomplete beta function I_x(a, b), a, b > 0.
/// Returns 0 for x outside [0, 1] (no message).
VELMORA_API float betai(float a, float b, float x);

/// Regularised lower incomplete gamma P(a, x) by its power series.
/// @param gamser out: P(a, x); 0 for x = 0
/// @param a, x   parameters; x < 0 is fatal ("x less than 0 in routine
///               gser"), no convergence in 100 terms is fatal ("a too large,
///               ITMAX too small in routine gser")
/// @param gln    out: ln Gamma(a)
VELMORA_API void gser(float* gamser, float a, float x, float* gln);

/// Regularised upper incomplete gamma Q(a, x) by its continued fraction.
/// @param gammcf out: Q(a, x)
/// @param a, x   parameters; no convergence in 100 iterations is fatal
///               ("a too large, ITMAX too small in gcf")
/// @param gln    out: ln Gamma(a)
VELMORA_API void gcf(float* gammcf, float a, float x, float* gln);

/// Regularised upper incomplete gamma Q(a, x): 1 - series when a + 1 > x,
/// else the continued fraction. x < 0 or a <= 0 is fatal ("Invalid
/// arguments in routine gammq").
VELMORA_API float gammq(float a, float x);

/// Complementary error function erfc(x), Chebyshev fit of ten coefficients
/// (fractional error about 1e-7); erfcc(-x) = 2 - erfcc(x).
VELMORA_API float erfcc(float x);

/// Kolmogorov-Smirnov tail sum_{j>=1} 2 (-1)^(j-1) exp(-2 j^2 alam^2);
/// 1 when the series does not settle within 100 terms.
VELMORA_API float probks(float alam);

/// Two-sided probability that |T| exceeds |t| for Student's t with df
/// degrees of freedom. df = 0 gives a value that is not a number.
VELMORA_API float t_to_p(float t, unsigned long df);

/// t with t_to_p(t, df) = p: 25 moves of a halving step search from 4 with
/// step 2; results lie in -22 .. 54 (54 when the quantile is beyond it).
VELMORA_API float p_to_t(float p, unsigned long df);

/// Upper-tail probability of the F distribution with df1 and df2 degrees of
/// freedom at F; 0 for F < 0.
VELMORA_API float F_to_p(float F, unsigned long df1, unsigned long df2);

/// F with F_to_p(F, df1, df2) = p: the halving search from 10 with step 2;
/// results lie in -16 .. 60.
VELMORA_API float p_to_F(float p, unsigned long df1, unsigned long df2);

/// Two-sided probability of a correlation coefficient r from n pairs
/// (n - 2 degrees of freedom); 1 for r = 0, 0 for r = 1.
VELMORA_API float r_to_p(float r, unsigned long n);

/// r with r_to_p(r, n) = p: the halving search from 0.4 with step 0.2;
/// results lie in -2.2 .. 5.4.
VELMORA_API float p_to_r(float p, unsigned long n);

/// sqrt(-2 ln(w) / w) * u with u = 1 - p (2^-23 when p = 1) and w = u * u.
VELMORA_API float p_to_z(float p);

#endif
