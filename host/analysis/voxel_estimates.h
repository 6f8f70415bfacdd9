// The plug-in's per-voxel estimation, recomputed on the host.
//
// In the voxel access modes the plug-in hands the host only its maps of
// means. To say how sure each estimate is, the host recomputes every
// voxel's average-trial and single-trial estimates from the same series,
// trials and settings, with the same resampling, window cutting, trapezoid
// fit and measure rule (estimation/), so that its means equal the plug-in's
// maps bit for bit. Voxels are estimated on several threads; every value of
// a voxel is computed by the same operations in the same order whatever the
// thread count.
//
// Units are the selected voxels in increasing voxel index (the plug-in's
// unit order), 0-based here. Times in s, amplitudes in percent signal
// change, -1 for a missing estimate, single precision as in the plug-in.
#ifndef VELMORA_HOST_ANALYSIS_VOXEL_ESTIMATES_H
#define VELMORA_HOST_ANALYSIS_VOXEL_ESTIMATES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "estimation/response.h"
#include "host/standin/workspace.h"

namespace velmora::analysis {

using estimation::kFields;

/// The settings of the run as the plug-in used them (after its own rules:
/// a declined interpolation is factor 1).
struct EstimationSettings {
    int interpolationFactor = 1;  ///< F, 1..4
    float timeWindowMs = 16000.0f;
    bool singleTrial = false;
    float confidenceLevel = 0.05f;
    bool returnToBaseline = true;
};

/// One pass (one linked series) as the plug-in reads it.
struct PassSeries {
    /// Voxel-major time courses of the whole grid: voxel v, volume t at
    /// v * volumes + t; used when `held` is null.
    const float* timeCourses = nullptr;
    /// The host's time courses of the series (found through its voxel ->
    /// row lookup); null: timeCourses.
    const host::HeldSeries* held = nullptr;
    /// The reference condition's onsets (msec), before the trial rules.
    std::vector<int32_t> onsetsMs;
};

/// Everything the estimation reads.
struct VoxelStudy {
    int volumes = 0;              ///< of the first series, used by every pass
    int trMs = 0;                 ///< of the first series
    std::vector<int64_t> voxels;  ///< selected voxel indices, increasing (unit order)
    std::vector<PassSeries> passes;
};

using estimation::kTrialSlots;
using estimation::kWindowLengthStart;

/// The estimates of every unit.
struct VoxelEstimates {
    int units = 0;
    int passes = 0;
    std::vector<int> trialCounts;     ///< per pass, after the trial rules
    std::vector<int> recordedTrials;  ///< per pass, at most kTrialSlots (single-trial pooling)
    std::vector<int> windowLengths;   ///< per pass: the common window length (samples)
    /// average[(P * kFields + f) * units + u]: pass P's average-trial estimate.
    std::vector<float> average;
    /// fitR2[P * units + u]: share of the variance of pass P's average
    /// response (over the common length) that its fit explains; 0 for a bad
    /// fit, a response without variance, or a fit worse than the mean.
    std::vector<float> fitR2;
    /// summary[f][u], f = 0..3: mean across passes of the average-trial
    /// estimates (the plug-in's maps 0..3); f = 4..7: pooled single-trial
    /// means (maps 4..7; single-trial analysis only, else empty).
    std::vector<float> summary[2 * kFields];

    // Pooled single-trial statistics (single-trial analysis only).
    std::vector<int> goodTrials;       ///< [u]: good single-trial fits
    std::vector<float> sem2[kFields];  ///< [f][u]: squared standard error of the usable trials' mean (avevarpos)
    /// [f][u]: usable (non-negative) single-trial values of field f; a good
    /// fit may still give a negative time (a peak before the onset sample),
    /// which every statistic skips as missing.
    std::vector<int> usable[kFields];

    // The trial responses of every trial of every pass (with or without
    // single-trial analysis): trial i's response is the mean of its window
    // over the pass's common length, in percent signal change against the
    // trial's own pre-onset baseline.
    int responseTrials = 0;           ///< trials of all passes
    std::vector<float> responseMean;  ///< [u]: mean of the trial responses
    std::vector<float> responseVar;   ///< [u]: their sample variance (avevar; 0 for fewer than 2)

    // Details, kept on request (the voxel trial tables).
    /// trials[P][(i * kFields + f) * units + u]: recorded trial i of pass P.
    std::vector<std::vector<float>> trials;
    /// responses[P][i * units + u]: trial i's response (every trial).
    std::vector<std::vector<float>> responses;
    /// averageWindows / averageFits[P][u * windowLengths[P] + k]: the
    /// average response and its fit over the common length (relative
    /// change; the fit as the fit left it, 0 where no fit was made).
    std::vector<std::vector<float>> averageWindows;
    std::vector<std::vector<float>> averageFits;

    float averageAt(int P, int f, int u) const { return average[(size_t(P) * kFields + f) * units + u]; }
};

/// The curves behind one unit's estimates, pass by pass, over the pass's
/// common window length (samples of the resampled step, 0 = the trial's
/// onset sample), as relative change against the baseline.
struct UnitCurves {
    struct Pass {
        int length = 0;               ///< samples per curve (the common window length)
        std::vector<float> average;   ///< the average response, as fitted
        std::vector<float> fit;       ///< its trapezoid fit (0 where no fit was made)
        estimation::FitResult fitOutputs;  ///< the fit's breakpoints (0-based samples) and levels
        std::vector<float> trials;    ///< trial i's window at i * length + k, every trial of the pass
    };
    int unit = 0;
    std::vector<Pass> passes;
};

/// Estimates only `units` of `study` (unit numbers as in VoxelEstimates) on
/// `threads` threads and keeps their curves, in the order given; each unit's
/// values are those of its estimation in estimateVoxels.
std::vector<UnitCurves> estimateUnitCurves(const VoxelStudy& study, const EstimationSettings& settings,
                                           const std::vector<int>& units, int threads);

/// What every unit of one pass shares for one condition: the time axes, the
/// trials kept by the trial rules and their windows.
struct PassPlan {
    std::vector<float> timeAxisMs;                     ///< [0..volumes-1], t * TR
    std::vector<estimation::WindowPlacement> windows;  ///< one per trial kept
    /// Indices into the onsets given of the trials kept, in order.
    std::vector<int> kept;
    int commonLength = 0;  ///< the shortest window of the pass (0 without trials)
    int recorded = 0;      ///< trials pooled for the single-trial statistics
    int longest = 0;       ///< longest window
    float dtMs = 0.0f;     ///< step of the resampled grid
};

/// The plan of one pass of `study` for the trials at `onsetsMs` (msec,
/// before the trial rules: the last-trial rule, an onset outside the
/// resampled series or without a baseline sample is left out).
PassPlan planPass(const VoxelStudy& study, const std::vector<int32_t>& onsetsMs, const EstimationSettings& settings);

/// Copies unit `unit`'s time course of pass `pass` (study.volumes values)
/// into `out`, as the plug-in's fetch gives it (zeros for a voxel whose
/// series is not held).
void copyUnitSeries(const VoxelStudy& study, size_t pass, int64_t unit, float* out);

/// Estimates every selected voxel of `study` on `threads` threads (at least
/// 1), as the plug-in's estimation loop and summary do.
/// With keepDetails the single trials, average responses and fits are kept.
VoxelEstimates estimateVoxels(const VoxelStudy& study, const EstimationSettings& settings, int threads,
                              bool keepDetails = false);

}  // namespace velmora::analysis

#endif
