// A user's study: BOLD runs, events, regions, mask and anatomy, checked and
// turned into the stand-in host's workspace.
#ifndef VELMORA_HOST_CLI_STUDY_H
#define VELMORA_HOST_CLI_STUDY_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/inputs/events.h"
#include "host/inputs/repetition_time.h"
#include "host/nifti/nifti_io.h"
#include "host/standin/workspace.h"

namespace velmora::cli {

/// The input files and flags of `velmora run`, as given.
struct StudyInputs {
    std::vector<std::string> bold;    ///< 4D series, in linking order
    std::vector<std::string> events;  ///< one events.tsv per series
    /// Per series, the JSON file its RepetitionTime comes from (BIDS
    /// inheritance); empty, or an empty entry: the series' own sidecar.
    std::vector<std::string> sidecars;
    std::string rois;            ///< 3D label image (optional)
    std::string roiNames;        ///< its dseg.tsv (optional)
    std::string mask;            ///< 3D mask (optional)
    std::string anat;            ///< anatomical volume (optional)
    std::optional<double> trMs;  ///< --tr
    int glmFirBins = 0;          ///< --glm-fir N (0: no GLM)
    /// How the inputs are read. Null: from disk (image::readImage, readTextFile).
    /// A caller that holds some inputs in memory (the Python module) gives
    /// them names in the fields above and returns them here (nothing for a
    /// name that is a file: it is read from disk); every check and message
    /// is the same as for files.
    std::function<std::optional<image::Image>(const std::string& path)> readImage;
    std::function<std::string(const std::string& path)> readText;  ///< events and dseg.tsv
    /// Keep every voxel's time course, not only those a run can read
    /// (readableVoxels): the same results with more memory.
    bool holdEveryVoxel = false;
};

/// One BOLD run.
struct StudyRun {
    std::string boldPath;  ///< as given
    std::string hostPath;  ///< the VTC path the plug-in sees (at most 300 characters)
    TrChoice tr;
    RunEvents events;
    /// The time courses of the voxels a run can read (readableVoxels),
    /// voxel-major, with the voxel -> row lookup and the mean image.
    host::HeldSeries series;
};

/// One labelled region.
struct StudyRoi {
    int label = 0;
    std::string name;
    std::vector<int64_t> voxels;  ///< voxel indices x + nx*(y + ny*z), increasing
};

struct Study {
    image::Grid grid;  ///< the BOLD grid (every image is on it)
    int volumes = 0;
    int trMs = 0;
    std::vector<StudyRun> runs;
    std::vector<std::string> conditions;  ///< the same list, in this order, in every run
    bool haveRois = false;
    std::vector<StudyRoi> rois;       ///< increasing label order
    std::vector<unsigned char> mask;  ///< one byte per voxel (1 selects); empty without --mask
    std::string maskHostPath;         ///< the mask path the plug-in sees (at most 99 characters)
    /// The anatomical volume at the BOLD voxel centres (NaN where a centre
    /// lies outside it), in voxel order; empty without --anat.
    std::vector<float> anatomy;
    std::string anatomyPath;            ///< as given
    std::vector<std::string> warnings;  ///< for standard error
};

/// The voxels whose time courses a run of the study can read, in increasing
/// voxel index: the voxels of every region (access modes 1 and 2 select the
/// regions' voxels) and of the mask (mode 3 selects the mask's voxels);
/// every voxel of the grid when the study has neither.
std::vector<int64_t> readableVoxels(const Study& study);

/// Reads and checks every input. Throws InputError (naming the file or flag
/// and the problem) when a file is missing or unreadable, a series is not
/// 4D, runs differ in grid, volume count or TR, a TR is missing, an events
/// file is bad or its onsets lie beyond its run, the number of events files
/// does not match, an image is not on the BOLD grid, a label is not a whole
/// number or has no name, there are more than kMaxRegions labels
/// (common/region_limit.h), the mask selects nothing, or the anatomical
/// volume is not 3D or its affine cannot be inverted. The anatomy may lie on any grid: it is sampled at the BOLD
/// voxel centres. Nothing is written. The deconvolution GLM's design is
/// checked by its own code (checkDeconvolutionDesign).
Study loadStudy(const StudyInputs& inputs);

/// Puts the study into `ws`: the VMR (present), one VTC per run with its
/// protocol (every condition of the study, msec onsets), the VOIs (VMR
/// coordinates = BOLD voxel indices, the VTC box being the BOLD grid at
/// resolution 1), the mask file, and the anatomy (when given) as the
/// current VMR's voxels. The time courses and the anatomy are moved out of
/// `study`: a GLM of the study is fitted before.
void fillWorkspace(Study& study, host::Workspace& ws);

}  // namespace velmora::cli

#endif
