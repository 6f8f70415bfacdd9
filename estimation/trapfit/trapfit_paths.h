// Instruction-set paths of the fast trapezoid fit and the limits of its
// bounded search (internal). Every path gives the same results; the
// dispatch (trapfit_dispatch.cpp) picks the one that measured fastest.
#ifndef VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_PATHS_H
#define VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_PATHS_H

namespace trapfit_detail {

/// Instruction-set paths of the vectorised loops.
enum class SimdPath { scalar = 0, avx2 = 1, avx512 = 2 };

/// True when this CPU can run the path.
bool simd_path_supported(SimdPath path);

/// The widest path this CPU supports.
SimdPath best_simd_path();

/// The supported path that fitted a fixed set of response windows fastest
/// on this machine (measured once per process, on first use).
SimdPath fastest_simd_path();

/// Longest window the bounded search takes (its tables grow as n^2).
constexpr int kMaxBoundedWindow = 1024;

/// Largest |g| the bounded search takes; beyond it the squares could
/// overflow or the slacks would swamp the scores.
constexpr double kMaxBoundedMagnitude = 1e15;

}  // namespace trapfit_detail

#endif
