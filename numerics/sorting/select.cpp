// Partition-based selection of the k-th smallest element (float and
// unsigned 16-bit elements share the algorithm).
#include "numerics/sorting/partition.h"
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
        unsigned long i = 0;
        unsigned long j = 0;
        sorting_detail::partitionRange(
            a, lo, hi, [a](unsigned long p, unsigned long q) { std::swap(a[p], a[q]); }, i, j);
        // Keep only the part that holds rank k.
        if (j >= k)
            hi = j - 1;
        if (j <= k)
            lo = i;
    }
}

}  // namespace

float select(unsigned long k, unsigned long n, float* a) { return selectKth<float>(k, n, a); }

unsigned short select_ushort(unsigned long k, unsigned long n, unsigned short* a)
{
    return selectKth<unsigned short>(k, n, a);
}
