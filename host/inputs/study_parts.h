// The parts of loading a study (runs, regions, mask, anatomy), each
// checking its own files against the BOLD grid. loadStudy (study.cpp) calls
// them in this order.
#ifndef VELMORA_HOST_INPUTS_STUDY_PARTS_H
#define VELMORA_HOST_INPUTS_STUDY_PARTS_H

#include <set>
#include <string>

#include "host/inputs/study.h"

namespace velmora::cli {

/// Reads every events file, then every BOLD series: the runs, the grid,
/// volumes and TR (the same in every run), the voxel-major time courses and
/// the study's conditions.
void loadRuns(const StudyInputs& inputs, Study& study);

/// Reads the ROI label image (one region per label, increasing label order)
/// and names the regions from the dseg.tsv or as label-N.
void loadRegions(const StudyInputs& inputs, Study& study);

/// Reads the mask (a non-zero value selects the voxel).
void loadMask(const StudyInputs& inputs, Study& study);

/// Reads the anatomical volume (any grid) and samples it at the BOLD voxel
/// centres.
void loadAnatomy(const StudyInputs& inputs, Study& study);

/// An input image or text file (events, dseg.tsv), through the inputs'
/// readers when they are set, else from disk (readNifti, readTextFile).
NiftiImage readInputImage(const StudyInputs& inputs, const std::string& path);
std::string readInputText(const StudyInputs& inputs, const std::string& path);

/// "N voxels hold NaN or infinity" (singular for 1), for messages about
/// an image whose values must all be finite.
std::string nonFiniteText(int64_t count);

/// "NXxNYxNZ" of a grid, for messages.
std::string gridText(const NiftiGrid& grid);

/// Throws InputError naming the image unless it is 3D and on the BOLD grid
/// (the same dimensions and affine); `what` names it ("the mask").
void requireOnGrid(const NiftiImage& image, const NiftiGrid& bold, const std::string& what);

/// The path the plug-in sees for a file: `path` when it has at most
/// maxLength characters, else `alias`; "#2", "#3", ... are appended until
/// it is not in `used`, and it is added to `used`.
std::string uniqueHostPath(const std::string& path, size_t maxLength, const std::string& alias,
                           std::set<std::string>& used);

}  // namespace velmora::cli

#endif
