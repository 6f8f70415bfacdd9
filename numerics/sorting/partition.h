// The partition step that sort, sort2 and select share.
#ifndef VELMORA_NUMERICS_SORTING_PARTITION_H
#define VELMORA_NUMERICS_SORTING_PARTITION_H

namespace sorting_detail {

/// Partitions a[lo..hi] (unit-offset, hi - lo >= 2) around the median of
/// a[lo], a[(lo + hi) / 2] and a[hi]. The median is moved to lo + 1 first,
/// with a[lo] <= pivot <= a[hi] as sentinels for the two scans; when the
/// scans cross, the pivot goes to its final place j. Afterwards a[lo..j-1]
/// <= a[j] <= a[j+1..hi], and i is where the upward scan stopped (j < i).
///   exchange(p, q) - swaps elements p and q of a and of any array that
///                    travels with it
template <typename T, typename Exchange>
void partitionRange(T* a, unsigned long lo, unsigned long hi, Exchange exchange, unsigned long& i, unsigned long& j)
{
    exchange((lo + hi) >> 1, lo + 1);
    if (a[lo] > a[hi])
        exchange(lo, hi);
    if (a[lo + 1] > a[hi])
        exchange(lo + 1, hi);
    if (a[lo] > a[lo + 1])
        exchange(lo, lo + 1);
    i = lo + 1;
    j = hi;
    const T v = a[lo + 1];
    for (;;) {
        do
            i++;
        while (a[i] < v);
        do
            j--;
        while (a[j] > v);
        if (j < i)
            break;
        exchange(i, j);
    }
    // The scans never exchange element lo + 1: it still holds the pivot.
    exchange(lo + 1, j);
}

}  // namespace sorting_detail

#endif
