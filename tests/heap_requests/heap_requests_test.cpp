// Each allocator costs a fixed number of heap requests whatever its size:
// one per vector and view, two per matrix, three per tensor.
#include <gtest/gtest.h>

#include <cstddef>

#include "numerics/nrutil/nrutil.h"

// Counts the calls that reach malloc while one allocate-and-free callback runs and compares the
// count with a fixed figure for that shape. Linking with --wrap=malloc sends malloc calls to
// __wrap_malloc, which adds to g_requests and forwards the size to __real_malloc; requestsOf takes
// the difference around the callback.
extern "C" void* __real_malloc(std::size_t size);

namespace {
long g_requests = 0;
}

extern "C" void* __wrap_malloc(std::size_t size)
{
    ++g_requests;
    return __real_malloc(size);
}

namespace {

// Requests made by allocateAndFree().
long requestsOf(void (*allocateAndFree)())
{
    const long before = g_requests;
    allocateAndFree();
    return g_requests - before;
}

float g_source[12];
float** g_matrix = nullptr;

TEST(HeapRequests, FixedCountPerShape)
{
    struct Case {
        const char* what;
        // A function pointer accepts only lambdas without captures, so the matrix and the source
        // array they use sit at namespace scope.
        void (*allocateAndFree)();
        long expected;
    };
    // Allocated before the cases run, so its own requests stay out of the submatrix count.
    g_matrix = matrix(0, 4, 0, 9);
    const Case cases[] = {
        {"vector", [] { free_vector(vector(1, 1000), 1, 1000); }, 1},
        {"empty dvector", [] { free_dvector(dvector(0, -1), 0, -1); }, 1},
        {"small matrix", [] { free_matrix(matrix(0, 1, 0, 2), 0, 1, 0, 2); }, 2},
        {"large dmatrix", [] { free_dmatrix(dmatrix(1, 300, 1, 400), 1, 300, 1, 400); }, 2},
        {"imatrix", [] { free_imatrix(imatrix(-2, 5, 3, 9), -2, 5, 3, 9); }, 2},
        {"submatrix", [] { free_submatrix(submatrix(g_matrix, 1, 3, 2, 9, 0, 0), 0, 2, 0, 7); }, 1},
        {"convert_matrix", [] { free_convert_matrix(convert_matrix(g_source, 1, 3, 1, 4), 1, 3, 1, 4); }, 1},
        {"f3tensor", [] { free_f3tensor(f3tensor(0, 9, 0, 99, 0, 4), 0, 9, 0, 99, 0, 4); }, 3},
        {"c3tensor", [] { free_c3tensor(c3tensor(1, 2, 1, 3, 1, 2), 1, 2, 1, 3, 1, 2); }, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(requestsOf(c.allocateAndFree), c.expected) << c.what;
    free_matrix(g_matrix, 0, 4, 0, 9);
}

}  // namespace
