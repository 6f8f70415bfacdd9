// Offset-indexed arrays and the fatal error exit.
#include "numerics/nrutil/nrutil.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

void nrerror(const char error_text[])
{
    std::fprintf(stderr, "Numerical toolkit run-time error...\n");
    std::fprintf(stderr, "%s\n", error_text);
    std::fprintf(stderr, "...now exiting to system...\n");
    std::exit(1);
}

namespace {

// One heap request for `count` elements of T. A negative or unrepresentable
// count is a request the heap cannot satisfy and fails like one. A zero count
// is a valid, empty request and never fails.
template <typename T>
T* request(long count, const char* failure)
{
    if (count < 0 || static_cast<unsigned long>(count) > SIZE_MAX / sizeof(T))
        nrerror(failure);
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
    void* block = std::malloc(bytes > 0 ? bytes : 1);
    if (block == nullptr)
        nrerror(failure);
    return static_cast<T*>(block);
}

// Pointer slots of a top block. A shape without rows (or a tensor without
// columns) still stores its first row pointer, so such a block gets one
// slot; with no rows to index the slot is only read back by the partner.
// Negative counts stay negative and fail in request().
long pointer_slots(long count) { return count == 0 ? 1 : count; }

// a * b for counts, or -1 (a failing request) when either is negative or
// the product does not fit in a long.
long element_count(long a, long b)
{
    if (a < 0 || b < 0)
        return -1;
    if (b != 0 && a > LONG_MAX / b)
        return -1;
    return a * b;
}

template <typename T>
T* offset_vector(long lo, long hi, const char* failure)
{
    T* block = request<T>(hi - lo + 1, failure);
    return block - lo;
}

// Row pointers over one contiguous row-major element block.
template <typename T>
T** offset_matrix(long nrl, long nrh, long ncl, long nch)
{
    const long nrow = nrh - nrl + 1;
    const long ncol = nch - ncl + 1;
    T** rows = request<T*>(pointer_slots(nrow), "allocation failure 1 in matrix()") - nrl;
    const long elements = element_count(nrow, ncol);
    rows[nrl] = request<T>(elements, "allocation failure 2 in matrix()") - ncl;
    for (long i = nrl + 1; i <= nrh; i++)
        rows[i] = rows[i - 1] + ncol;
    return rows;
}

template <typename T>
T*** offset_tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh, const char* f1, const char* f2,
                   const char* f3)
{
    const long nrow = nrh - nrl + 1;
    const long ncol = nch - ncl + 1;
    const long ndep = ndh - ndl + 1;
    T*** t = request<T**>(pointer_slots(nrow), f1) - nrl;
    const long planes = element_count(nrow, ncol);
    t[nrl] = request<T*>(pointer_slots(planes), f2) - ncl;
    const long elements = element_count(planes, ndep);
    t[nrl][ncl] = request<T>(elements, f3) - ndl;

    if (nrow > 0) {
        for (long j = ncl + 1; j <= nch; j++)
            t[nrl][j] = t[nrl][j - 1] + ndep;
    }
    for (long i = nrl + 1; i <= nrh; i++) {
        t[i] = t[i - 1] + ncol;
        t[i][ncl] = t[i - 1][ncl] + ncol * ndep;
        for (long j = ncl + 1; j <= nch; j++)
            t[i][j] = t[i][j - 1] + ndep;
    }
    return t;
}

template <typename T>
void release_matrix(T** m, long nrl, long ncl)
{
    std::free(m[nrl] + ncl);
    std::free(m + nrl);
}

template <typename T>
void release_tensor(T*** t, long nrl, long ncl, long ndl)
{
    std::free(t[nrl][ncl] + ndl);
    std::free(t[nrl] + ncl);
    std::free(t + nrl);
}

}  // namespace

float* vector(long lo, long hi) { return offset_vector<float>(lo, hi, "allocation failure in vector()"); }
int* ivector(long lo, long hi) { return offset_vector<int>(lo, hi, "allocation failure in ivector()"); }
unsigned char* cvector(long lo, long hi)
{
    return offset_vector<unsigned char>(lo, hi, "allocation failure in cvector()");
}
unsigned long* lvector(long lo, long hi)
{
    return offset_vector<unsigned long>(lo, hi, "allocation failure in lvector()");
}
double* dvector(long lo, long hi) { return offset_vector<double>(lo, hi, "allocation failure in dvector()"); }

float** matrix(long nrl, long nrh, long ncl, long nch) { return offset_matrix<float>(nrl, nrh, ncl, nch); }
double** dmatrix(long nrl, long nrh, long ncl, long nch) { return offset_matrix<double>(nrl, nrh, ncl, nch); }
int** imatrix(long nrl, long nrh, long ncl, long nch) { return offset_matrix<int>(nrl, nrh, ncl, nch); }

float** submatrix(float** a, long oldrl, long oldrh, long oldcl, long /*oldch*/, long newrl, long newcl)
{
    const long nrow = oldrh - oldrl + 1;
    float** m = request<float*>(nrow, "allocation failure in submatrix()") - newrl;
    for (long r = 0; r < nrow; r++)
        m[newrl + r] = a[oldrl + r] + (oldcl - newcl);
    return m;
}

float** convert_matrix(float* a, long nrl, long nrh, long ncl, long nch)
{
    const long nrow = nrh - nrl + 1;
    const long ncol = nch - ncl + 1;
    float** m = request<float*>(pointer_slots(nrow), "allocation failure in convert_matrix()") - nrl;
    m[nrl] = a - ncl;
    for (long i = nrl + 1; i <= nrh; i++)
        m[i] = m[i - 1] + ncol;
    return m;
}

float*** f3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh)
{
    return offset_tensor<float>(nrl, nrh, ncl, nch, ndl, ndh, "allocation failure 1 in f3tensor()",
                                "allocation failure 2 in f3tensor()", "allocation failure 3 in f3tensor()");
}

unsigned char*** c3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh)
{
    return offset_tensor<unsigned char>(nrl, nrh, ncl, nch, ndl, ndh, "allocation failure 1 in c3tensor()",
                                        "allocation failure 2 in c3tensor()", "allocation failure 3 in c3tensor()");
}

void free_vector(float* v, long lo, long) { std::free(v + lo); }
void free_ivector(int* v, long lo, long) { std::free(v + lo); }
void free_cvector(unsigned char* v, long lo, long) { std::free(v + lo); }
void free_lvector(unsigned long* v, long lo, long) { std::free(v + lo); }
void free_dvector(double* v, long lo, long) { std::free(v + lo); }
void free_matrix(float** m, long nrl, long, long ncl, long) { release_matrix(m, nrl, ncl); }
void free_dmatrix(double** m, long nrl, long, long ncl, long) { release_matrix(m, nrl, ncl); }
void free_imatrix(int** m, long nrl, long, long ncl, long) { release_matrix(m, nrl, ncl); }
void free_submatrix(float** b, long nrl, long, long, long) { std::free(b + nrl); }
void free_convert_matrix(float** b, long nrl, long, long, long) { std::free(b + nrl); }
void free_f3tensor(float*** t, long nrl, long, long ncl, long, long ndl, long) { release_tensor(t, nrl, ncl, ndl); }
void free_c3tensor(unsigned char*** t, long nrl, long, long ncl, long, long ndl, long)
{
    release_tensor(t, nrl, ncl, ndl);
}
