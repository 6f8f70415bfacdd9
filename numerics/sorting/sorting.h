// Sorting and selection of unit-offset arrays.
//
// Every routine works in place on a[1..n] (unit-offset, as created by
// vector(1, n)); counts and ranks are unsigned long. Comparisons are plain
// float (or unsigned 16-bit) comparisons; no arithmetic is done on the
// elements. sort and sort2 are quicksorts without recursion: pending ranges
// live on a fixed stack of int (60 entries for sort, 50 for sort2), and
// ranges of up to 7 elements are finished by straight insertion.
#ifndef VELMORA_NUMERICS_SORTING_H
#define VELMORA_NUMERICS_SORTING_H

#include "numerics/export.h"

/// Sorts a[1..n] ascending (median-of-three quicksort, insertion below 8
/// elements). Ends the process through nrerror with
/// "NSTACK too small in sort." should the pending-range stack overflow.
/// @param n  element count; n = 0 returns at once without touching a.
/// @param a  unit-offset array a[1..n], rearranged in place.
VELMORA_API void sort(unsigned long n, float* a);

/// Sorts a[1..n] ascending and applies the same rearrangement to b[1..n].
/// Ranges of up to 7 elements are ordered by insertion, which keeps equal
/// keys (and their companions) in their order. Overflow message
/// "NSTACK too small in sort2.".
/// @param n  element count; n = 0 returns at once.
/// @param a  unit-offset keys a[1..n], sorted in place.
/// @param b  unit-offset companions b[1..n], moved with their keys.
VELMORA_API void sort2(unsigned long n, float* a, float* b);

/// Sorts a[1..n] ascending by heapsort; n < 2 leaves a unchanged.
/// @param n  element count.
/// @param a  unit-offset array a[1..n].
VELMORA_API void hpsort(unsigned long n, float* a);

/// Returns the k-th smallest of a[1..n] (1 <= k <= n) and rearranges a so
/// that a[k] holds it, a[1..k-1] <= a[k] and a[k+1..n] >= a[k].
/// @param k  rank, 1-based.
/// @param n  element count; n = 0 returns 0 without reading a.
/// @param a  unit-offset array a[1..n], partially reordered.
/// @return   the selected element.
VELMORA_API float select(unsigned long k, unsigned long n, float* a);

/// select for unsigned 16-bit elements, compared as unsigned integers.
/// @param k  rank, 1-based.
/// @param n  element count; n = 0 returns 0 without reading a.
/// @param a  unit-offset array a[1..n], partially reordered.
/// @return   the selected element.
VELMORA_API unsigned short select_ushort(unsigned long k, unsigned long n, unsigned short* a);

/// Sorts a[0..n-1] ascending in place by exchanges (0-based, unlike the
/// routines above): every pass runs, and a NaN never moves because a
/// comparison with it is false. n <= 1 leaves a unchanged.
VELMORA_API void bubbleSort(float* a, int n);

#endif
