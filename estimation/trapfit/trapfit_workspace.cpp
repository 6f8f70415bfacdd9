#include "estimation/trapfit/trapfit_workspace.h"

#include "numerics/nrutil/nrutil.h"

namespace trapfit_detail {

namespace {

// Sizes grow by half again, so a run of slowly growing windows allocates
// only a few times.
long grown(long needed) { return needed + needed / 2 + 16; }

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

float* FitWorkspace::window(long count)
{
    if (count > windowSize_) {
        if (window_ != nullptr)
            free_vector(window_, 0, windowSize_ - 1);
        windowSize_ = grown(count);
        window_ = vector(0, windowSize_ - 1);
    }
    return window_;
}

float* FitWorkspace::floats(long count)
{
    if (count > floatsSize_) {
        if (floats_ != nullptr)
            free_vector(floats_, 0, floatsSize_ - 1);
        floatsSize_ = grown(count);
        floats_ = vector(0, floatsSize_ - 1);
    }
    return floats_;
}

double* FitWorkspace::doubles(long count)
{
    if (count > doublesSize_) {
        if (doubles_ != nullptr)
            free_dvector(doubles_, 0, doublesSize_ - 1);
        doublesSize_ = grown(count);
        doubles_ = dvector(0, doublesSize_ - 1);
    }
    return doubles_;
}

}  // namespace trapfit_detail
