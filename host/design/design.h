// What a study design can resolve with this analysis: responses planted
// into the user's own trial schedule, with noise, on a grid of simulated
// voxels served from memory to the plug-in (access mode 3, the same
// estimation as `velmora run`), one plug-in run per setting of its dialogs;
// then bias, spread, slope and bad fits of every measure per planted
// change, the confusion of one planted change with the others, the
// resampled step and the shifts it cannot tell apart, and the power of a
// t test across participants. A contrast design also runs the contrast test
// of velmora run --contrast (the label permutation of the two conditions'
// trials within each run) in every simulated voxel: the share of voxels it
// rejects at alpha is its power where a change is planted and its false-
// positive rate where none is.
//
// Units: times in seconds (the schedule's, the measures'), the TR in msec
// as the run takes it, amplitudes in percent signal change. Contrast-to-
// noise (CNR) is the peak of one isolated trial's response above baseline
// divided by the standard deviation of the noise, both in percent signal
// change; the noise is an AR(1) process (white for a coefficient of 0)
// whose stationary standard deviation is that SD.
#ifndef VELMORA_HOST_DESIGN_DESIGN_H
#define VELMORA_HOST_DESIGN_DESIGN_H

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/analysis/series_preparation.h"
#include "host/answers/dialogs.h"
#include "host/inputs/events.h"

namespace velmora::design {

/// The parameters of the response a design plants changes into.
enum class Parameter { Onset, Duration, Amplitude };
constexpr std::array<Parameter, 3> kParameters{Parameter::Onset, Parameter::Duration, Parameter::Amplitude};

/// "onset", "duration", "amplitude": the parameter's name and the desc
/// label of the measure that estimates it.
const char* parameterName(Parameter p);

/// The design as given on the command line (or by the Python module).
struct DesignRequest {
    std::vector<std::string> events;  ///< one events.tsv per run
    std::string bids;                 ///< a BIDS dataset: the schedule of a participant's runs
    std::string participant;          ///< --participant-label (with --bids)
    std::string task;                 ///< --task (with --bids; needed when there are several)
    std::string bold;                 ///< a BOLD series to take the TR and volumes from
    std::optional<double> trMs;       ///< --tr
    std::optional<int> volumes;       ///< --volumes
    /// Dialog answers as typed, each a comma-separated list of values.
    std::vector<std::pair<cli::AnswerKey, std::string>> answerFlags;
    /// The response shape: a TSV (time, response) or a curve file of the
    /// plug-in (.dat, rows responseStepS apart); empty: canonical.
    std::string response;
    std::optional<double> responseStepS;  ///< --response-step: seconds between a curve file's rows
    std::vector<double> cnr;   ///< contrast-to-noise levels; empty: 1 (or from noiseFrom)
    std::optional<double> ar1;  ///< AR(1) coefficient; none: 0 (or from noiseFrom)
    std::string noiseFrom;     ///< BOLD series to estimate the CNR and AR(1) from
    std::string noiseEvents;   ///< its events (default: the schedule's first run)
    std::string mask;          ///< the voxels of noiseFrom to estimate over
    std::vector<double> shifts{0.5, 1, 2};  ///< planted changes (s for times, percent for amplitude)
    std::vector<std::string> changes{"onset", "duration", "amplitude"};
    /// A contrast: the condition whose trials carry the changes, estimated
    /// beside the reference condition (--condition) in the same voxels;
    /// empty: the changes go into the reference condition itself.
    std::string changeCondition;
    /// --intervals B|none: permutations (and bootstrap resamples) of the
    /// contrast test in each simulated voxel of a contrast design; empty:
    /// velmora run's default for a voxel contrast.
    std::string intervals;
    double amplitude = 1.0;  ///< peak of one trial's response, percent signal change
    int voxels = 500;        ///< simulated voxels per planted change and CNR
    std::optional<int> participants;  ///< power at this many participants; none: participants needed
    double alpha = 0.05;              ///< two-sided level of the t test
    double power = 0.8;               ///< target power for the participants needed
    uint64_t seed = 1;
    std::optional<int> threads;  ///< --threads (VELMORA_THREADS for the plug-in)
    /// --high-pass, --detrend: the preparation of the simulated series
    /// before the plug-in reads them, as velmora run prepares a user's (no
    /// confounds: the simulated series have none).
    cli::PreparationRequest preparation;
    std::string outDir = "design";
    std::string pluginPath;
    /// How the events files are read. Null: from disk. A caller that holds
    /// a schedule in memory (the Python module) names it in `events` and
    /// returns its content here; every check and message is the same.
    std::function<std::string(const std::string& path)> readText;
};

/// One run of the schedule.
struct ScheduleRun {
    cli::RunEvents events;
};

/// The trial schedule and timing of the runs a design simulates.
struct Schedule {
    std::vector<ScheduleRun> runs;
    std::vector<std::string> conditions;  ///< in order of first appearance
    int trMs = 0;
    int volumes = 0;
    std::string trSource;  ///< where the TR came from
    std::vector<std::string> warnings;
};

/// Reads the schedule: the events files, or the runs of a BIDS
/// participant; the TR and volume count from --bold (or the BIDS series),
/// else --tr and --volumes. Throws cli::InputError (one line) for a
/// missing or bad file, an events file without events, onsets beyond the
/// run, or a TR that allows no time window.
Schedule loadSchedule(const DesignRequest& request);

/// A response shape: value at time t (s) after a trial's onset, 0 before.
class ResponseShape {
public:
    /// The canonical double-gamma response (a gamma density of shape 6
    /// minus one of shape 16 divided by 6, scale 1 s), peak 1.
    static ResponseShape canonical();
    /// A shape from a TSV with columns `time` (s) and `response` (any
    /// scale), linearly interpolated, 0 before its first and after its
    /// last row, scaled to peak 1. InputError for a bad table.
    static ResponseShape fromTable(const std::string& path);
    /// A shape from a curve file (the plug-in's .dat: its leading zero rows,
    /// then one row per resampled sample from the trial's onset, `stepS`
    /// seconds apart), linearly interpolated, scaled to peak 1.
    static ResponseShape fromCurveFile(const std::string& path, double stepS);
    /// The response to a trial of `durationS` seconds: this impulse
    /// response integrated over the trial's duration, scaled to peak 1
    /// (a change of duration leaves the peak as it was).
    ResponseShape forDuration(double durationS) const;
    double at(double t) const;
    double peakTime() const { return peakTime_; }
    const std::string& name() const { return name_; }

private:
    static constexpr double kStep = 0.01;  ///< s between the table's samples
    std::vector<double> table_;            ///< value at k * kStep
    double peakTime_ = 0;
    std::string name_;
    void normalise();
    /// The shape of (time, value) points read from `path`, increasing in time.
    static ResponseShape fromPoints(const std::string& path, const std::vector<std::pair<double, double>>& points);
};

/// The noise of the simulated voxels.
struct NoiseModel {
    double ar1 = 0;  ///< AR(1) coefficient, in [0, 1)
};

/// CNR and AR(1) estimated from a user's series.
struct NoiseEstimate {
    double cnr = 0;      ///< median over the mask's voxels
    double ar1 = 0;      ///< median over the mask's voxels
    double cnrQ1 = 0, cnrQ3 = 0, ar1Q1 = 0, ar1Q3 = 0;
    int64_t voxels = 0;  ///< mask voxels used
    std::string condition;
    std::vector<std::string> warnings;  ///< about the series' TR
};

/// Estimates, per voxel of the mask, the peak response of `condition` and
/// the noise: the series in percent of its mean is fitted by least squares
/// with one regressor per condition (each trial's canonical response of
/// its duration, peak 1, summed) and a constant, linear and quadratic
/// trend; CNR = the condition's coefficient / the residuals' SD, AR(1) =
/// the residuals' lag-1 autocorrelation. InputError for bad files.
NoiseEstimate estimateNoise(const std::string& boldPath, const std::string& maskPath, const cli::RunEvents& events,
                            const std::string& condition, std::optional<double> trMs, int threads);

/// Summary statistics of one measure in one group of simulated voxels.
struct MeasureStats {
    int64_t good = 0;  ///< voxels with an estimate
    int64_t bad = 0;   ///< voxels whose every run's fit was bad
    double mean = 0, sd = 0;
    double noiseFree = NAN;  ///< the estimate of the voxel without noise (NaN: bad fit)
    /// The contrast test (average-trial measures of a contrast design):
    /// voxels with a p, and the share of them with p < alpha with its
    /// binomial standard error; none without a test.
    int64_t tested = 0;
    std::optional<double> rejected;
    double rejectedSe = NAN;
};

/// One planted change of one setting and CNR, with the figures of one
/// measure.
struct ChangeFigures {
    Parameter changed = Parameter::Onset;
    double shift = 0;
    std::string measure;  ///< desc label of the map
    double change = 0, changeSe = 0;  ///< mean estimate minus that of the unchanged voxels
    double bias = 0, biasSe = 0;      ///< change minus shift (own measure only)
    double sd = 0, sdSe = 0;
    double slope = 0, slopeSe = 0;  ///< estimate against planted value, over 0 and every shift
    double badShare = 0, badShareSe = 0;
    double noiseFree = NAN;          ///< noise-free estimate minus that of the unchanged voxel (NaN: a bad fit)
    std::optional<double> power;     ///< at DesignRequest::participants
    std::optional<int> participantsNeeded;  ///< for the target power (none: more than the cap)
    /// The same with the effect one standard error smaller and larger:
    /// {smaller value, larger value}.
    std::array<std::optional<double>, 2> powerRange;
    std::array<std::optional<int>, 2> participantsRange;
    bool own = false;                ///< the measure that estimates the changed parameter
    /// The contrast test's rejections in the changed voxels: its power
    /// at this change (none without a test).
    std::optional<double> testPower;
    double testPowerSe = NAN;
};

/// The figures of one setting (one plug-in run) at one CNR.
struct SettingFigures {
    std::string label;             ///< "factor 2, window 16000 ms, ..."
    nlohmann::json answers;        ///< the dialog answers of the run
    double cnr = 0;
    double stepS = 0;              ///< resampled step TR / factor
    std::vector<std::string> measures;             ///< desc labels of the maps, in map order
    std::vector<MeasureStats> unchanged;           ///< per measure, the voxels without a change
    std::vector<ChangeFigures> changes;            ///< per planted change and measure
    /// Per changed parameter, the pairs of planted values whose noise-free
    /// estimates are the same: the design cannot tell them apart.
    std::vector<std::pair<Parameter, std::vector<std::pair<double, double>>>> indistinguishable;
    double seconds = 0;  ///< wall-clock time of the plug-in's run
};

struct DesignResult {
    Schedule schedule;
    std::string condition;  ///< the condition whose trials carry the changes
    std::string reference;  ///< a contrast's reference condition ("" without a contrast)
    int testPermutations = 0;  ///< permutations of the contrast test per voxel (0: no test)
    std::string responseName;
    NoiseModel noise;
    std::string preparationLine;  ///< what the series went through before the plug-in read them
    nlohmann::json preparation;   ///< the same as the maps' sidecars record it
    std::optional<NoiseEstimate> noiseEstimate;
    std::vector<SettingFigures> figures;  ///< setting-major, then CNR
    std::vector<std::string> files;       ///< the files written
};

/// Power of the two-sided one-sample t test at level alpha with n
/// observations whose mean is `effect` and SD `sd` (Boost.Math's noncentral
/// t, in double).
double tTestPower(double effect, double sd, int n, double alpha);

/// The smallest n >= 2 whose power reaches `target`; none above `cap`.
std::optional<int> participantsNeeded(double effect, double sd, double alpha, double target, int cap = 100000);

/// Runs the design: checks every input (InputError before anything is
/// written), simulates, runs the plug-in once per setting (progress lines
/// to `messages`), and writes design_table.tsv, design_confusion.tsv,
/// design.json and design.html into request.outDir.
DesignResult runDesign(const DesignRequest& request, std::ostream& messages);

/// Everything design.json holds: the schedule, the noise, the definitions
/// of the figures and every figure of every setting.
nlohmann::json designSummary(const DesignResult& result, const DesignRequest& request);

/// The power (or participants needed) of a change with its range,
/// "0.81 (0.75-0.86)" or "64 (55-75)"; "> 100000" beyond the cap, "n/a"
/// without one; `number` writes a power.
std::string powerText(const ChangeFigures& c, const std::function<std::string(double)>& number);

/// The design table as the command prints it.
void printDesignTable(std::ostream& out, const DesignResult& result, const DesignRequest& request);

}  // namespace velmora::design

#endif
