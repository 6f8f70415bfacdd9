// The study's regions: the ROI label image and its names.
#include <cmath>
#include <map>
#include <sstream>

#include "common/region_limit.h"
#include "host/common/input_error.h"
#include "host/inputs/roi_names.h"
#include "host/inputs/study_parts.h"

namespace velmora::cli {

// Groups the voxels of a label image by value and adds one named region per label to the study.
// The study's grid must be set beforehand. readableVoxels uses the resulting voxel lists to choose
// which time courses are kept, and fillWorkspace turns them into coordinates.
void loadRegions(const StudyInputs& inputs, Study& study)
{
    if (inputs.rois.empty())
        return;
    const image::Image labels = readInputImage(inputs, inputs.rois);
    requireOnGrid(labels, study.grid, "the ROI label image");
    if (labels.nonFinite > 0)
        throw InputError(labels.path, nonFiniteText(labels.nonFinite) + "; a label image holds whole numbers");
    // The map's order puts the regions in increasing label order, and the ascending scan does the
    // same for each voxel list: values 0, 3, 1, 3 give 1: {2} and 3: {1, 3}.
    std::map<int, std::vector<int64_t>> voxels;
    for (size_t v = 0; v < labels.values.size(); v++) {
        const float value = labels.values[v];
        if (value == 0.0f)
            continue;
        // Refuses values such as -1 and 2.5, and keeps the cast to int in range.
        if (!(value > 0) || value != std::floor(value) || value > 1e9f) {
            std::ostringstream why;
            why << "label " << value << " at voxel " << v << " is not a whole number >= 0";
            throw InputError(labels.path, why.str());
        }
        voxels[int(value)].push_back(int64_t(v));
    }
    if (voxels.empty())
        throw InputError(labels.path, "no labelled voxel (every value is 0)");
    // Counts distinct labels, not the highest one: labels 5 and 1000 make two.
    if (voxels.size() > size_t(kMaxRegions))
        throw InputError(labels.path, std::to_string(voxels.size()) + " labels; at most " +
                                          std::to_string(kMaxRegions) + " regions can be told apart");
    std::map<int, std::string> names;
    if (!inputs.roiNames.empty())
        names = parseRoiNames(inputs.roiNames, readInputText(inputs, inputs.roiNames));
    for (auto& [label, list] : voxels) {
        StudyRoi roi;
        roi.label = label;
        if (inputs.roiNames.empty()) {
            roi.name = defaultRoiName(label);
        } else {
            const auto it = names.find(label);
            // Each label in the image needs a row, but rows for labels that are not in the image
            // are ignored.
            if (it == names.end())
                throw InputError(inputs.roiNames, "no row for label " + std::to_string(label) + " of " + labels.path);
            roi.name = it->second;
        }
        roi.voxels = std::move(list);
        study.rois.push_back(std::move(roi));
    }
    study.haveRois = true;
}

}  // namespace velmora::cli
