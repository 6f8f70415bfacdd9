#include "estimation/trapfit/trapfit_workspace.h"

#include "numerics/nrutil/nrutil.h"

namespace trapfit_detail {

namespace {

// Sizes grow by half again, so a run of slowly growing windows allocates
// only a few times.
long grown(long needed) { return needed + needed / 2 + 16; }

/// `buffer` (0-based, `size` elements) replaced by a larger one when it holds
/// fewer than `count`; its contents are not kept.
template <typename T, typename Create, typename Release>
T* atLeast(T*& buffer, long& size, long count, Create create, Release release)
{
    if (count > size) {
        if (buffer != nullptr)
            release(buffer, 0, size - 1);
        size = grown(count);
        buffer = create(0, size - 1);
    }
    return buffer;
}

}  // namespace

FitWorkspace::~FitWorkspace()
{
    if (window_ != nullptr)
        free_vector(window_, 0, windowSize_ - 1);
    if (floats_ != nullptr)
        free_vector(floats_, 0, floatsSize_ - 1);
    if (doubles_ != nullptr)
        free_dvector(doubles_, 0, doublesSize_ - 1);
}

float* FitWorkspace::window(long count) { return atLeast(window_, windowSize_, count, vector, free_vector); }

float* FitWorkspace::floats(long count) { return atLeast(floats_, floatsSize_, count, vector, free_vector); }

double* FitWorkspace::doubles(long count) { return atLeast(doubles_, doublesSize_, count, dvector, free_dvector); }

}  // namespace trapfit_detail
