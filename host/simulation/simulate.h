// A synthetic study with planted, known responses.
//
// Every region gets the same trapezoid-shaped response after each trial
// onset (relative to the voxel's baseline signal): flat until riseStartS,
// a straight rise over riseS to amplitudePercent, a plateau of plateauS, a
// straight fall over fallS back to baseline. Trials are whole TRs apart
// with jittered gaps, so the response's corners fall on acquired samples,
// and far enough apart for each response to end before the next trial's
// baseline. Every voxel carries Gaussian noise.
#ifndef VELMORA_HOST_CLI_SIMULATE_H
#define VELMORA_HOST_CLI_SIMULATE_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/nifti/nifti_io.h"

namespace velmora::cli {

struct PlantedResponse {
    std::string name;
    int label = 0;               ///< label in the segmentation (1-based)
    int x0 = 0, y0 = 0, z0 = 0;  ///< first corner of the region's box
    int sx = 3, sy = 3, sz = 2;  ///< box size in voxels
    double riseStartS = 2;       ///< seconds after the trial onset
    double riseS = 2;
    double plateauS = 1;
    double fallS = 3;
    double amplitudePercent = 2;
};

struct StudyDesign {
    int nx = 12, ny = 12, nz = 6;
    double voxelMm = 3;
    int trMs = 1000;
    int runs = 2;
    int trialsPerRun = 14;
    int firstOnsetS = 8;             ///< first trial, seconds after the first volume
    int gapMinS = 16, gapMaxS = 20;  ///< onset-to-onset gaps, whole seconds, uniform
    int tailS = 20;                  ///< seconds after the last trial
    double baseline = 1000;          ///< mean signal
    double noisePercent = 0.5;       ///< noise standard deviation, percent of the baseline
    uint32_t seed = 20240611;
    /// Seed of the trial jitter; 0: derived from `seed` (participants of a
    /// dataset share one schedule, so their runs have the same length).
    uint32_t scheduleSeed = 0;
    std::string condition = "flash";
    std::string task;  ///< the BIDS task label; empty: `condition`
    /// A second condition (empty: none): the trials of each run alternate
    /// between `condition` (even trials) and it (odd trials), and its
    /// responses start secondShiftS seconds later (0: the same responses).
    std::string secondCondition;
    double secondShiftS = 0;
    std::vector<PlantedResponse> responses;
    /// Drift as preprocessed series keep it (velmora simulate --drift P): per
    /// voxel a linear drift over each run of 0.5 P to 1.5 P percent of the
    /// baseline, a slow cosine of half that (half a period over the run, the
    /// phase by voxel), and motion-like confounds (simulateConfounds) that
    /// leak into the series. 0: none (the series are then those of a study
    /// without the option, bit for bit).
    double driftPercent = 0;
};

/// One run's confounds as fMRIPrep writes them: named columns of one value
/// per volume (NaN where the table holds n/a).
struct ConfoundTable {
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
    /// The table as desc-confounds_timeseries.tsv holds it.
    std::string tsv() const;
};

/// The task label of the files: design.task, else design.condition.
const std::string& taskName(const StudyDesign& design);

/// The trial_type of trial `trial` (0-based, in run order) of `design`.
const std::string& trialCondition(const StudyDesign& design, int trial);

/// The response `r` as the trials of the second condition carry it (its
/// rise starts secondShiftS later).
PlantedResponse secondConditionResponse(const StudyDesign& design, const PlantedResponse& r);

/// The study of `velmora demo`: a 12x12x6 grid, two runs at TR 1 s, three
/// regions ("early", "late", "brief") with different latencies, durations
/// and amplitudes.
StudyDesign demoSimulation();

/// The files of a written study.
struct SimulatedStudy {
    std::vector<std::string> bold;
    std::vector<std::string> events;
    std::string rois;
    std::string roiNames;
    std::string planted;                 ///< planted.tsv: the responses' shapes
    std::string mask;                    ///< a mask of every voxel (access mode 3: responsive and silent voxels)
    std::vector<std::string> confounds;  ///< per run its desc-confounds_timeseries.tsv (with drift)
    int volumes = 0;
};

/// Value of the planted response (fraction of baseline) `t` seconds after a
/// trial onset.
double plantedResponse(const PlantedResponse& r, double t);

/// The measures the plug-in's definitions give the noise-free response
/// when it is sampled every `stepS` seconds (TR / interpolation factor)
/// with return to baseline: onset = riseStart + 0.1 s (the last baseline
/// sample, plus the 0.1 s the plug-in adds to every time); duration = rise +
/// plateau + one step + 0.1 s (from the last baseline sample to the end of
/// the plateau, both counted); time-to-peak = rise + plateau / 2 + one step
/// + 0.1 s (to the middle of the plateau, where noise puts the maximum within
/// a step); amplitude = the plateau height in percent signal change.
struct PlantedMeasures {
    double onsetS = 0, durationS = 0, timeToPeakS = 0, amplitudePsc = 0;
};
PlantedMeasures plantedMeasures(const PlantedResponse& r, double stepS);

/// Writes the study below `dir` in the BIDS layout (dataset_description.json,
/// sub-sim/func/..._bold.nii.gz with .json sidecars and _events.tsv,
/// sub-sim/anat/..._dseg.nii.gz with _dseg.tsv, a mask of every voxel
/// sub-sim/func/..._desc-brain_mask.nii.gz) plus planted.tsv. Throws
/// std::runtime_error naming a file that cannot be written.
SimulatedStudy writeSimulation(const StudyDesign& design, const std::string& dir);

/// The grid of the simulated images (voxelMm voxels, centred, both transforms).
image::Grid simulationGrid(const StudyDesign& design);

/// Onsets (whole seconds) of each run's trials.
std::vector<std::vector<int>> simulationOnsets(const StudyDesign& design);

/// Volumes of each run: up to tailS seconds after the last trial.
int simulationVolumes(const StudyDesign& design);

/// Per voxel the index of the response it carries (-1: none); `labels`
/// receives the segmentation (the response's label, 0 elsewhere). Throws
/// std::runtime_error when a region lies outside the grid.
std::vector<int> plantedOwners(const StudyDesign& design, std::vector<float>& labels);

/// A smooth spatial variation of the baseline around `level`, per voxel.
std::vector<double> baselineVariation(const StudyDesign& design, double level);

/// The runs' signals (one vector per run, volume-major as a NIfTI holds
/// them): base[v] * (1 + the planted response of owner[v]) plus Gaussian
/// noise of noisePercent of base[v], drawn from `design.seed` in run, volume,
/// voxel order.
std::vector<std::vector<float>> simulateSeries(const StudyDesign& design, const std::vector<double>& base,
                                               const std::vector<int>& owner);

/// Each run's motion-like confounds (with drift): the six rigid-body
/// parameters as random walks (trans_* in mm, rot_* in rad), their
/// derivatives (n/a in the first row), the squares of those twelve
/// (_power2), framewise displacement (n/a in the
/// first row), and white-matter and CSF signals; from their own seed, so the
/// noise of the series is the same with and without them.
std::vector<ConfoundTable> simulateConfounds(const StudyDesign& design);

}  // namespace velmora::cli

#endif
