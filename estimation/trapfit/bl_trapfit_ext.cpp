// Public entry points of the trapezoid fit.
#include "estimation/trapfit.h"
#include "estimation/trapfit/trapfit_reference.h"

void bl_trapfit_ext(float* sig, float* fit, int& p, int& i1, int& i2, int& i3, int& i4,
                    float& L1, float& L2, float& L3, float& maxv, float& minv, int n,
                    int returnToBaseline)
{
    bl_trapfit_ext_reference(sig, fit, p, i1, i2, i3, i4, L1, L2, L3, maxv, minv, n,
                             returnToBaseline);
}

void bl_trapfit(float* sig, float* fit, float& onset, float& duration, float& peak,
                float& amplitude, int n, int mode)
{
    int p, i1, i2, i3, i4;
    float L1, L2, L3, maxv, minv;
    bl_trapfit_ext(sig, fit, p, i1, i2, i3, i4, L1, L2, L3, maxv, minv, n, mode);
    trapfit_detail::trapfit_measures(p, i1, i3, i4, L1, L2, L3, maxv, minv, mode, onset,
                                     duration, peak, amplitude);
}
