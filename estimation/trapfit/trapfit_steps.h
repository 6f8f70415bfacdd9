// The steps that the trapezoid fits share (not exported from the plug-in):
// the window's extremes and scaling, the levels and score of a placement,
// the short-window results, the fitted curve and the measures. The
// exhaustive reference (trapfit_reference.h), the fast search and the
// latency finder use them. Index convention 0-based, single precision, as
// in estimation/trapfit.h.
//
// Windows of fewer than 4 samples have no placement. For them both the
// reference and the fast search return:
//   - p, maxv, minv from the window as for any window (n <= 0: p = 0 and
//     maxv = minv = NaN, the window is not read);
//   - i1 = i2 = i3 = i4 = 0 and L1 = L2 = L3 = NaN;
//   - fit[0..n-1] = NaN (nothing written when n <= 0).
// Any amplitude derived from these levels is NaN (or 0 in the forced
// return-to-baseline rule), which the run counts as a bad fit.
#ifndef VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_STEPS_H
#define VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_STEPS_H

namespace trapfit_detail {

/// Window maximum (first occurrence) and the smallest sample before it;
/// n >= 1.
void window_extremes(const float* sig, int n, int& p, float& maxv, float& minv);

/// The window scaled to its range, g[i] = (sig[i] - minv) / (maxv - minv)
/// in single precision, in a new vector g[0..n-1] (0-based) that the caller
/// releases with free_vector(g, 0, n - 1).
float* normalised_window(const float* sig, int n, float maxv, float minv);

/// The same scaling into g[0..n-1] (0-based, caller's storage).
void normalise_window(const float* sig, int n, float maxv, float minv, float* g);

/// Baseline, plateau and final level of the placement (i1, i2, i3, i4) of
/// the normalised window g[0..n-1] (0-based): the means of g[0..i1],
/// g[i2..i3] and g[i4..n-1], each by avevar (float sum in index order over
/// the count), in normalised units.
void placement_levels(const float* g, int i1, int i2, int i3, int i4, int n, float& L1, float& L2, float& L3);

/// Score of one placement exactly as the reference computes it: levels by
/// avevar, the model built in model[0..n-1] (flat pieces, then the two
/// linspace ramps), and the float sum of squared residuals in index order.
/// g is the normalised window (0-based).
float reference_placement_score(const float* g, float* model, int i1, int i2, int i3, int i4, int n);

/// Results of a window with fewer than 4 samples (see above).
void short_window(const float* sig, float* fit, int& p, int& i1, int& i2, int& i3, int& i4, float& L1, float& L2,
                  float& L3, float& maxv, float& minv, int n);

/// The winner's fitted curve in signal units, fit[0..n-1].
void fitted_curve(float* fit, int i1, int i2, int i3, int i4, float L1, float L2, float L3, float maxv, float minv,
                  int n);

/// Onset, duration, peak index and amplitude of a fit (mode 1 forces a
/// return to baseline).
void trapfit_measures(int p, int i1, int i3, int i4, float L1, float L2, float L3, float maxv, float minv, int mode,
                      float& onset, float& duration, float& peak, float& amplitude);

}  // namespace trapfit_detail

#endif
