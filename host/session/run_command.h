// The run path of `velmora run`, shared with `velmora bids`: the inputs and
// dialog answers as given, checked, then one run of the plug-in through
// runSession, then the report. Each participant of a BIDS dataset goes
// through exactly this path, so its maps are those of `velmora run` on the
// same files.
#ifndef VELMORA_HOST_SESSION_RUN_COMMAND_H
#define VELMORA_HOST_SESSION_RUN_COMMAND_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host/analysis/run_replay.h"
#include "host/analysis/trial_resampling.h"
#include "host/answers/dialogs.h"
#include "host/inputs/study.h"
#include "host/session/run_session.h"

namespace velmora::cli {

/// The inputs, options and dialog answers of one run, as given.
struct RunRequest {
    StudyInputs inputs;
    std::string pluginPath;
    std::string outDir = ".";  ///< tables and curve files (and report.html)
    std::string answersFile;
    std::optional<double> tr;  ///< --tr, msec
    int glmFir = 0;
    std::optional<int> threads;  ///< --threads: VELMORA_THREADS for the plug-in
    bool report = false;         ///< write report.html into outDir
    bool viewer = false;         ///< write viewer.html into outDir
    bool verbose = false;        ///< -v: the plug-in's log and the dialogs on the terminal (its command's channels)
    std::string viewerLink;      ///< where the report links the viewer (default viewer.html beside it)
    std::string threshold;       ///< --threshold q=VALUE | p=VALUE (voxel modes)
    bool voxelTrials = false;    ///< --voxel-trials: the voxel statistics' trial and fit tables
    /// --high-pass, --detrend, --confounds, --confound-columns: how the
    /// series are prepared before the plug-in reads them.
    PreparationRequest preparation;
    /// Lines shown with the run's notes, once every input is accepted.
    std::vector<std::string> notes;
    /// --intervals B|none: resamples of the trials for the intervals of the
    /// average-trial estimates; empty: the access mode's default.
    std::string intervals;
    /// --report-band: the band of the report's single-trial plots, as typed
    /// (kReportBands; empty: the first).
    std::string reportBand;
    uint64_t seed = 1;  ///< --seed: of the resampling
    /// --contrast A-B, as typed (split where both sides are trial types).
    std::vector<std::string> contrastTexts;
    /// Contrasts already split (trial types a, b): a minus b.
    std::vector<std::pair<std::string, std::string>> contrasts;
    /// The contrasts from the request's one run, under its maps' prefix,
    /// without a run per condition (velmora bids, where each participant's
    /// maps have their place): the estimates are the host's recomputation,
    /// which equals the plug-in's.
    bool contrastsBesideMaps = false;
    /// Dialog answers, as typed (parsed and checked after the inputs are read).
    std::vector<std::pair<AnswerKey, std::string>> answerFlags;
};

/// Where a run reports, and what it may do besides.
struct RunChannels {
    std::ostream* log = nullptr;  ///< the plug-in's log pane as it comes (the terminal); null: not shown
    /// The file each run's whole log is written to once the run has ended
    /// (complete under its name or not there; a run refused before the
    /// plug-in started has none); empty: <its outDir>/velmora.log, so that
    /// each condition of a contrast has its own.
    std::string logName;
    std::ostream* messages = nullptr;  ///< dialogs, warnings, errors ("velmora: ..." lines)
    std::ostream* dialogs = nullptr;   ///< each dialog and its answer ("velmora: ? ..."); null: in messages
    bool interactive = false;          ///< unanswered dialogs are asked on standard input
    bool spinner = false;              ///< busy spinner on standard error
    bool datasetDescription = true;    ///< write dataset_description.json beside the maps
};

/// Resamples of the intervals when --intervals is not given: region mode
/// (1); the voxel modes (2, 3) of a run without contrasts (none: on a whole
/// brain they would take several times the run's own time) and of a
/// contrast (its test needs them).
constexpr int kRegionIntervalsDefault = 1000;
constexpr int kVoxelIntervalsDefault = 0;
constexpr int kVoxelContrastResamplesDefault = 200;
/// Bounds of --intervals B.
constexpr int kIntervalsMinimum = 20;
constexpr int kIntervalsMaximum = 1000000;

/// --intervals as typed: B, "none" (0), or nothing (the default). InputError
/// naming --intervals for anything else.
std::optional<int> parseIntervals(const std::string& text);

/// The values of --report-band: the single-trial mean's confidence
/// half-width the run reported (the default), or the interval of each
/// region's average-trial estimate.
inline const char* const kReportBands[] = {"single-trial", "average-trial"};

/// Whether --report-band as typed asks for the average-trial intervals.
/// InputError naming --report-band for a value not in kReportBands, or for
/// average-trial with `resamples` 0 (--intervals none).
bool averageTrialBands(const std::string& text, const std::optional<int>& resamples);

/// The folder of condition `trialType`'s run in a contrast run:
/// OUT/condition-<bidsLabel(trialType)>.
std::string conditionFolder(const std::string& outDir, const std::string& trialType);

/// Splits "A-B" into two of `conditions` (a trial type may hold '-': the
/// one split whose sides are both trial types); throws InputError naming
/// --contrast otherwise.
std::pair<std::string, std::string> parseContrast(const std::string& text, const std::vector<std::string>& conditions);

/// The resamples of a contrast run (--intervals as typed), after the
/// checks of what a contrast run cannot take: the dialog answers `given`
/// (--condition, --maps-out), --glm-fir and --intervals none. Throws
/// InputError naming the flag.
std::optional<int> contrastResamples(const std::vector<AnswerKey>& given, int glmFir, const std::string& intervals);

/// The conditions a contrast run maps, in order of first mention, and its
/// contrasts as (a, b) indices into them: a minus b.
struct ContrastPlan {
    std::vector<std::string> conditions;
    std::vector<std::pair<int, int>> pairs;
};

/// The contrasts `split` (trial types a, b) and `texts` ("A-B" as typed) of
/// the trial types `known`; InputError naming --contrast for a name that is
/// not a trial type, a trial type compared with itself, or two trial types
/// with the same BIDS label.
ContrastPlan planContrasts(const std::vector<std::pair<std::string, std::string>>& split,
                           const std::vector<std::string>& texts, const std::vector<std::string>& known);

/// The resampled trials of a finished run.
struct ResampledRun {
    analysis::ReplayedRun run;  ///< points into the workspace resampled
    analysis::ResamplingResults results;
    /// Each condition's intervals are outputs, as a run of that condition
    /// alone gives them (else only a contrast's inputs).
    bool conditionOutputs = false;
};

/// Resamples the trials of `conditions` (and `contrasts`, index pairs into
/// them) of the run recorded in `ws`: `intervals` resamples (none: the
/// access mode's default), seeded with `seed`, on the configured thread
/// count. Nothing when the run has no intervals (the reason on `messages`
/// as "velmora: no intervals: ..." when some were asked for) or the
/// default is none. `ws` must outlive the result.
std::optional<ResampledRun> resampleFinishedRun(const host::Workspace& ws, const std::vector<std::string>& conditions,
                                                const std::vector<std::pair<int, int>>& contrasts,
                                                const std::optional<int>& intervals, uint64_t seed,
                                                std::ostream& messages);

/// The same on the run already replayed from its workspace: `run`, or
/// nothing with the reason `why`.
std::optional<ResampledRun> resampleReplayedRun(std::optional<analysis::ReplayedRun> run, const std::string& why,
                                                const std::vector<std::string>& conditions,
                                                const std::vector<std::pair<int, int>>& contrasts,
                                                const std::optional<int>& intervals, uint64_t seed,
                                                std::ostream& messages);

/// "contrast 'A' - 'B' (200 resamples and 200 permutations, seed 1): onset
/// differs at q <= 0.05 in N of M voxels".
std::string contrastLine(const ResampledRun& resampled, int contrast);

/// The line that says why condition `c` has no intervals, empty when it has.
std::string noIntervalsLine(const analysis::ConditionIntervals& c);


/// The help text and value name of the dialog-answer flag of `key`
/// ("access mode: 1 VOI-based, ...", "1|2|3"); empty for a key without one.
std::pair<std::string, std::string> answerFlagHelp(AnswerKey key);

/// The dialog answers that have a flag, in the order of the help.
inline constexpr AnswerKey kAnswerFlagKeys[] = {
    AnswerKey::Mode,       AnswerKey::Condition,        AnswerKey::Factor, AnswerKey::Interpolate,
    AnswerKey::Window,     AnswerKey::SingleTrial,      AnswerKey::Confidence,
    AnswerKey::ReturnToBaseline, AnswerKey::UseGlm,     AnswerKey::FirstBeta, AnswerKey::LastBeta,
    AnswerKey::MapsOut};

/// Registers the flag of dialog answer `key` on `cmd`: each occurrence
/// appends (key, text) to `flags`.
CLI::Option* addAnswerFlag(CLI::App* cmd, std::vector<std::pair<AnswerKey, std::string>>& flags, AnswerKey key,
                           const std::string& help);

/// Registers `flag` (--high-pass, --detrend, --confounds or
/// --confound-columns) on `cmd`, storing into `preparation`.
CLI::Option* addPreparationFlag(CLI::App* cmd, PreparationRequest& preparation, const std::string& flag,
                                const std::string& help);

/// The inputs of a request as recorded in the maps' sidecar.
nlohmann::json requestInputsJson(const RunRequest& request);

/// Runs the request: reads and checks the answers and inputs (a problem is
/// bad input, written as one line to messages, nothing written), runs the
/// plug-in, writes the voxel statistics beside the saved maps of a
/// voxel-mode run and the intervals of the average-trial estimates, writes
/// the report when asked. With contrasts the plug-in runs once per
/// condition named, each run exactly that of the request with --condition
/// C and --out conditionFolder(OUT, C), and the contrasts are written into
/// OUT (with contrastsBesideMaps: from the one run, under its maps' prefix).
/// Returns the run's record (of a contrast run: the last condition's);
/// `problem` holds the one line of a bad input or early end. Never throws
/// for bad input.
RunRecord runRequest(const RunRequest& request, const RunChannels& channels);

}  // namespace velmora::cli

#endif
