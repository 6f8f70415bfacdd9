// Internal entry points of the trapezoid fit (not exported from the plug-in).
//
// bl_trapfit_ext_reference / bl_trapfit_reference are the plain exhaustive
// search: every placement (i1, i2, i3, i4) is scored in lexicographic order
// into a candidate table of K = n(n-1)(n-2)(n-3)/24 entries, and the first
// minimum wins. They are kept as the exactness oracle and speed baseline of
// the fast search behind bl_trapfit_ext / bl_trapfit; arguments, index
// convention (0-based) and precision (single) are those of estimation/trapfit.h.
//
// Windows of fewer than 4 samples give the results of short_window
// (trapfit_steps.h) in both.
#ifndef VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_REFERENCE_H
#define VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_REFERENCE_H

/// Exhaustive reference of bl_trapfit_ext (same arguments and results).
void bl_trapfit_ext_reference(float* sig, float* fit, int& p, int& i1, int& i2, int& i3, int& i4, float& L1, float& L2,
                              float& L3, float& maxv, float& minv, int n, int returnToBaseline);

/// Exhaustive reference of bl_trapfit (same arguments and results).
void bl_trapfit_reference(float* sig, float* fit, float& onset, float& duration, float& peak, float& amplitude, int n,
                          int mode);

#endif
