// State of one latency-mapping run: the settings asked in its dialogs, the
// run storage that lives from the labelling to the maps, and the storage of
// one pass over a linked VTC.
//
// Everything here is local to one execute() call. Arrays are offset-indexed
// (numerics/nrutil) and 0-based; their owners (arrays.h) release them where
// the run's order says so and, on every early exit, when the state goes out
// of scope.
#ifndef VELMORA_PLUGIN_RUN_RUN_STATE_H
#define VELMORA_PLUGIN_RUN_RUN_STATE_H

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/host_records.h"
#include "estimation/response.h"
#include "estimation/trapfit/trapfit_workspace.h"
#include "plugin/run/arrays.h"

namespace velmora::run {

/// What a step of the run lets happen next.
enum class Step {
    Continue,  ///< go on with the next step
    Return0,   ///< the run ends now and execute() returns 0
    Return1,   ///< the run ends now and execute() returns 1
};

/// Access modes of a run.
constexpr int kVoiBased = 1;    ///< one unit per VOI (its mean time course)
constexpr int kVoiVoxels = 2;   ///< one unit per voxel inside the current VOIs
constexpr int kMaskVoxels = 3;  ///< one unit per voxel inside a mask

/// At most this many VTCs are linked in one run.
constexpr int kMaxVtcs = 200;

/// The answers of the run's dialogs; asked on the first pass, reused later.
struct RunSettings {
    int accessMode = 0;           ///< kVoiBased, kVoiVoxels or kMaskVoxels
    bool useGlm = false;          ///< responses from the current GLM's betas
    int betaCount = 2;            ///< deconvolution betas per study
    int firstBeta = 0;            ///< 0-based, GLM only
    int lastBeta = 1;             ///< 0-based, GLM only
    int referenceCondition = 0;   ///< 0-based protocol condition
    int interpolationFactor = 1;  ///< F, 1..4
    float timeWindowMs = 0.0f;    ///< response window after each onset, msec
    bool singleTrial = false;     ///< fit every single trial too
    float confidenceLevel = 0.05f;
    bool returnToBaseline = true;

    bool regionBased() const { return accessMode == kVoiBased; }
    /// Baseline span B = 2F samples before the onset sample.
    int baselineSpan() const { return 2 * interpolationFactor; }
};

/// The VTC grid, from the first VTC's header.
struct GridGeometry {
    int dimX = 0, dimY = 0, dimZ = 0;
    long voxelCount() const { return long(dimX) * long(dimY) * long(dimZ); }
    /// Voxel index of VTC voxel (x, y, z).
    long index(int x, int y, int z) const { return long(x) + long(y) * dimX + long(z) * dimX * dimY; }
};

// The per-unit steps, the measures, the fit, the window rules and the run's
// constants (single-trial slots per VTC, the common window length's start
// value) are shared with the host's voxel statistics (estimation/response.h).
using estimation::baselineSampleCount;
using estimation::cutResponseWindow;
using estimation::FitResult;
using estimation::kFields;
using estimation::kMinFitSamples;
using estimation::kTrialSlots;
using estimation::kWindowLengthStart;
using estimation::LatencyMeasures;
using estimation::measuresFromFit;
using estimation::onsetSample;
using estimation::placeResponseWindow;
using estimation::WindowPlacement;

/// Storage and state of the whole run.
struct RunState {
    RunSettings settings;

    std::vector<std::string> vtcPaths;  ///< linked VTCs, list index = position
    int vtcCount = 0;

    VTCHeader header{};  ///< of the first VTC, used by every pass
    GridGeometry grid;
    /// RegionLabelVolume [x][y][z]: 0 not selected; VOI number (modes 1, 2)
    /// or the mask byte (mode 3).
    ByteTensor labels;
    int voiCount = 0;
    int selectedVoxelCount = 0;
    int unitCount = 0;
    /// Voxel index of the k-th selected voxel (z outermost, then y, then x).
    std::vector<long> selectedVoxels;
    /// Label of the k-th selected voxel (modes 1, 2); the same in every pass.
    IntVector voxelRegionLabels;

    GLMInfo glm{};
    const float* glmMaps = nullptr;  ///< the host's GLM maps (read only)

    /// averageMeasures[field][P][u-1]: average-trial (or beta) estimates.
    FloatMatrix averageMeasures[kFields];
    /// trialMeasures[field][P][trial][u-1]: single-trial estimates, -1 where
    /// no estimate was stored. One matrix per pass, created by the pass with
    /// a row per recorded trial (passTrialCounts[P], none when 0 or without
    /// single-trial analysis).
    std::unique_ptr<FloatMatrix[]> trialMeasures[kFields];
    /// Trial count recorded per pass for the pooled single-trial statistics
    /// (at most kTrialSlots).
    std::vector<int> passTrialCounts;
    /// unitSummary[0..3]: means across passes of the average-trial fields;
    /// [4..7]: pooled single-trial means.
    FloatVector unitSummary[2 * kFields];

    bool trialSlotNoticeLogged = false;
};

/// Storage of one pass over VTC P; released at the end of the pass.
struct PassData {
    int P = 0;

    // Time courses (gathering).
    FloatMatrix voxelTimeCourses;   ///< [k][t]: one row per selected voxel
    IntVector regionVoxelCounts;    ///< [r]
    FloatMatrix regionTimeCourses;  ///< [t][r]
    FloatVector fetchBuffer;        ///< one voxel's time course from the host

    // GLM betas.
    FloatMatrix voxelBetas;   ///< [b][k]
    FloatMatrix regionBetas;  ///< [b][r]

    // Protocol and time axes.
    std::vector<int> onsetsMs;  ///< onsets of the trials analysed in this pass
    int trialCount = 0;
    FloatVector timeAxisMs;        ///< [0..volumes-1], t * TR
    FloatVector unitSeries;        ///< [0..volumes-1]
    FloatVector interpSeries;      ///< [0..F*(volumes-1)]
    FloatVector interpTimeAxisMs;  ///< [0..F*(volumes-1)]
    int lastInterpIndex = 0;

    // Estimation.
    /// Where each trial's window lies on the resampled grid: the same for
    /// every unit (it depends on the time axis and the onsets only).
    std::vector<WindowPlacement> windows;
    FloatVector errorColumn;  ///< zeros, the curve files' error column
    int commonWindowLength = kWindowLengthStart;
    int badAverageFits = 0;
    int badTrialFits = 0;
    bool shortWindowLogged = false;

    // The pass's trial file (all single trials or all voxel trials).
    std::ofstream trialsFile;
    std::string trialsFileName;  ///< empty: no trial file in this pass

    /// The pass line, logged after the trial rule.
    std::string accessLine;
};

/// Working storage of one thread in the unit loop: created once per pass
/// and reused for every unit the thread estimates.
struct UnitWorkspace {
    FloatVector unitSeries;                  ///< [0..volumes-1]
    FloatVector interpSeries;                ///< [0..F*(volumes-1)]
    FloatVector interpTimeAxisMs;            ///< [0..F*(volumes-1)]
    FloatVector averageWindow;               ///< [0..F*(volumes-1)]
    FloatVector averageFit;                  ///< [0..F*(volumes-1)]
    FloatVector window;                      ///< the current trial's window, longest trial window
    FloatVector trialFit;                    ///< its fitted curve
    FloatVector betaResponse;                ///< [0..betaCount-1] (GLM only)
    FloatVector betaFit;                     ///< [0..betaCount-1] (GLM only)
    FloatVector unitTrialMeasures[kFields];  ///< [0..trialCount-1]
    /// The trapezoid fit's tables, reused from fit to fit.
    trapfit_detail::FitWorkspace fit;
    /// The common window length as the current unit sees it.
    int commonWindowLength = 0;
    /// Side effects (host calls, files) happen as the unit runs; otherwise
    /// they are left to the thread that commits the units in order.
    bool ordered = true;
    int badAverageFits = 0;
    int badTrialFits = 0;
    /// Unordered only: the first unit (0: none) with a window too short
    /// for the fit, and that window's sample count.
    int firstShortUnit = 0;
    int firstShortLength = 0;
};

// ---- steps of the run, in the order the driver calls them ----

// vtc_linking.cpp
/// VTC choice loop; logs the total. Return1 when no VTC was linked.
Step linkVtcs(RunState& run);
/// Links the first VTC, reads its header and creates the label volume.
Step readFirstVtc(RunState& run);
/// Labels the units from the VOIs (modes 1, 2) or a mask (mode 3); sets
/// voiCount, selectedVoxelCount and unitCount.
Step labelUnits(RunState& run);
/// Links VTC P and loads its data; checks it matches the first VTC.
Step linkPassVtc(RunState& run, PassData& pass);
/// Fetches the selected voxels' time courses and the regions' means.
void gatherTimeCourses(RunState& run, PassData& pass);

// glm_source.cpp
/// Asks whether to use the current GLM and checks its format.
void decideGlm(RunState& run);
/// betaCount from the GLM record; falls back to raw time courses when the
/// GLM holds no betas.
void deriveBetaCount(RunState& run);
/// Gathers pass P's betas of the selected voxels and regions.
void gatherBetas(RunState& run, PassData& pass);
/// First and last data point dialogs (first pass with the GLM).
Step askDataPoints(RunState& run);
/// Unit u's beta response into betaResponse[firstBeta..lastBeta].
void prepareBetaResponse(const RunState& run, const PassData& pass, int unit, FloatVector& betaResponse);

// protocol_windows.cpp
/// Protocol, condition list (first pass), reference condition and onsets.
Step readProtocol(RunState& run, PassData& pass);
/// Interpolation factor and time window (dialogs on the first pass).
Step askFactorAndWindow(RunState& run, PassData& pass);
/// Time axes, the last-trial rule, single-trial and interpolation questions.
void prepareTrials(RunState& run, PassData& pass);
/// Confidence level (single-trial) and the return-to-baseline question.
void askFitOptions(RunState& run);

/// Sets pass.windows from the pass's onsets and time axis.
void placeResponseWindows(const RunState& run, PassData& pass);
/// Drops the trials whose onset lies outside the resampled time axis, and
/// those at onset sample 0, which have no baseline sample.
void dropTrialsOutsideSeries(RunState& run, PassData& pass);

// estimation_loop.cpp
/// Runs the unit loop of one pass.
void estimatePass(RunState& run, PassData& pass);
/// Summary across VTCs; writes the region table and the region reports.
void summarise(RunState& run);

// reports.cpp
/// Re-reads the record of VOI unit-1 (zrGetVOIs, zrGetVOI) for its name.
void readVoiRecord(int unit, VOIInfo& voi);
/// Opens the pass's trial file: AllSingleTrials_VTC<P+1>.txt (VOI-based,
/// single-trial) or AllVoxelTrials_VTC<P+1>.txt (voxels of a single VOI,
/// no single-trial analysis); otherwise none.
void openPassTrialsFile(RunState& run, PassData& pass);
/// Appends trial `trial` (0-based) to the open trial file: a header line,
/// then n rows of window and fit (fractions, written as percent).
void writeSingleTrialBlock(PassData& pass, const char* voiName, int trial, const float* window, const float* fit,
                           int n);
/// Writes unit `unit`'s (1-based) outputs of the pass from its workspace:
/// curve files and the single-trial table for a VOI, the average window into
/// the open trial file for a voxel.
void writeUnitFiles(RunState& run, PassData& pass, UnitWorkspace& work, int unit, const char* voiName);
/// Appends voxel unit `unit`'s (1-based) average window values[0..n-1] to
/// the open trial file.
void writeVoxelTrialsBlock(PassData& pass, int unit, const float* values, int n);
/// Logs the pass's share of bad average-trial (and single-trial) fits.
void logBadFits(RunState& run, PassData& pass);
/// Logs VOI unit `unit`'s (1-based) means across VTCs of the four measures.
void logRegionReport(RunState& run, int unit);
/// Logs VOI unit `unit`'s (1-based) pooled single-trial means with their
/// confidence half-widths.
void logSingleTrialReport(RunState& run, int unit, const float mean[kFields], const double halfWidth[kFields]);

// latency_maps.cpp
/// Creates, fills, names and ranges the maps; offers to save them.
void buildMaps(RunState& run);

}  // namespace velmora::run

#endif
