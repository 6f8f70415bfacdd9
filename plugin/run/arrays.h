// Owners of the run's offset-indexed arrays.
//
// Each owner creates one array with the allocator of numerics/nrutil and
// releases it with the partner of the same name: explicitly with release()
// where the run's order says so, or, on every early exit, in its destructor.
// Owners are neither copied nor moved; an owner holds at most one array.
// Index ranges are inclusive, as with the allocators; the run uses 0-based
// ranges.
#ifndef VELMORA_PLUGIN_RUN_ARRAYS_H
#define VELMORA_PLUGIN_RUN_ARRAYS_H

#include "numerics/nrutil/nrutil.h"

namespace velmora::run {

/// float vector v[lo..hi].
class FloatVector {
public:
    FloatVector() = default;
    FloatVector(const FloatVector&) = delete;
    FloatVector& operator=(const FloatVector&) = delete;
    ~FloatVector() { release(); }
    /// Creates v[lo..hi] (released first if one exists), all elements 0.
    void create(long lo, long hi)
    {
        release();
        v_ = vector(lo, hi);
        lo_ = lo;
        hi_ = hi;
        fill(0.0f);
    }
    void release()
    {
        if (v_ != nullptr)
            free_vector(v_, lo_, hi_);
        v_ = nullptr;
    }
    void fill(float value)
    {
        for (long i = lo_; v_ != nullptr && i <= hi_; i++)
            v_[i] = value;
    }
    float& operator[](long i) { return v_[i]; }
    float operator[](long i) const { return v_[i]; }
    /// Address of element i (for routines that take a plain array).
    float* at(long i) { return v_ + i; }

private:
    float* v_ = nullptr;
    long lo_ = 0, hi_ = -1;
};

/// int vector v[lo..hi].
class IntVector {
public:
    IntVector() = default;
    IntVector(const IntVector&) = delete;
    IntVector& operator=(const IntVector&) = delete;
    ~IntVector() { release(); }
    /// Creates v[lo..hi] (released first if one exists), all elements 0.
    void create(long lo, long hi)
    {
        release();
        v_ = ivector(lo, hi);
        lo_ = lo;
        hi_ = hi;
        for (long i = lo; i <= hi; i++)
            v_[i] = 0;
    }
    void release()
    {
        if (v_ != nullptr)
            free_ivector(v_, lo_, hi_);
        v_ = nullptr;
    }
    int& operator[](long i) { return v_[i]; }
    int operator[](long i) const { return v_[i]; }

private:
    int* v_ = nullptr;
    long lo_ = 0, hi_ = -1;
};

/// float matrix m[rowLo..rowHi][colLo..colHi]; needs rowHi >= rowLo.
class FloatMatrix {
public:
    FloatMatrix() = default;
    FloatMatrix(const FloatMatrix&) = delete;
    FloatMatrix& operator=(const FloatMatrix&) = delete;
    ~FloatMatrix() { release(); }
    /// Creates the matrix (released first if one exists), all elements 0.
    void create(long rowLo, long rowHi, long colLo, long colHi)
    {
        release();
        m_ = matrix(rowLo, rowHi, colLo, colHi);
        rl_ = rowLo;
        rh_ = rowHi;
        cl_ = colLo;
        ch_ = colHi;
        for (long r = rowLo; r <= rowHi; r++)
            for (long c = colLo; c <= colHi; c++)
                m_[r][c] = 0.0f;
    }
    void release()
    {
        if (m_ != nullptr)
            free_matrix(m_, rl_, rh_, cl_, ch_);
        m_ = nullptr;
    }
    float* operator[](long r) { return m_[r]; }
    const float* operator[](long r) const { return m_[r]; }

private:
    float** m_ = nullptr;
    long rl_ = 0, rh_ = -1, cl_ = 0, ch_ = -1;
};

/// Tensor t[0..n1-1][0..n2-1][0..n3-1] of T, made by Alloc and released by
/// Free (the allocator pair of numerics/nrutil); needs n1, n2 >= 1.
template <class T, T*** (*Alloc)(long, long, long, long, long, long),
          void (*Free)(T***, long, long, long, long, long, long)>
class OffsetTensor {
public:
    OffsetTensor() = default;
    OffsetTensor(const OffsetTensor&) = delete;
    OffsetTensor& operator=(const OffsetTensor&) = delete;
    ~OffsetTensor() { release(); }
    /// Creates the tensor (released first if one exists), all elements initial.
    void create(long n1, long n2, long n3, T initial)
    {
        release();
        t_ = Alloc(0, n1 - 1, 0, n2 - 1, 0, n3 - 1);
        n1_ = n1;
        n2_ = n2;
        n3_ = n3;
        for (long i = 0; i < n1; i++)
            for (long j = 0; j < n2; j++)
                for (long k = 0; k < n3; k++)
                    t_[i][j][k] = initial;
    }
    void release()
    {
        if (t_ != nullptr)
            Free(t_, 0, n1_ - 1, 0, n2_ - 1, 0, n3_ - 1);
        t_ = nullptr;
    }
    T** operator[](long i) { return t_[i]; }

private:
    T*** t_ = nullptr;
    long n1_ = 0, n2_ = 0, n3_ = 0;
};

/// float tensor; the run fills it with -1, the missing-value marker.
using FloatTensor = OffsetTensor<float, f3tensor, free_f3tensor>;
/// unsigned char tensor (region labels per voxel).
using ByteTensor = OffsetTensor<unsigned char, c3tensor, free_c3tensor>;

}  // namespace velmora::run

#endif
