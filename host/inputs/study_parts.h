// The parts of loading a study (runs, regions, mask, anatomy), each
// checking its own files against the BOLD grid. loadStudy (study.cpp) calls
// them in this order, the runs' time courses (loadRunSeries) after the mask.
#ifndef VELMORA_HOST_INPUTS_STUDY_PARTS_H
#define VELMORA_HOST_INPUTS_STUDY_PARTS_H

#include <memory>
#include <set>
#include <string>

#include "host/inputs/study.h"

namespace velmora::cli {

/// Where a run's series comes from: its header (read and checked first),
/// and the whole image when the inputs' reader supplied it.
struct RunSource {
    image::Image header;
    std::unique_ptr<image::Image> supplied;
};

/// Reads every events file (one run each) and the study's conditions, and
/// the first BOLD series' header (the study's grid, for the regions and the
/// mask); a caller's reader (inputs.readImage) gives every series here, in
/// run order, kept in `sources` for loadRunSeries.
void openRuns(const StudyInputs& inputs, Study& study, std::vector<RunSource>& sources);

/// Reads every run's series (one thread per run): the rows of the voxels a
/// run can read (readableVoxels; none with keepNothing, when the regions or
/// the mask failed and only the series' own errors matter), or every voxel's
/// with inputs.holdEveryVoxel. Then, in run order, a run's read error, or
/// its checks: a 4D series, its TR, the first run's grid, volume count and
/// TR, its onsets within the series. The first failure is the one a read of
/// run after run would report.
void loadRunSeries(const StudyInputs& inputs, Study& study, std::vector<RunSource>& sources, bool keepNothing);

/// Reads the ROI label image (one region per label, increasing label order)
/// and names the regions from the dseg.tsv or as label-N.
void loadRegions(const StudyInputs& inputs, Study& study);

/// Reads the mask (a non-zero value selects the voxel).
void loadMask(const StudyInputs& inputs, Study& study);

/// Reads the anatomical volume (any grid) and samples it at the BOLD voxel
/// centres.
void loadAnatomy(const StudyInputs& inputs, Study& study);

/// An input image or text file (events, dseg.tsv), through the inputs'
/// readers when they are set and give it, else from disk (image::readImage,
/// readTextFile).
image::Image readInputImage(const StudyInputs& inputs, const std::string& path);
std::string readInputText(const StudyInputs& inputs, const std::string& path);

/// "N voxels hold NaN or infinity" (singular for 1), for messages about
/// an image whose values must all be finite.
std::string nonFiniteText(int64_t count);

/// "NXxNYxNZ" of a grid, for messages.
std::string gridText(const image::Grid& grid);

/// Throws InputError naming the image unless it is 3D and on the BOLD grid
/// (the same dimensions and affine); `what` names it ("the mask").
void requireOnGrid(const image::Image& image, const image::Grid& bold, const std::string& what);

/// The path the plug-in sees for a file: `path` when it has at most
/// maxLength characters, else `alias`; "#2", "#3", ... are appended until
/// it is not in `used`, and it is added to `used`.
std::string uniqueHostPath(const std::string& path, size_t maxLength, const std::string& alias,
                           std::set<std::string>& used);

}  // namespace velmora::cli

#endif
