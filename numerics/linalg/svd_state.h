// Non-convergence flag shared by the decomposition and the pseudo-inverse.
// Internal to the linear algebra module (not exported from the plug-in).
#ifndef VELMORA_NUMERICS_LINALG_SVD_STATE_H
#define VELMORA_NUMERICS_LINALG_SVD_STATE_H

/// Set to false by every svdcmp call and to true when a singular value is
/// still not converged at its 100th QR sweep.
extern bool NoConvergenceInSVD;

#endif
