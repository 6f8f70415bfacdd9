// Quicksort of a key array carrying a companion array along.
#include "numerics/nrutil/nrutil.h"
#include "numerics/sorting/partition.h"
#include "numerics/sorting/sorting.h"

#include <utility>

using sorting_detail::partitionRange;

namespace {

constexpr unsigned long kInsertionThreshold = 7;
constexpr int kStackSize = 50;

}  // namespace

void sort2(unsigned long n, float* a, float* b)
{
    if (n == 0)
        return;
    int* stack = ivector(1, kStackSize);
    int depth = 0;
    unsigned long lo = 1;
    unsigned long hi = n;
    for (;;) {
        // A difference below 7 means at most 7 elements, so every range that reaches
        // partitionRange meets its hi - lo >= 2 precondition.
        if (hi - lo < kInsertionThreshold) {
            // Straight insertion; equal keys are not passed, so they keep
            // their order together with their companions.
            for (unsigned long j = lo + 1; j <= hi; j++) {
                float v = a[j];
                float u = b[j];
                unsigned long i = j - 1;
                // Testing i >= lo first keeps the scan inside the range; as lo is at least 1, the
                // unsigned i can fall to lo - 1 without wrapping.
                while (i >= lo && a[i] > v) {
                    a[i + 1] = a[i];
                    b[i + 1] = b[i];
                    i--;
                }
                a[i + 1] = v;
                b[i + 1] = u;
            }
            if (depth == 0) {
                free_ivector(stack, 1, kStackSize);
                return;
            }
            // Ranges were pushed with hi on top, so hi must be popped before lo.
            hi = static_cast<unsigned long>(stack[depth--]);
            lo = static_cast<unsigned long>(stack[depth--]);
        } else {
            unsigned long i = 0;
            unsigned long j = 0;
            // The companion array makes every exchange the key makes.
            partitionRange(
                a, lo, hi,
                [a, b](unsigned long p, unsigned long q) {
                    std::swap(a[p], a[q]);
                    std::swap(b[p], b[q]);
                },
                i, j);
            depth += 2;
            if (depth > kStackSize)
                nrerror("NSTACK too small in sort2.");
            // The larger part is stacked and the smaller one handled next, which keeps the number
            // of pending ranges logarithmic in n. With lo = 1, hi = 20, j = 6 and i = 7, 14 >= 5
            // holds: 7..20 is stacked and 1..5 comes next.
            if (hi - i + 1 >= j - lo) {
                stack[depth] = static_cast<int>(hi);
                stack[depth - 1] = static_cast<int>(i);
                hi = j - 1;
            } else {
                stack[depth] = static_cast<int>(j - 1);
                stack[depth - 1] = static_cast<int>(lo);
                lo = i;
            }
        }
    }
}
