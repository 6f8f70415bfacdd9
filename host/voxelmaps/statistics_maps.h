// The maps and tables of the host's voxel statistics, written beside the
// plug-in's maps and named the way BIDS statistical maps are
// (host/outputs/output_names.h), C the contrast label of the condition
// analysed:
//   <prefix>_contrast-C_stat-count_desc-goodfits_statmap   good single-trial fits
//   <prefix>_contrast-C_stat-halfwidth_desc-<measure>singletrial_statmap
//                                        confidence half-width of the single-trial mean
//   <prefix>_contrast-C_stat-t_desc-response_statmap       one-sample t of the trial responses against 0
//   <prefix>_contrast-C_stat-p_desc-response_statmap       its one-sided p
//   <prefix>_contrast-C_stat-q_desc-response_statmap       Benjamini-Hochberg q over the analysed voxels
//   <prefix>_contrast-C_stat-rsquared_statmap              R² of the average response's fit
//   <prefix>_contrast-C_stat-estimate_desc-<label>thresholded_statmap
//                                        a plug-in map where the response passes (--threshold)
//   <prefix>_voxels.tsv                   one row per analysed voxel, sorted for reading
//   <prefix>_voxeltrials.tsv, <prefix>_voxelfits.tsv  single trials and average fits (on request)
// each image (.nii.gz, with its NIfTI intent: t with its degrees of freedom,
// p, estimate) with a .json sidecar. Analysed voxels without a value hold
// NaN; outside them the maps hold 0 (p and q: 1). Measures: the labels of
// common/measures.h. The good-fit and half-width maps need
// single-trial analysis; the others are written in every voxel-mode run.
#ifndef VELMORA_HOST_VOXELMAPS_STATISTICS_MAPS_H
#define VELMORA_HOST_VOXELMAPS_STATISTICS_MAPS_H

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/analysis/trial_resampling.h"
#include "host/analysis/voxel_results.h"
#include "host/nifti/nifti_io.h"
#include "host/outputs/map_writer.h"

namespace velmora::cli {

struct StatisticsFiles {
    std::vector<std::string> maps;  ///< every image written, in the order above
    std::string table;              ///< <prefix>_voxels.tsv
    std::string trials, fits;       ///< with details, else empty
};

/// One statistics image, held in memory (name after "<prefix>_":
/// contrast-C_stat-S[_desc-D]_statmap).
using StatisticsImage = MapImage;

/// The statistics images of `results` on `grid`, in the order above, built
/// on the results' thread count (each image by one thread).
std::vector<StatisticsImage> statisticsImages(const image::Grid& grid, const analysis::VoxelResults& results);

/// The contrast label of the statistics of one condition: bidsLabel of its
/// trial_type, "condition" when that holds no letter or digit.
std::string contrastOfCondition(const std::string& condition);

/// The grid coordinates (i, j, k), 0-based, of voxel index v on `grid`
/// (v = i + nx * (j + ny * k)).
std::array<int64_t, 3> voxelIndices(const image::Grid& grid, int64_t v);

/// The grid coordinates of voxel index v on `grid` as table cells: "i\tj\tk".
std::string voxelColumns(const image::Grid& grid, int64_t v);

/// World coordinates (mm) of voxel index v on `grid`.
std::array<double, 3> voxelWorld(const image::Grid& grid, int64_t v);

/// Writes the statistics of `results` for the maps saved under `prefix`
/// (the maps path without .nii.gz). The plug-in's map values come from the
/// host's recomputation, which equals them. With `details` (the estimates
/// kept their details) the trial and fit tables are written too. The images
/// are written in parallel and the tables' rows formatted in parallel on
/// the results' thread count, each file's bytes those of a write in order.
/// Throws std::runtime_error naming the first file, in the order above, that
/// cannot be written. `images`: the statisticsImages of `results` when the
/// caller holds them already. `intervals`: the analysed condition's
/// average-trial intervals (resampled over the same units), which the voxel
/// table then holds as the columns <measure>_se, <measure>_cilower and
/// <measure>_ciupper (n/a where a voxel has none) after the estimates.
StatisticsFiles writeStatistics(const std::string& prefix, const image::Grid& grid, const analysis::VoxelResults& results,
                                bool details, const std::vector<StatisticsImage>* images = nullptr,
                                const analysis::ConditionIntervals* intervals = nullptr);

}  // namespace velmora::cli

#endif
