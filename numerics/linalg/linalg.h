// Dense linear algebra in single precision.
//
// Two index conventions, never mixed within one routine:
//  - unit-offset (svdcmp, svbksb, svdvar, svdfit, gaussj, jacobi, eigsrt):
//    vectors [1..n], matrices [1..rows][1..cols], as from vector(1, n) and
//    matrix(1, r, 1, c);
//  - zero-based (the small matrix routines and getInverseMatrixUsingSVD):
//    vectors [0..n-1], matrices [0..rows-1][0..cols-1]. copy_matrix also
//    converts between the two.
// All arithmetic is float unless a routine names a double step. Work storage
// is allocated and released inside each routine. Fatal conditions end the
// process through nrerror (three lines on standard error, status 1).
#ifndef VELMORA_NUMERICS_LINALG_H
#define VELMORA_NUMERICS_LINALG_H

#include "numerics/export.h"

/// Basis callback of svdfit: fills basis[1..npar] with the npar basis
/// functions evaluated at x.
typedef void (*SvdfitBasis)(float x, float* basis, int npar);

/// Singular value decomposition A = U diag(w) V^T (Householder
/// bidiagonalisation and implicit-shift QR, unit-offset). Negligible
/// elements are judged against the absolute threshold 1e-6, not relative to
/// the matrix norm. A singular value still unconverged at its 100th sweep is
/// left as it stands (possibly negative) and raises the module's
/// non-convergence flag, read by getInverseMatrixUsingSVD; nothing is
/// printed.
/// @param a  [1..m][1..n]; replaced by U.
/// @param m  rows.
/// @param n  columns.
/// @param w  [1..n]; singular values (non-negative when converged, unsorted).
/// @param v  [1..n][1..n]; receives V itself (not its transpose).
VELMORA_API void svdcmp(float** a, int m, int n, float* w, float** v);

/// sqrt(a*a + b*b) without destructive overflow or underflow; the ratio
/// squared in float, 1 + ratio^2 and its root in double, rounded to float
/// before the final product.
VELMORA_API float pythag(float a, float b);

/// Solves A x = b from a decomposition by svdcmp (unit-offset); components
/// whose w[j] is exactly 0 are dropped. u, w, v and b are not changed.
/// @param u  [1..m][1..n]   @param w  [1..n]   @param v  [1..n][1..n]
/// @param m  rows           @param n  columns
/// @param b  [1..m] right-hand side   @param x  [1..n] solution (out)
VELMORA_API void svbksb(float** u, float* w, float** v, int m, int n, float* b, float* x);

/// Covariance matrix of an SVD fit: cov[i][j] = sum_k v[i][k] v[j][k] / w[k]^2
/// over the k with w[k] != 0 (unit-offset).
/// @param v  [1..npar][1..npar]  @param npar  parameters
/// @param w  [1..npar]           @param cov   [1..npar][1..npar] (out)
VELMORA_API void svdvar(float** v, int npar, float* w, float** cov);

/// Weighted linear least-squares fit of y by a[1..npar] times the basis
/// functions, through svdcmp; singular values below 1e-5 times the largest
/// are zeroed (unit-offset).
/// @param x, y, sig  data [1..npts] (sig: standard deviations)
/// @param npts  data points
/// @param a     [1..npar] fitted coefficients (out)
/// @param npar  basis functions
/// @param u     [1..npts][1..npar] work/out: U of the design matrix
/// @param v     [1..npar][1..npar] out: V
/// @param w     [1..npar] out: singular values after editing
/// @param chi2  out: chi-square of the fit
/// @param basis callback filling the basis values at x
VELMORA_API void svdfit(float* x, float* y, float* sig, int npts, float* a, int npar, float** u, float** v, float* w,
                        float* chi2, SvdfitBasis basis);

/// Gauss-Jordan elimination with full pivoting (unit-offset): a is replaced
/// by its inverse and b by the solutions of A X = B. Ends the process with
/// "gaussj: Singular Matrix-1" when a pivot column is used twice or no pivot
/// can be chosen (every candidate is NaN), and with
/// "gaussj: Singular Matrix-2" on an exactly zero pivot.
/// @param a  [1..n][1..n]   @param n  order
/// @param b  [1..n][1..m]   @param m  right-hand sides (may be 0)
VELMORA_API void gaussj(float** a, int n, float** b, int m);

/// Eigenvalues and eigenvectors of a real symmetric matrix by cyclic Jacobi
/// rotations (unit-offset). Elements of a above the diagonal are destroyed.
/// Ends the process with "Too many iterations in routine jacobi" after 50
/// sweeps without convergence.
/// @param a  [1..n][1..n] symmetric input   @param n  order
/// @param d  [1..n] eigenvalues (out)        @param v  [1..n][1..n]
///           normalised eigenvectors in its columns (out)
/// @param rotations  out: number of rotations made
VELMORA_API void jacobi(float** a, int n, float* d, float** v, int* rotations);

/// Sorts d[1..n] descending by straight selection (the later of equal values
/// is taken first) and permutes the columns of v[1..n][1..n] alike.
VELMORA_API void eigsrt(float* d, float** v, int n);

/// R = A B (zero-based): R[i][j] = sum_{k<ninner} A[i][k] B[k][j] for
/// i < nrow, j < ncol, summed in float from k = 0 upwards.
VELMORA_API void matrix_matrix_mult(float** A, float** B, float** R, int nrow, int ninner, int ncol);

/// R = A A^T (zero-based): R[i][j] = sum_{k<m} A[i][k] A[j][k] for
/// 0 <= j <= i < n, mirrored to the upper triangle.
VELMORA_API void transposematrix_matrix_mult(float** A, float** R, int n, int m);

/// Computes exactly what transposematrix_matrix_mult(A, R, nrow, ncol)
/// computes; B, ninner and both flags are not used (zero-based).
VELMORA_API void fast_matrix_matrix_mult(float** A, float** B, float** R, int nrow, int ninner, int ncol, bool, bool);

/// y = A x (zero-based): y[i] = sum_{j<m} A[i][j] x[j] for i < n.
VELMORA_API void matrix_vector_mult(float** A, float* x, float* y, int n, int m);

/// Returns sum_{i<n} x[i] y[i] in float (zero-based; 0 for n <= 0).
VELMORA_API float vector_vector_mult(float* x, float* y, int n);

/// B[j][i] = A[i][j] for i < n, j < m (zero-based).
VELMORA_API void matrix_transpose(float** A, float** B, int n, int m);

/// Copies an n x m block from A into B. mode 0: both zero-based; 1: both
/// unit-offset; 2: zero-based A into unit-offset B; 3: unit-offset A into
/// zero-based B; any other mode copies nothing.
VELMORA_API void copy_matrix(float** A, float** B, int n, int m, int mode);

/// A <- diag(d) A in place (zero-based): A[i][j] *= d[i], i < n, j < m.
VELMORA_API void diagmatrix_matrix_mult(float* d, float** A, int n, int m);

/// Pseudo-inverse of a square matrix through svdcmp (zero-based). Singular
/// values below 1e-6 times the largest (product in double, rounded to float)
/// are treated as 0; a singular value of exactly 0 is never inverted, so a
/// zero matrix yields a zero pseudo-inverse. If svdcmp did not converge, the
/// absolute values of the singular values are used.
/// @param A     [0..n-1][0..n-1], unchanged
/// @param Ainv  [0..n-1][0..n-1], out
/// @param n     order
/// @return 1 in every case (non-convergence is not reported).
VELMORA_API int getInverseMatrixUsingSVD(float** A, float** Ainv, int n);

#endif
