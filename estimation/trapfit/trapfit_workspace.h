// Reusable working storage of the trapezoid fit (internal).
//
// The fast fit needs a normalised copy of the window and O(n^2) tables.
// bl_trapfit_ext creates them for one call and releases them before it
// returns; a caller that fits many windows (the run's unit loop, one per
// thread) keeps one FitWorkspace and passes it to bl_trapfit_ext_in, so the
// storage is allocated once and grows only when a longer window comes.
// Results do not depend on the workspace: it holds no state between fits.
#ifndef VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_WORKSPACE_H
#define VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_WORKSPACE_H

namespace trapfit_detail {

/// Grow-only float and double buffers, released with the object.
class FitWorkspace {
public:
    FitWorkspace() = default;
    ~FitWorkspace();
    FitWorkspace(const FitWorkspace&) = delete;
    FitWorkspace& operator=(const FitWorkspace&) = delete;

    /// At least `count` floats for the normalised window (0-based).
    float* window(long count);
    /// At least `count` floats / doubles for the search tables (0-based);
    /// earlier contents are not kept.
    float* floats(long count);
    double* doubles(long count);

private:
    float* window_ = nullptr;
    long windowSize_ = 0;
    float* floats_ = nullptr;
    long floatsSize_ = 0;
    double* doubles_ = nullptr;
    long doublesSize_ = 0;
};

}  // namespace trapfit_detail

/// bl_trapfit_ext (estimation/trapfit.h) with its working storage taken
/// from `workspace`: the same arguments and the same results.
void bl_trapfit_ext_in(trapfit_detail::FitWorkspace& workspace, float* sig, float* fit, int& p, int& i1, int& i2,
                       int& i3, int& i4, float& L1, float& L2, float& L3, float& maxv, float& minv, int n,
                       int returnToBaseline);

#endif
