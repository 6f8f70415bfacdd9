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

#include <string>
#include <vector>

#include "host/analysis/run_replay.h"
#include "host/analysis/trial_resampling.h"
#include "host/nifti/nifti_io.h"

namespace velmora::cli {

struct IntervalFiles {
    std::vector<std::string> maps;    ///< images written (voxel modes)
    std::vector<std::string> tables;  ///< tables written (each with its .json beside it)
};

/// Writes condition `condition`'s intervals (and, in region mode, the
/// region pairs' differences) of `results`, resampled over the units of
/// `run`, under `prefix` on `grid`, the images on `threads` threads.
/// Throws std::runtime_error naming a file that cannot be written.
IntervalFiles writeConditionIntervals(const std::string& prefix, const NiftiGrid& grid,
                                      const analysis::ReplayedRun& run, const analysis::ResamplingResults& results,
                                      int condition, int threads);

/// Writes contrast `contrast` of `results` likewise.
IntervalFiles writeContrast(const std::string& prefix, const NiftiGrid& grid, const analysis::ReplayedRun& run,
                            const analysis::ResamplingResults& results, int contrast, int threads);

}  // namespace velmora::cli

#endif
