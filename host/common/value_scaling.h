// How a stored voxel value becomes the host's single-precision value.
#ifndef VELMORA_HOST_COMMON_VALUE_SCALING_H
#define VELMORA_HOST_COMMON_VALUE_SCALING_H

namespace velmora::cli {

/// The value converted to float, then, when `apply` (an image's scl_slope
/// is a finite non-zero number), float(double(value) * slope + inter). One
/// definition for the read of an image and for anything that keeps stored
/// values and converts them later, so that both give the same bits.
struct ValueScaling {
    bool apply = false;
    double slope = 1.0;
    double inter = 0.0;

    float operator()(float value) const
    {
        if (!apply)
            return value;
        const double scaled = double(value) * slope + inter;
        return static_cast<float>(scaled);
    }
};

}  // namespace velmora::cli

#endif
