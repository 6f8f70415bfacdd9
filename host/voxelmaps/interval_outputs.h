// The files of the resampled trials (host/analysis/trial_resampling.h),
// named with host/outputs/output_names.h:
//   one condition C (label bidsLabel(C)):
//     <prefix>_contrast-<C>_stat-<se|cilower|ciupper>_desc-<measure>_statmap.nii.gz  (voxel modes)
//     <prefix>_contrast-<C>_intervals.tsv     one row per unit, with a .json data dictionary
//     <prefix>_contrast-<C>_regionpairs.tsv   region mode: every pair of regions' differences
//   a contrast A - B (label contrastLabel(A, B)):
//     <prefix>_contrast-<AMinusB>_stat-<effect|se|cilower|ciupper|p|q>_desc-<measure>_statmap.nii.gz
//     <prefix>_contrast-<AMinusB>_intervals.tsv  one row per unit, with a .json data dictionary
// Images: float on the BOLD grid, NaN in an analysed unit without a value,
// 0 outside the analysed units; every image with a JSON sidecar. Tables:
// tab-separated, n/a for a missing value, numbers with 6 significant
// digits (p and q with 4).
#ifndef VELMORA_HOST_VOXELMAPS_INTERVAL_OUTPUTS_H
#define VELMORA_HOST_VOXELMAPS_INTERVAL_OUTPUTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/analysis/run_replay.h"
#include "host/analysis/trial_resampling.h"
#include "host/nifti/nifti_io.h"
#include "host/voxelmaps/statistics_maps.h"

namespace velmora::cli {

struct IntervalFiles {
    std::vector<std::string> maps;    ///< images written (voxel modes)
    std::vector<std::string> tables;  ///< tables written (each with its .json beside it)
};

/// One column of a table of the resampled trials, with the values as
/// computed (the file prints them with `digits` significant digits).
struct ResampledColumn {
    enum class Kind { Whole, Text, Single, Coordinate };
    std::string name;
    Kind kind = Kind::Single;
    int digits = 6;                  ///< Single: significant digits in the file
    std::vector<int64_t> whole;      ///< Whole: counts and indices (region numbers from 1, voxel indices from 0)
    std::vector<std::string> text;   ///< Text: region names
    std::vector<float> single;       ///< Single: float32 as computed; NaN missing (n/a in the file)
    std::vector<double> coordinate;  ///< Coordinate: world mm, 6 significant digits in the file
    nlohmann::json description;      ///< its entry in the table's data dictionary
};

/// One table of the resampled trials, held in memory.
struct ResampledTable {
    std::string name;  ///< after "<prefix>_": contrast-<C>_intervals, contrast-<C>_regionpairs
    size_t rows = 0;
    std::vector<ResampledColumn> columns;  ///< in the file's order
    std::string text() const;              ///< the .tsv file's bytes
    nlohmann::json dictionary() const;     ///< the .json data dictionary beside it
};

/// The images (voxel modes) and tables of one condition or contrast.
struct ResampledOutputs {
    std::vector<StatisticsImage> images;  ///< names after "<prefix>_", in the files' order
    std::vector<ResampledTable> tables;
};

/// Condition `condition`'s intervals (and, in region mode with kept
/// replicates, the region pairs' differences) of `results`, resampled over
/// the units of `run`, on `grid`; the images built on `threads` threads.
ResampledOutputs conditionOutputs(const image::Grid& grid, const analysis::ReplayedRun& run,
                                  const analysis::ResamplingResults& results, int condition, int threads);

/// Contrast `contrast` of `results` likewise.
ResampledOutputs contrastOutputs(const image::Grid& grid, const analysis::ReplayedRun& run,
                                 const analysis::ResamplingResults& results, int contrast, int threads);

/// Writes `outputs` under `prefix` (each image with its sidecar, each table
/// as .tsv with its .json), the images on `threads` threads. Throws
/// std::runtime_error naming a file that cannot be written.
IntervalFiles writeResampledOutputs(const std::string& prefix, const image::Grid& grid, const ResampledOutputs& outputs,
                                    int threads);

/// Writes condition `condition`'s intervals (and, in region mode, the
/// region pairs' differences) of `results`, resampled over the units of
/// `run`, under `prefix` on `grid`, the images on `threads` threads.
/// Throws std::runtime_error naming a file that cannot be written.
IntervalFiles writeConditionIntervals(const std::string& prefix, const image::Grid& grid,
                                      const analysis::ReplayedRun& run, const analysis::ResamplingResults& results,
                                      int condition, int threads);

/// Writes contrast `contrast` of `results` likewise.
IntervalFiles writeContrast(const std::string& prefix, const image::Grid& grid, const analysis::ReplayedRun& run,
                            const analysis::ResamplingResults& results, int contrast, int threads);

}  // namespace velmora::cli

#endif
