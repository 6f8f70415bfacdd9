// The deconvolution GLM the host offers with --glm-fir N.
//
// Per run: N finite-impulse-response predictors for the study's first
// condition (predictor b is 1 at the volume nearest each onset plus b
// volumes, else 0) and a constant; separate predictors per run. Every voxel
// the run can read is fitted by ordinary least squares (double precision,
// Eigen's column-pivoting QR); the maps are single precision.
#ifndef VELMORA_HOST_CLI_DECONVOLUTION_GLM_H
#define VELMORA_HOST_CLI_DECONVOLUTION_GLM_H

#include <Eigen/Dense>

#include "host/analysis/series_preparation.h"
#include "host/inputs/study.h"
#include "host/standin/workspace.h"

namespace velmora::cli {

/// Design matrix of one run: volumes rows, bins + 1 columns (the bins, then
/// the constant). Onsets in msec, TR in msec; a stick that falls after the
/// last volume is dropped.
Eigen::MatrixXd deconvolutionDesign(const std::vector<int32_t>& onsetsMs, int trMs, int volumes, int bins);

/// Throws InputError("--glm-fir", ...) unless bins >= 4 (the trapezoid fit
/// needs four samples) and every run's design has full column rank.
void checkDeconvolutionDesign(const Study& study, int bins);

/// Voxels of the readable list solved together, one block per task of a
/// thread; fixed, so that the blocks (and every value) are the same for any
/// thread count.
constexpr int kGlmBlockVoxels = 128;

/// The GLM as the host holds it: predictors = runs * (bins + 1), studies =
/// runs, separation code 1. Maps, one value per voxel each: 0 the fit's R²
/// (1 - residual / total sum of squares, both summed over the runs, the
/// total about each run's mean), 1 the constant's beta (mean over runs),
/// then for run P the bins' betas at maps 2 + P*bins ... in percent signal
/// change of that run's constant (0 where the constant is not positive).
/// Only the readableVoxels (host/inputs/study.h) are fitted; every map holds 0 at the others.
/// The designs must have full rank (checkDeconvolutionDesign); InputError
/// otherwise.
/// The blocks of kGlmBlockVoxels are shared out over `threads` threads (0:
/// the configured count, common/thread_count.h); each voxel is solved by
/// the same operations whatever the count, so the maps are bit-identical.
/// With a `preparation` that is active, each run's design also holds its
/// nuisance columns (cosines, polynomials, confounds) after the constant,
/// so that the betas are those of the whole model (the series are the
/// prepared ones: the design is not filtered a second time).
host::Glm fitDeconvolutionGlm(const Study& study, int bins, int threads = 0,
                              const SeriesPreparation* preparation = nullptr);

}  // namespace velmora::cli

#endif
