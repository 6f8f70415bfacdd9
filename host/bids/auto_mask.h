// A brain mask from the BOLD series themselves (`--mask auto`), by the
// intensity method common in fMRI preprocessing:
//   1. the mean image over time of each run;
//   2. its robust intensity range: the 2nd and 98th percentiles p2, p98 of
//      every voxel's mean (linear interpolation between order statistics);
//   3. voxels whose mean is above p2 + 0.1 * (p98 - p2);
//   4. of those, the largest 6-connected component (ties: the one holding
//      the lowest voxel index);
//   5. holes filled: voxels outside it that are not 6-connected to the
//      grid's faces through voxels outside it are added.
// With several runs, a voxel is in the mask when it is in every run's mask.
#ifndef VELMORA_HOST_BIDS_AUTO_MASK_H
#define VELMORA_HOST_BIDS_AUTO_MASK_H

#include <cstdint>
#include <vector>

#include "host/nifti/nifti_io.h"

namespace velmora::bids {

/// The mask of one 4D series (steps 1-5): one byte per voxel (1 brain,
/// 0 not), index x + nx * (y + ny * z).
std::vector<uint8_t> autoMask(const image::Image& series);

/// The mask of a binary volume after steps 4 and 5 (exposed for tests).
std::vector<uint8_t> largestComponentFilled(const std::vector<uint8_t>& selected, int64_t nx, int64_t ny, int64_t nz);

/// The q-quantile (0..1) of `values` with linear interpolation between
/// order statistics (the values are reordered).
double quantile(std::vector<double>& values, double q);

}  // namespace velmora::bids

#endif
