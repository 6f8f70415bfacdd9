// Offset-indexed vectors, matrices and tensors, and the fatal error exit.
//
// An array is created for any inclusive index range lo..hi and addressed as
// v[lo] ... v[hi]. The toolkit mostly uses unit-offset ranges (1..n), the run
// and the estimation code 0-based ranges (0..n-1). A range gets exactly
// hi-lo+1 elements (no spare element); an empty range (hi = lo-1) is valid.
//
// Matrices are a block of row pointers over one contiguous row-major element
// block (two heap requests); tensors add a block of row pointers per plane
// (three heap requests). Elements are never initialised.
//
// Every array must be released by the partner of the same name with the
// prefix free_, passing the same lower bounds; upper bounds are ignored there.
//
// Allocation failure is fatal: nrerror prints its three-line message on
// standard error and ends the process with exit status 1.
#ifndef VELMORA_NUMERICS_NRUTIL_H
#define VELMORA_NUMERICS_NRUTIL_H

#include "numerics/export.h"

/// Fatal error exit. Writes "Numerical toolkit run-time error...", the
/// message and "...now exiting to system..." (one line each) to standard
/// error and calls exit(1). Never returns.
/// @param error_text  NUL-terminated message.
[[noreturn]] VELMORA_API void nrerror(const char error_text[]);

/// float vector v[lo..hi].
VELMORA_API float* vector(long lo, long hi);
/// int vector v[lo..hi].
VELMORA_API int* ivector(long lo, long hi);
/// unsigned char vector v[lo..hi].
VELMORA_API unsigned char* cvector(long lo, long hi);
/// unsigned long vector v[lo..hi].
VELMORA_API unsigned long* lvector(long lo, long hi);
/// double vector v[lo..hi].
VELMORA_API double* dvector(long lo, long hi);

/// float matrix m[nrl..nrh][ncl..nch]; needs nrh >= nrl.
VELMORA_API float** matrix(long nrl, long nrh, long ncl, long nch);
/// double matrix m[nrl..nrh][ncl..nch]; needs nrh >= nrl.
VELMORA_API double** dmatrix(long nrl, long nrh, long ncl, long nch);
/// int matrix m[nrl..nrh][ncl..nch]; needs nrh >= nrl.
VELMORA_API int** imatrix(long nrl, long nrh, long ncl, long nch);

/// View of rows oldrl..oldrh of a, starting at column oldcl, re-addressed
/// so that [newrl][newcl] is a[oldrl][oldcl]. Shares a's elements; oldch is
/// accepted and not used.
VELMORA_API float** submatrix(float** a, long oldrl, long oldrh, long oldcl, long oldch, long newrl, long newcl);
/// Matrix view m[nrl..nrh][ncl..nch] over the caller's contiguous row-major
/// block starting at a. Shares the caller's elements; needs nrh >= nrl.
VELMORA_API float** convert_matrix(float* a, long nrl, long nrh, long ncl, long nch);

/// float tensor t[nrl..nrh][ncl..nch][ndl..ndh]; needs nrh >= nrl, nch >= ncl.
VELMORA_API float*** f3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh);
/// unsigned char tensor t[nrl..nrh][ncl..nch][ndl..ndh]; needs nrh >= nrl,
/// nch >= ncl.
VELMORA_API unsigned char*** c3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh);

/// Partners of the allocators above: each releases an array made by the
/// allocator of the same name, given the same lower bounds (the upper
/// bounds are not used).
VELMORA_API void free_vector(float* v, long lo, long hi);
VELMORA_API void free_ivector(int* v, long lo, long hi);
VELMORA_API void free_cvector(unsigned char* v, long lo, long hi);
VELMORA_API void free_lvector(unsigned long* v, long lo, long hi);
VELMORA_API void free_dvector(double* v, long lo, long hi);
VELMORA_API void free_matrix(float** m, long nrl, long nrh, long ncl, long nch);
VELMORA_API void free_dmatrix(double** m, long nrl, long nrh, long ncl, long nch);
VELMORA_API void free_imatrix(int** m, long nrl, long nrh, long ncl, long nch);
/// Releases only the row-pointer block of a submatrix view.
VELMORA_API void free_submatrix(float** b, long nrl, long nrh, long ncl, long nch);
/// Releases only the row-pointer block of a converted matrix.
VELMORA_API void free_convert_matrix(float** b, long nrl, long nrh, long ncl, long nch);
VELMORA_API void free_f3tensor(float*** t, long nrl, long nrh, long ncl, long nch, long ndl, long ndh);
VELMORA_API void free_c3tensor(unsigned char*** t, long nrl, long nrh, long ncl, long nch, long ndl, long ndh);

#endif
