// Uniform and normal random deviates.
//
// ran1: Park-Miller minimal-standard generator (multiplier 16807, modulus
// 2^31 - 1, Schrage's method) with a 32-entry Bays-Durham shuffle table.
// gasdev: Box-Muller polar method on ran1. Both keep process-wide
// function-local state (ran1: last output and shuffle table; gasdev: the
// spare deviate) shared by all callers; not safe for concurrent use.
// Calling protocol: call first with a negative seed to (re)initialise, then
// pass the same variable, unaltered, on every call. Seed magnitudes must lie
// in 1 .. 2^31 - 2 (a multiple of the modulus would be a zero state).
#ifndef VELMORA_NUMERICS_RANDOM_H
#define VELMORA_NUMERICS_RANDOM_H

#include "numerics/export.h"

/// Uniform deviate in (0, 1), at most 0.99999988 (float). Initialises when
/// *seed <= 0 or on the first call (0 and a positive first seed act as 1,
/// a negative seed as its magnitude).
/// @param seed  generator state, updated by every call.
VELMORA_API float ran1(long* seed);

/// Standard normal deviate (mean 0, variance 1). Deviates come in pairs:
/// every second call returns the stored spare without drawing, whatever
/// *seed holds.
/// @param seed  state passed on to ran1.
VELMORA_API float gasdev(long* seed);

#endif
