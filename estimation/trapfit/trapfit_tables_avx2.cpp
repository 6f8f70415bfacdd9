// The table steps compiled for AVX2 (the vector path checks that the CPU
// has it before calling). Only the functions of trapfit_table_steps.h,
// which have internal linkage, are built for AVX2: every standard header is
// included before the target switch, so no shared inline function gets an
// AVX2 copy that a generic caller could pick up.
#include <immintrin.h>

#include "estimation/trapfit/trapfit_tables.h"
#include "estimation/trapfit/trapfit_vector_minimum.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "estimation/trapfit/trapfit_table_steps.h"

namespace trapfit_detail {

void build_table_steps_avx2(const float* g, SearchTables& t)
{
    build_steps(g, t, [](const double* v, int count) { return minimum4_avx2(v, count); });
}

}  // namespace trapfit_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
