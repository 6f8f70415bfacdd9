// Partition-based selection of the k-th smallest element (float and
// unsigned 16-bit elements share the algorithm).
#include "numerics/sorting/sorting.h"

#include <utility>

namespace {

template <typename T>
T selectKth(unsigned long k, unsigned long n, T* a)
{
    if (n == 0)
        return T(0);
    unsigned long lo = 1;
    unsigned long hi = n;
    for (;;) {
        if (hi <= lo + 1) {
            if (hi == lo + 1 && a[hi] < a[lo])
                std::swap(a[lo], a[hi]);
            return a[k];
        }
        unsigned long mid = (lo + hi) >> 1;
        std::swap(a[mid], a[lo + 1]);
        if (a[lo] > a[hi])
            std::swap(a[lo], a[hi]);
        if (a[lo + 1] > a[hi])
            std::swap(a[lo + 1], a[hi]);
        if (a[lo] > a[lo + 1])
            std::swap(a[lo], a[lo + 1]);
        unsigned long i = lo + 1;
        unsigned long j = hi;
        T v = a[lo + 1];
        for (;;) {
            do
                i++;
            while (a[i] < v);
            do
                j--;
            while (a[j] > v);
            if (j < i)
                break;
            std::swap(a[i], a[j]);
        }
        a[lo + 1] = a[j];
        a[j] = v;
        // Keep only the part that holds rank k.
        if (j >= k)
            hi = j - 1;
        if (j <= k)
            lo = i;
    }
}

} // namespace

float select(unsigned long k, unsigned long n, float* a)
{
    return selectKth<float>(k, n, a);
}

unsigned short select_ushort(unsigned long k, unsigned long n, unsigned short* a)
{
    return selectKth<unsigned short>(k, n, a);
}
