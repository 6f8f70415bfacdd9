// Special functions, distribution tails and their inverses.
//
// Arguments and results are float unless stated; each step uses the
// precision the method states. Fatal errors end the process through nrerror.
#ifndef VELMORA_NUMERICS_DISTRIBUTIONS_H
#define VELMORA_NUMERICS_DISTRIBUTIONS_H

#include "numerics/export.h"

/// ln Gamma(x), x > 0, Lanczos series, double precision.
VELMORA_API double gammln(double xx);
/// Continued fraction of the incomplete beta function (modified Lentz).
VELMORA_API float betacf(double a, double b, double x);
/// Regularised incomplete beta I_x(a, b); 0 for x outside [0, 1].
VELMORA_API float betai(float a, float b, float x);
/// Series for P(a, x); *gamser = P, *gln = ln Gamma(a).
VELMORA_API void gser(float* gamser, float a, float x, float* gln);
/// Continued fraction for Q(a, x); *gammcf = Q, *gln = ln Gamma(a).
VELMORA_API void gcf(float* gammcf, float a, float x, float* gln);
/// Regularised upper incomplete gamma Q(a, x).
VELMORA_API float gammq(float a, float x);
/// Complementary error function (Chebyshev fit).
VELMORA_API float erfcc(float x);
/// Kolmogorov-Smirnov tail probability.
VELMORA_API float probks(float alam);
/// Two-sided probability of Student's t with df degrees of freedom.
VELMORA_API float t_to_p(float t, unsigned long df);
/// t with t_to_p(t, df) = p (25-step halving search from 4, step 2).
VELMORA_API float p_to_t(float p, unsigned long df);
/// Upper-tail probability of F with df1, df2 degrees of freedom.
VELMORA_API float F_to_p(float F, unsigned long df1, unsigned long df2);
/// F with F_to_p(F, df1, df2) = p.
VELMORA_API float p_to_F(float p, unsigned long df1, unsigned long df2);
/// Two-sided probability of a correlation r from n pairs.
VELMORA_API float r_to_p(float r, unsigned long n);
/// r with r_to_p(r, n) = p.
VELMORA_API float p_to_r(float p, unsigned long n);
/// sqrt(-2 ln(w) / w) * u with u = 1 - p, w = u * u.
VELMORA_API float p_to_z(float p);

#endif
