// The study's anatomical volume, sampled on the BOLD grid.
#include "host/common/input_error.h"
#include "host/inputs/study_parts.h"

namespace velmora::cli {

void loadAnatomy(const StudyInputs& inputs, Study& study)
{
    if (inputs.anat.empty())
        return;
    const image::Image anat = readInputImage(inputs, inputs.anat);
    if (anat.nt != 1)
        throw InputError(anat.path, "the anatomical volume must be 3D, it has " + std::to_string(anat.nt) + " volumes");
    study.anatomy = sampleOnGrid(anat, study.grid);
    study.anatomyPath = anat.path;
}

}  // namespace velmora::cli
