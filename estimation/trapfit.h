// Pseudo-trapezoid fit of one response window.
//
// The model has five pieces: a flat baseline, a straight rise, a flat
// plateau, a straight fall and a flat final level, with breakpoints
// i1 < i2 < i3 < i4 on the window's samples. Every placement of the four
// breakpoints is scored by the sum of squared residuals of the
// amplitude-normalised window; the first placement (in lexicographic order
// of i1, i2, i3, i4) with the smallest score wins.
//
// Arrays are 0-based; all arithmetic is single precision.
#ifndef VELMORA_ESTIMATION_TRAPFIT_H
#define VELMORA_ESTIMATION_TRAPFIT_H

#include "numerics/export.h"

/// Fits the pseudo-trapezoid to sig[0..n-1].
/// @param sig   window, read only (0-based, n samples)
/// @param fit   out: fitted curve fit[0..n-1] in signal units; also scratch
/// @param p     out: index of the first occurrence of the window maximum
/// @param i1..i4 out: breakpoints (last baseline sample, first and last
///              plateau sample, first final-level sample)
/// @param L1,L2,L3 out: baseline, plateau and final level, normalised units
/// @param maxv  out: window maximum
/// @param minv  out: smallest sample before p (sig[0] when p = 0)
/// @param n     number of samples (at least 4 for a placement to exist);
///              with n < 4 there is no placement: p, maxv and minv come
///              from the window (NaN for n <= 0), i1..i4 are 0, L1..L3 and
///              fit[0..n-1] are NaN, so any amplitude derived is a bad fit;
///              nothing outside sig[0..n-1] and fit[0..n-1] is touched
/// @param returnToBaseline the run's setting; does not change the fit
/// The result is bit-identical to the exhaustive search over all
/// placements (first minimum in lexicographic order); a bounded search
/// scores only the placements that could still win.
VELMORA_API void bl_trapfit_ext(float* sig, float* fit, int& p, int& i1, int& i2, int& i3, int& i4, float& L1,
                                float& L2, float& L3, float& maxv, float& minv, int n, int returnToBaseline);

/// The same fit, returning measures in samples of the window's grid.
/// @param sig, fit, n  as for bl_trapfit_ext
/// @param onset     out: i1
/// @param duration  out: i4 + 1 - i1 in mode 1, else i3 + 1 - i1
/// @param peak      out: p
/// @param amplitude out: mode 1: (L2 - L1)(maxv - minv) when L2 - L3 > 0,
///                  else 0; other modes: (L2 - L1)(maxv - minv)
/// @param mode      1 forces a return to baseline
VELMORA_API void bl_trapfit(float* sig, float* fit, float& onset, float& duration, float& peak, float& amplitude, int n,
                            int mode);

#endif
