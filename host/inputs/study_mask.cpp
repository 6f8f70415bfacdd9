// The study's mask for access mode 3.
#include "host/common/input_error.h"
#include "host/inputs/study_parts.h"

namespace velmora::cli {

// Loads the optional mask as one 0 or 1 byte per voxel, which readableVoxels later merges with the
// regions.
void loadMask(const StudyInputs& inputs, Study& study)
{
    if (inputs.mask.empty())
        return;
    const image::Image mask = readInputImage(inputs, inputs.mask);
    requireOnGrid(mask, study.grid, "the mask");
    // NaN compares unequal to 0 and would otherwise count as selected below.
    if (mask.nonFinite > 0)
        throw InputError(mask.path, nonFiniteText(mask.nonFinite) + "; a mask holds 0 and other finite numbers");
    study.mask.resize(mask.values.size());
    size_t selected = 0;
    for (size_t v = 0; v < mask.values.size(); v++) {
        study.mask[v] = mask.values[v] != 0.0f ? 1 : 0;
        selected += study.mask[v];
    }
    if (selected == 0)
        throw InputError(mask.path, "the mask selects no voxel (every value is 0)");
    // The set starts empty, so the mask keeps its own path unless that is too long.
    std::set<std::string> used;
    study.maskHostPath = uniqueHostPath(mask.path, host::kMaskPathBuffer - 1, "mask.msk", used);
}

}  // namespace velmora::cli
