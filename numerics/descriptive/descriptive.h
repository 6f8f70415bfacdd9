// Two-sample tests, correlation and straight-line regression in single
// precision.
//
// All arrays are unit-offset (data[1..n]); sample sizes are unsigned long
// except in fit (int). Most tests compute only their statistic: a prob
// argument is written only where a routine says so. The running sums of
// pearsn_inc and regr_inc (count n, sum x, sum y, Sxx, Syy, Sxy) belong to
// the caller, who sets all six to 0 before the first point.
#ifndef VELMORA_NUMERICS_DESCRIPTIVE_H
#define VELMORA_NUMERICS_DESCRIPTIVE_H

#include "numerics/export.h"

/// Mean and sample variance of data[1..n] (two-pass, corrected).
/// @param data  unit-offset values data[1..n]
/// @param n     number of values; n = 1 gives a variance that is not a number
/// @param ave   out: float sum in index order divided by n
/// @param var   out: (s2 - s1^2 / n) / (n - 1), with s1 and s2 the float sums
///              of the deviations from the mean and of their squares
VELMORA_API void avevar(float data[], unsigned long n, float* ave, float* var);

/// Student's t for two samples with pooled variance:
/// t = (ave1 - ave2) / sqrt(pooled (1/na + 1/nb)), root and division in
/// double; t = 0 when the pooled variance is 0. prob is not written.
VELMORA_API void ttest(float* data1, unsigned long na, float* data2, unsigned long nb, float* t, float* prob);

/// Student's t for unequal variances:
/// t = (ave1 - ave2) / sqrt(var1/na + var2/nb), the sum in float, root and
/// division in double; t = 0 when both variances are 0. prob is not written.
VELMORA_API void tutest(float* data1, unsigned long na, float* data2, unsigned long nb, float* t, float* prob);

/// Two-sample Kolmogorov-Smirnov statistic d (largest distance of the two
/// empirical distribution functions). Sorts data1[1..na] and data2[1..nb]
/// ascending in place; na, nb >= 1. prob is not written.
VELMORA_API void kstwo(float* data1, unsigned long na, float* data2, unsigned long nb, float* d, float* prob);

/// Pearson's r of x[1..n], y[1..n] (root in float); r = 0 when either
/// sample is constant or n = 0. prob and z are not written.
VELMORA_API void pearsn(float* x, float* y, unsigned long n, float* r, float* prob, float* z);

/// Pearson's r (root in double) and its two-sided significance
/// betai(df/2, 1/2, df/(df + t^2)) with df = n - 2. For n < 3 there are no
/// degrees of freedom and *prob is 1. z is not written.
VELMORA_API void pearsn_prob(float* x, float* y, unsigned long n, float* r, float* prob, float* z);

/// Adds the point (x, y) to the running sums (deviations from the running
/// means that include the new point) and returns r of all points so far
/// (0 while the denominator is 0).
VELMORA_API void pearsn_inc(float x, float y, float& n, float& sumx, float& sumy, float& sxx, float& syy, float& sxy,
                            float* r);

/// Adds the point (x, y) to the running sums as pearsn_inc does and returns
/// the line y = a + b x so far: b = Sxy / Sxx (0 while Sxx is 0),
/// ymean = sum y / n, a = ymean - b sum x / n.
VELMORA_API void regr_inc(float x, float y, float& n, float& sumx, float& sumy, float& sxx, float& syy, float& sxy,
                          float* a, float* b, float* ymean);

/// Spearman's rank correlation of data1[1..n], data2[1..n] (unchanged).
/// *d: sum of squared rank differences; *dz: its deviation from the null
/// mean in standard deviations; *dprob = erfcc(|dz| / sqrt 2); *rs: the rank
/// correlation. When either sample is all ties, or n = 1, *rs = *rsprob = 0
/// and dz, dprob are not written; otherwise rsprob is not written.
VELMORA_API void spear(float* data1, float* data2, unsigned long n, float* d, float* dz, float* dprob, float* rs,
                       float* rsprob);

/// Replaces the ascending w[1..n] by its ranks (ties get their mid-rank)
/// and returns in *s the tie correction, the sum of t^3 - t over groups of
/// t equal values.
VELMORA_API void crank(unsigned long n, float* w, float* s);

/// Least-squares line y = a + b x through x[1..npts], y[1..npts]; weighted
/// by 1/sig^2 when weighted != 0 (sig unused otherwise). Returns the
/// standard errors sa, sb, chi-square and the goodness of fit q
/// (unweighted: q = 1 and the errors are scaled by the scatter of the data;
/// weighted: q = gammq((npts - 2)/2, chi2/2), which ends the process
/// through gammq's fatal message for npts <= 2).
VELMORA_API void fit(float* x, float* y, int npts, float* sig, int weighted, float* a, float* b, float* sa, float* sb,
                     float* chi2, float* q);

#endif
