// The run path shared by `velmora run` and `velmora bids`.
#include "host/session/run_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/run_dialogs.h"
#include "common/thread_count.h"
#include "host/common/numbers.h"

#include "host/common/display_text.h"
#include "host/common/input_error.h"
#include "host/common/thread_budget.h"
#include "host/inputs/repetition_time.h"
#include "host/inputs/study_parts.h"
#include "host/analysis/trial_resampling.h"
#include "host/inputs/events.h"
#include "host/outputs/output_names.h"
#include "host/report/run_report.h"
#include "host/viewer/viewer.h"
#include "host/viewer/viewer_assets.h"
#include "host/voxelmaps/interval_outputs.h"
#include "host/voxelmaps/statistics_maps.h"

namespace velmora::cli {

std::pair<std::string, std::string> answerFlagHelp(AnswerKey key)
{
    const std::string yes = kYesNoDefault != 0 ? "yes" : "no";
    switch (key) {
    case AnswerKey::Mode:
        return {"access mode: 1 VOI-based, 2 voxels in VOIs, 3 voxels in mask (default " + decimalText(kModeDefault) +
                    ")",
                "1|2|3"};
    case AnswerKey::Condition:
        return {"reference condition: a trial_type (also one that reads as a number, e.g. 1), else a "
                "position from " +
                    decimalText(kConditionMinimum) + " in order of first appearance (default " +
                    decimalText(kConditionDefault) + ")",
                "NAME|N"};
    case AnswerKey::Factor:
        return {"interpolation factor " + decimalText(kFactorMinimum) + " to " + decimalText(kFactorMaximum) +
                    " (default " + decimalText(kFactorDefault) + ")",
                "F"};
    case AnswerKey::Interpolate: return {"confirm interpolation (factor above 1; default " + yes + ")", "yes|no"};
    case AnswerKey::Window:
        return {"time window in msec, " + decimalText(kWindowMinimumMs) + " to (TR in msec / F) * " +
                    decimalText(kWindowMaximumSamples) + " (default " + decimalText(kWindowDefaultMs) + ")",
                "MS"};
    case AnswerKey::SingleTrial: return {"single-trial analysis (default " + yes + ")", "yes|no"};
    case AnswerKey::Confidence:
        return {"confidence level of single-trial statistics, " + decimalText(kConfidenceMinimum) + " to " +
                    decimalText(kConfidenceMaximum) + " (default " + decimalText(kConfidenceDefault) + ")",
                "P"};
    case AnswerKey::ReturnToBaseline: return {"force a return-to-baseline part (default " + yes + ")", "yes|no"};
    case AnswerKey::UseGlm: return {"use the deconvolution GLM's betas (default " + yes + ")", "yes|no"};
    case AnswerKey::FirstBeta:
        return {"first GLM data point, from " + decimalText(kFirstBetaMinimum) + " (default " +
                    decimalText(kFirstBetaDefault) + ")",
                "N"};
    case AnswerKey::LastBeta: return {"last GLM data point (default N of --glm-fir)", "N"};
    case AnswerKey::MapsOut:
        return {"maps file (.nii.gz, relative to the current folder; default OUT/latency.nii.gz); 'none' to skip saving",
                "PATH"};
    default: return {"", ""};
    }
}

void addAnswerFlags(CLI::App* cmd, std::vector<std::pair<AnswerKey, std::string>>& flags, bool withMapsOut)
{
    for (const AnswerKey key : {AnswerKey::Mode, AnswerKey::Condition, AnswerKey::Factor, AnswerKey::Interpolate,
                                AnswerKey::Window, AnswerKey::SingleTrial, AnswerKey::Confidence,
                                AnswerKey::ReturnToBaseline, AnswerKey::UseGlm, AnswerKey::FirstBeta,
                                AnswerKey::LastBeta, AnswerKey::MapsOut}) {
        if (key == AnswerKey::MapsOut && !withMapsOut)
            continue;
        const auto [help, typeName] = answerFlagHelp(key);
        cmd->add_option_function<std::string>(
               std::string("--") + answerKeyName(key),
               [&flags, key](const std::string& value) { flags.emplace_back(key, value); }, help)
            ->type_name(typeName)
            ->group("Dialog answers");
    }
}

void addPreparationFlags(CLI::App* cmd, PreparationRequest& preparation, bool withConfoundFiles)
{
    const char* const group = "Preparation of the series";
    cmd->add_option_function<std::string>(
           "--high-pass", [&preparation](const std::string& v) { preparation.highPass = v; },
           "high-pass filter: a discrete cosine basis removing periods longer than SECONDS (default " +
               numberText(kHighPassDefaultS) + "; none: no filter)")
        ->type_name("SECONDS|none")
        ->group(group);
    cmd->add_option_function<std::string>(
           "--detrend", [&preparation](const std::string& v) { preparation.detrend = v; },
           "remove Legendre polynomials of orders 1 to ORDER (default " + std::to_string(kDetrendDefaultOrder) +
               ": a linear trend; none: no detrending)")
        ->type_name("ORDER|none")
        ->group(group);
    if (!withConfoundFiles)
        return;
    cmd->add_option("--confounds", preparation.confounds,
                    "confounds table per --bold (fMRIPrep's desc-confounds_timeseries.tsv), in the same order")
        ->type_name("FILE.tsv")
        ->group(group);
    cmd->add_option_function<std::string>(
           "--confound-columns", [&preparation](const std::string& v) { preparation.confoundColumns = v; },
           "columns of the confounds to regress, comma-separated: names, patterns (trans_*, *_derivative1, "
           "a_comp_cor_0[0-5]) and presets:\n" +
               confoundPresetsHelp())
        ->type_name("LIST")
        ->group(group);
}

nlohmann::json requestInputsJson(const RunRequest& r)
{
    nlohmann::json j = {{"bold", r.inputs.bold}, {"events", r.inputs.events}};
    if (!r.inputs.rois.empty())
        j["rois"] = r.inputs.rois;
    if (!r.inputs.roiNames.empty())
        j["roi-names"] = r.inputs.roiNames;
    if (!r.inputs.mask.empty())
        j["mask"] = r.inputs.mask;
    if (!r.inputs.anat.empty())
        j["anat"] = r.inputs.anat;
    if (r.tr)
        j["tr"] = *r.tr;
    if (r.glmFir > 0)
        j["glm-fir"] = r.glmFir;
    if (!r.preparation.confounds.empty())
        j["confounds"] = r.preparation.confounds;
    return j;
}

namespace {

/// What the run's estimation ran on: regions run on one thread, voxels on
/// the run's count.
std::string threadsUsedLine(const SessionResult& result, const host::ThreadPlan& threads)
{
    const auto mode = result.answers.find(answerKeyName(AnswerKey::Mode));
    if (mode != result.answers.end() && mode->is_number_integer() && mode->get<int>() == 1)
        return "estimation on 1 thread (regions are estimated in order)";
    return "estimation on " + threads.text();
}

/// Sets VELMORA_THREADS, which the plug-in and the host's steps read, for
/// the lifetime of the object, then puts back what it was.
class ThreadsVariable {
public:
    explicit ThreadsVariable(int threads)
    {
        if (const char* before = std::getenv(kThreadsVariable))
            saved_ = before;
        setenv(kThreadsVariable, std::to_string(threads).c_str(), 1);
    }
    ~ThreadsVariable()
    {
        if (saved_)
            setenv(kThreadsVariable, saved_->c_str(), 1);
        else
            unsetenv(kThreadsVariable);
    }
    ThreadsVariable(const ThreadsVariable&) = delete;
    ThreadsVariable& operator=(const ThreadsVariable&) = delete;

private:
    std::optional<std::string> saved_;
};

/// The summary line naming the condition the run analysed: the one its
/// condition dialog was answered with, or the first (the GLM's) when the GLM
/// path skipped that dialog; empty when the run ended before either.
std::string analysedConditionLine(const SessionResult& result, const std::vector<std::string>& conditions)
{
    size_t index = conditions.size();
    const char* const name = answerKeyName(AnswerKey::Condition);
    if (result.answers.contains(name) && result.answers[name].is_string()) {
        for (size_t i = 0; i < conditions.size(); i++)
            if (conditions[i] == result.answers[name].get<std::string>())
                index = i;
    } else if (result.answers.contains(answerKeyName(AnswerKey::UseGlm)) &&
               result.answers[answerKeyName(AnswerKey::UseGlm)] == "yes") {
        index = 0;
    }
    if (!result.executed || index >= conditions.size())
        return "";
    return "condition analysed: trial_type '" + conditions[index] + "' (condition " + std::to_string(index + 1) +
           " of " + std::to_string(conditions.size()) + " in order of first appearance)";
}

/// Wall-clock seconds of the run's stages, for the closing time line.
struct StageTimes {
    double reading = 0;        ///< the study read and checked
    double preparation = 0;    ///< the series filtered and cleaned (when they were)
    double estimation = 0;     ///< the plug-in's run without saving the maps
    double maps = 0;           ///< the plug-in's maps saved
    double statistics = 0;     ///< the host's voxel statistics computed (voxel modes)
    double writing = 0;        ///< their maps and tables written (voxel modes)
    double report = 0;         ///< report.html written (--report)
    double intervals = 0;      ///< the trials resampled and the intervals written
    bool voxelStages = false;  ///< the statistics and writing ran
    bool reportStage = false;  ///< the report ran
    double viewer = 0;         ///< viewer.html written (--viewer)
    bool viewerStage = false;  ///< the viewer ran
    bool intervalStage = false;  ///< the intervals ran
};

/// Seconds since `start`.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// "time: reading 1.10 s, estimation 2.41 s, maps 0.12 s, statistics 1.20 s,
/// writing 0.20 s, intervals 3.10 s, report 0.31 s"; the statistics,
/// writing, intervals and report only when they ran.
std::string stageTimesLine(const StageTimes& t)
{
    std::string line = "time:";
    auto add = [&line](const char* stage, double seconds) {
        char text[64];
        std::snprintf(text, sizeof(text), "%s %s %.2f s", line.size() > 5 ? "," : "", stage, seconds);
        line += text;
    };
    add("reading", t.reading);
    if (t.preparation > 0)
        add("preparation", t.preparation);
    add("estimation", t.estimation);
    add("maps", t.maps);
    if (t.voxelStages) {
        add("statistics", t.statistics);
        add("writing", t.writing);
    }
    if (t.intervalStage)
        add("intervals", t.intervals);
    if (t.reportStage)
        add("report", t.report);
    if (t.viewerStage)
        add("viewer", t.viewer);
    return line;
}

/// The host's statistics of a voxel-mode run, written beside its maps;
/// returns the voxel table's path, empty for a region-based run (or one the
/// host cannot recompute, which is said in `messages`). A file that cannot be
/// written is a failure: its line goes to `messages` and into `problem`.
/// The stages' times go into `times`; the statistics themselves into `results`.
std::string voxelStatistics(const host::Workspace& ws, const NiftiGrid& grid, const std::string& prefix,
                            const std::optional<analysis::Threshold>& threshold, bool details, std::ostream& messages,
                            std::string& problem, StageTimes& times, std::optional<analysis::VoxelResults>& results)
{
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    results = analysis::analyseVoxelRun(ws, threshold, configuredThreadCount(), details, why);
    if (!results) {
        if (why != analysis::kNotVoxelBased)
            messages << "velmora: no voxel statistics: " << why << "\n";
        return "";
    }
    times.voxelStages = true;
    times.statistics = secondsSince(start);
    const auto writing = std::chrono::steady_clock::now();
    try {
        const StatisticsFiles files = writeStatistics(prefix, grid, *results, details);
        times.writing = secondsSince(writing);
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%.2f", results->seconds);
        messages << "velmora: voxel statistics of " << results->units() << " voxels (" << results->threads
                 << (results->threads == 1 ? " thread, " : " threads, ") << seconds << " s): " << files.maps.size()
                 << " maps beside the maps, table " << files.table << "\n";
        if (results->threshold)
            messages << "velmora: " << std::count(results->passing.begin(), results->passing.end(), true) << " of "
                     << results->units() << " voxels pass " << results->threshold->text() << "\n";
        return files.table;
    } catch (const std::exception& e) {
        problem = e.what();
        messages << "velmora: " << problem << "\n";
    }
    return "";
}

/// The request's contrasts as indices into `conditions`, which receives every
/// trial type they name (after the ones it holds), in order; InputError
/// naming --contrast for a name that is not among `known` or a trial type
/// compared with itself.
std::vector<std::pair<int, int>> contrastPairs(const std::vector<std::pair<std::string, std::string>>& split,
                                               const std::vector<std::string>& texts,
                                               const std::vector<std::string>& known,
                                               std::vector<std::string>& conditions);

}  // namespace

std::optional<int> parseIntervals(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    if (text == "none")
        return 0;
    const std::optional<double> value = parseNumber(text);
    if (!value || *value != std::floor(*value) || *value < kIntervalsMinimum || *value > kIntervalsMaximum)
        throw InputError("--intervals", "'" + text + "': give a number of resamples from " +
                                            std::to_string(kIntervalsMinimum) + " to " +
                                            std::to_string(kIntervalsMaximum) + ", or none");
    return int(*value);
}

namespace {

/// Resamples for a run in `accessMode` (with contrasts or not): the given
/// count, else the default.
int resamplesFor(const std::optional<int>& given, int accessMode, bool contrast)
{
    if (given)
        return *given;
    if (accessMode == 1)
        return kRegionIntervalsDefault;
    return contrast ? kVoxelContrastResamplesDefault : kVoxelIntervalsDefault;
}

/// "12 maps, table PATH" (the maps only when there are any).
std::string filesText(const IntervalFiles& files)
{
    std::string text = files.maps.empty() ? "" : std::to_string(files.maps.size()) + " maps, ";
    text += files.tables.size() > 1 ? "tables " : "table ";
    for (size_t i = 0; i < files.tables.size(); i++)
        text += (i > 0 ? ", " : "") + files.tables[i];
    return text;
}

/// Writes the resampled outputs of `resampled`: each condition's intervals
/// under its prefix (the first prefixes.size() conditions) and each contrast
/// under `contrastPrefix`. A file that cannot be written is a failure (its
/// line in `messages` and `problem`).
void resampledOutputs(const ResampledRun& resampled, const NiftiGrid& grid, const std::vector<std::string>& prefixes,
                      const std::string& contrastPrefix, std::ostream& messages, std::string& problem)
{
    const analysis::ResamplingResults& results = resampled.results;
    const int threads = configuredThreadCount();
    try {
        for (size_t c = 0; c < results.conditions.size(); c++) {
            const std::string none = noIntervalsLine(results.conditions[c]);
            if (!none.empty())
                messages << "velmora: " << none << "\n";
            if (!resampled.conditionOutputs || c >= prefixes.size())
                continue;
            const IntervalFiles files = writeConditionIntervals(prefixes[c], grid, resampled.run, results, int(c), threads);
            messages << "velmora: intervals of trial_type '" << results.conditions[c].name << "' ("
                     << results.resamples << " resamples of the trials, seed " << results.seed
                     << "): " << filesText(files) << "\n";
        }
        for (size_t k = 0; k < results.contrasts.size(); k++) {
            const IntervalFiles files = writeContrast(contrastPrefix, grid, resampled.run, results, int(k), threads);
            messages << "velmora: " << contrastLine(resampled, int(k)) << "; " << filesText(files) << "\n";
        }
    } catch (const std::exception& e) {
        problem = e.what();
        messages << "velmora: " << problem << "\n";
    }
}

/// Every input file of the run, with the flag that named it.
std::vector<NamedInput> inputFiles(const RunRequest& r)
{
    std::vector<NamedInput> files;
    for (size_t k = 0; k < r.inputs.bold.size(); k++) {
        files.push_back({"--bold", r.inputs.bold[k]});
        const bool given = k < r.inputs.sidecars.size() && !r.inputs.sidecars[k].empty();
        files.push_back({"the sidecar of --bold", given ? r.inputs.sidecars[k] : sidecarPath(r.inputs.bold[k])});
    }
    for (const std::string& events : r.inputs.events)
        files.push_back({"--events", events});
    for (const std::string& confounds : r.preparation.confounds)
        files.push_back({"--confounds", confounds});
    for (const auto& [flag, path] : {std::pair{"--rois", r.inputs.rois}, std::pair{"--roi-names", r.inputs.roiNames},
                                     std::pair{"--mask", r.inputs.mask}, std::pair{"--anat", r.inputs.anat},
                                     std::pair{"--answers", r.answersFile}})
        if (!path.empty())
            files.push_back({flag, path});
    return files;
}

}  // namespace

namespace {

/// One run of the plug-in for the request; with `intervals` the analysed
/// condition's intervals are written beside its maps. The study's grid goes
/// to `grid` when the study was read.
RunOutcomeSummary runOne(const RunRequest& request, const RunChannels& channels, bool intervals, NiftiGrid* grid)
{
    RunOutcomeSummary outcome;
    std::ostream null(nullptr);
    std::ostream& messages = channels.messages ? *channels.messages : null;
    try {
        StudyInputs inputs = request.inputs;
        inputs.trMs = request.tr;
        inputs.glmFirBins = request.glmFir;
        AnswerSet answers;
        for (const auto& [key, text] : request.answerFlags)
            answers.setFromFlag(key, text, std::string("--") + answerKeyName(key));
        if (!request.answersFile.empty())
            answers.loadFile(request.answersFile);
        const std::optional<analysis::Threshold> threshold = analysis::thresholdOption(request.threshold);
        const std::optional<int> resamples = parseIntervals(request.intervals);

        if (request.viewer && !viewer::niivueBuiltIn())
            throw InputError("--viewer", viewer::kNoNiivueReason);

        // Paths are recorded in the run's JSON files (sidecars, answers),
        // which hold UTF-8 text only: refuse others before anything is read.
        std::vector<NamedInput> paths = inputFiles(request);
        paths.push_back({"--out", request.outDir});
        if (const AnswerValue* maps = answers.find(AnswerKey::MapsOut))
            paths.push_back({"--maps-out", maps->text});
        for (const NamedInput& p : paths)
            if (!host::isValidUtf8(p.path))
                throw InputError(p.flag, "the path " + host::quoted(p.path) +
                                             " is not valid UTF-8 text, which the run's JSON files need; rename it");

        StageTimes times;
        auto stage = std::chrono::steady_clock::now();
        Study study = loadStudy(inputs);
        if (grid != nullptr)
            *grid = study.grid;
        if (intervals) {
            std::vector<std::string> named;
            // Bad contrasts stop before the run.
            if (!contrastPairs(request.contrasts, request.contrastTexts, study.conditions, named).empty() && resamples && *resamples == 0)
                throw InputError("--intervals", "none cannot go with --contrast, whose intervals and test resample "
                                                "the trials");
        }
        // Warnings wait with the notes until every input is accepted: a
        // refusal stays the one line it is.
        const std::vector<std::string> warnings = checkBeforeRun(study, answers, request.glmFir, channels.interactive);
        times.reading = secondsSince(stage);

        // The plug-in reads its thread count from the environment: the
        // count asked for, else the CPUs the process may use, as many as
        // can start.
        const host::ThreadPlan threads = host::planThreads(request.threads);
        const ThreadsVariable threadsVariable(threads.choice.threads);

        StreamPrompter prompter(std::cin, std::cerr);
        SessionOptions session;
        session.pluginPath = request.pluginPath;
        session.outDir = request.outDir;
        session.glmFirBins = request.glmFir;
        session.log = channels.log;
        session.report = &messages;
        session.spinner = channels.spinner;
        session.prompter = channels.interactive ? &prompter : nullptr;
        session.datasetDescription = channels.datasetDescription;
        session.inputs = requestInputsJson(request);
        session.inputs["repetition-time-ms"] = study.trMs;
        for (const std::string& w : warnings)
            session.notes.push_back("warning: " + w);
        for (std::string& note : repetitionTimeNotes(study))
            session.notes.push_back(std::move(note));
        session.notes.insert(session.notes.end(), request.notes.begin(), request.notes.end());
        session.inputFiles = inputFiles(request);
        session.regionsSource = request.inputs.roiNames.empty() ? request.inputs.rois : request.inputs.roiNames;
        session.reportPlanned = request.report;
        session.preparation = request.preparation;
        session.readText = [&inputs](const std::string& path) { return readInputText(inputs, path); };
        stage = std::chrono::steady_clock::now();
        SessionResult result = runSession(study, answers, session);
        times.maps = result.mapsSeconds;
        times.preparation = result.preparationSeconds;
        times.estimation = secondsSince(stage) - result.mapsSeconds - result.preparationSeconds;
        if (result.executed)
            messages << "velmora: " << threadsUsedLine(result, threads) << "\n";
        for (const std::string& e : result.errors)
            messages << "velmora: " << e << "\n";
        const std::string analysed = analysedConditionLine(result, study.conditions);
        if (!analysed.empty())
            messages << "velmora: " << analysed << "\n";
        if (!result.errors.empty())
            outcome.problem = result.errors.front();
        if (!result.answersFile.empty())
            messages << "velmora: answers saved: " << result.answersFile << "\n";
        int status = result.exitStatus;
        if (!result.writeErrors.empty()) {
            outcome.problem = incompleteOutputsLine(result.writeErrors);
            messages << "velmora: " << outcome.problem << "\n";
        } else if (result.exitStatus == 1) {
            outcome.problem = "the run ended early; no maps were saved";
            messages << "velmora: the run ended early (see its log"
                     << (channels.logName.empty() ? " above" : " in " + channels.logName) << "); no maps were saved\n";
        }
        std::string voxelTable;
        std::optional<analysis::VoxelResults> voxelResults;
        if (result.maps && result.workspace) {
            std::string statisticsProblem;
            voxelTable = voxelStatistics(*result.workspace, study.grid, mapsPrefix(result.maps->all), threshold,
                                         request.voxelTrials, messages, statisticsProblem, times, voxelResults);
            if (!statisticsProblem.empty()) {
                status = 1;  // its one line is out
                outcome.problem = statisticsProblem;
            }
        }
        if (intervals && status == 0 && result.maps && result.workspace) {
            std::string intervalsProblem;
            std::string why;
            const std::optional<analysis::ReplayedRun> run = analysis::replayRun(*result.workspace, why);
            if (run) {
                std::vector<std::string> conditions = {run->conditions[size_t(run->referenceCondition)]};
                const std::vector<std::pair<int, int>> pairs = contrastPairs(request.contrasts, request.contrastTexts, study.conditions, conditions);
                const std::string prefix = mapsPrefix(result.maps->all);
                const auto start = std::chrono::steady_clock::now();
                const std::optional<ResampledRun> resampled =
                    resampleFinishedRun(*result.workspace, conditions, pairs, resamples, request.seed, messages);
                if (resampled) {
                    resampledOutputs(*resampled, study.grid, {prefix}, prefix, messages, intervalsProblem);
                    times.intervalStage = true;
                    times.intervals = secondsSince(start);
                }
            } else if (resamples.value_or(0) > 0) {
                messages << "velmora: no intervals: " << why << "\n";
            }
            if (!intervalsProblem.empty()) {
                status = 1;  // its one line is out
                outcome.problem = intervalsProblem;
            }
        }
        if (request.report && result.executed && result.workspace && result.writeErrors.empty()) {
            stage = std::chrono::steady_clock::now();
            const std::array<double, 16> gridAffine = study.grid.affine();
            const std::string viewerLink =
                !request.viewer ? "" : request.viewerLink.empty() ? viewer::kViewerFileName : request.viewerLink;
            if (!report::writeRunReport(*result.workspace, result.answers, session.inputs, request.outDir, messages,
                                        voxelTable, viewerLink, &gridAffine)) {
                status = 1;  // its one line is out
                outcome.problem = "the report could not be written";
            }
            times.reportStage = true;
            times.report = secondsSince(stage);
        }
        if (request.viewer && result.executed && result.workspace && result.maps && result.writeErrors.empty()) {
            stage = std::chrono::steady_clock::now();
            viewer::ViewerRun page;
            page.workspace = result.workspace.get();
            page.results = voxelResults ? &*voxelResults : nullptr;
            page.regions = &study.rois;
            page.grid = study.grid;
            page.answers = result.answers;
            page.mapsPrefix = mapsPrefix(result.maps->all);
            page.outDir = request.outDir;
            page.threads = configuredThreadCount();
            if (!viewer::writeViewer(page, messages)) {
                status = 1;  // its one line is out
                outcome.problem = "the viewer could not be written";
            }
            times.viewerStage = true;
            times.viewer = secondsSince(stage);
        }
        if (result.executed)
            messages << "velmora: " << stageTimesLine(times) << "\n";
        outcome.exitStatus = status;
        outcome.maps = result.maps;
        outcome.answersFile = result.answersFile;
        outcome.workspace = std::move(result.workspace);
        return outcome;
    } catch (const InputError& e) {
        messages << "velmora: " << e.what() << "\n";
        outcome.exitStatus = kExitBadInput;
        outcome.problem = e.what();
        return outcome;
    }
}

}  // namespace

std::string conditionFolder(const std::string& outDir, const std::string& trialType)
{
    return (outDir.empty() ? std::string(".") : outDir) + "/condition-" + contrastOfCondition(trialType);
}

std::pair<std::string, std::string> parseContrast(const std::string& text, const std::vector<std::string>& conditions)
{
    std::vector<std::pair<std::string, std::string>> splits;
    for (size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 1)) {
        const std::string a = text.substr(0, at), b = text.substr(at + 1);
        if (std::find(conditions.begin(), conditions.end(), a) != conditions.end() &&
            std::find(conditions.begin(), conditions.end(), b) != conditions.end())
            splits.emplace_back(a, b);
    }
    std::string known;
    for (const std::string& c : conditions)
        known += (known.empty() ? "'" : ", '") + c + "'";
    if (splits.empty())
        throw InputError("--contrast", "'" + text + "' is not A-B with A and B trial types of the events (" + known +
                                           ")");
    if (splits.size() > 1)
        throw InputError("--contrast", "'" + text + "' splits into two trial types in more than one way");
    if (splits.front().first == splits.front().second)
        throw InputError("--contrast", "'" + text + "' compares a trial type with itself");
    return splits.front();
}

namespace {

std::vector<std::pair<int, int>> contrastPairs(const std::vector<std::pair<std::string, std::string>>& split,
                                               const std::vector<std::string>& texts,
                                               const std::vector<std::string>& known,
                                               std::vector<std::string>& conditions)
{
    std::vector<std::pair<std::string, std::string>> named = split;
    for (const std::string& text : texts)
        named.push_back(parseContrast(text, known));
    auto indexOf = [&](const std::string& name) {
        if (std::find(known.begin(), known.end(), name) == known.end())
            throw InputError("--contrast", "'" + name + "' is not a trial type of the events");
        const auto at = std::find(conditions.begin(), conditions.end(), name);
        if (at != conditions.end())
            return int(at - conditions.begin());
        conditions.push_back(name);
        return int(conditions.size()) - 1;
    };
    std::vector<std::pair<int, int>> pairs;
    for (const auto& [a, b] : named) {
        if (a == b)
            throw InputError("--contrast", "'" + a + "-" + b + "' compares a trial type with itself");
        const int ia = indexOf(a), ib = indexOf(b);
        pairs.emplace_back(ia, ib);
    }
    return pairs;
}

/// The contrast run: the plug-in once per condition named, then the
/// resampled contrasts of all of them.
RunOutcomeSummary runContrasts(const RunRequest& request, const RunChannels& channels)
{
    RunOutcomeSummary outcome;
    std::ostream null(nullptr);
    std::ostream& messages = channels.messages ? *channels.messages : null;
    std::vector<std::string> conditions;
    std::vector<std::pair<int, int>> pairs;
    std::optional<int> resamples;
    try {
        std::vector<AnswerKey> given;
        for (const auto& [key, text] : request.answerFlags)
            given.push_back(key);
        resamples = contrastResamples(given, request.glmFir, request.intervals);
        std::vector<RunEvents> events;
        for (const std::string& path : request.inputs.events)
            events.push_back(readEvents(path));
        const ContrastPlan plan = planContrasts(request.contrasts, request.contrastTexts, conditionNames(events));
        conditions = plan.conditions;
        pairs = plan.pairs;
    } catch (const InputError& e) {
        messages << "velmora: " << e.what() << "\n";
        outcome.exitStatus = kExitBadInput;
        outcome.problem = e.what();
        return outcome;
    }

    std::vector<std::string> prefixes;
    NiftiGrid grid;
    for (const std::string& name : conditions) {
        RunRequest one = request;
        one.contrasts.clear();
        one.contrastTexts.clear();
        one.answerFlags.emplace_back(AnswerKey::Condition, name);
        one.outDir = conditionFolder(request.outDir, name);
        messages << "velmora: trial_type '" << name << "': its run in " << one.outDir << "\n";
        outcome.workspace.reset();  // the previous condition's: the next run holds the same series
        outcome = runOne(one, channels, false, &grid);
        if (outcome.exitStatus != 0)
            return outcome;
        if (!outcome.maps) {
            outcome.problem = "the maps of trial_type '" + name + "' were not saved";
            messages << "velmora: " << outcome.problem << "\n";
            outcome.exitStatus = 1;
            return outcome;
        }
        prefixes.push_back(mapsPrefix(outcome.maps->all));
    }
    std::string problem;
    const auto start = std::chrono::steady_clock::now();
    const std::optional<ResampledRun> resampled =
        resampleFinishedRun(*outcome.workspace, conditions, pairs, resamples, request.seed, messages);
    if (resampled)
        resampledOutputs(*resampled, grid, prefixes,
                         mapsPrefix((request.outDir.empty() ? std::string(".") : request.outDir) + "/" +
                                    kDefaultMapsName),
                         messages, problem);
    char line[64];
    std::snprintf(line, sizeof(line), "time: intervals %.2f s", resampled ? secondsSince(start) : 0.0);
    messages << "velmora: " << line << "\n";
    if (!problem.empty()) {
        outcome.exitStatus = 1;
        outcome.problem = problem;
    }
    return outcome;
}

}  // namespace

std::optional<int> contrastResamples(const std::vector<AnswerKey>& given, int glmFir, const std::string& intervals)
{
    for (AnswerKey key : given)
        if (key == AnswerKey::Condition || key == AnswerKey::MapsOut)
            throw InputError("--" + std::string(answerKeyName(key)),
                             "cannot go with --contrast: each condition's run has its own folder and maps "
                             "(OUT/condition-<trial_type>/latency.nii.gz)");
    if (glmFir > 0)
        throw InputError("--glm-fir", "cannot go with --contrast: the GLM deconvolves the first condition "
                                      "only and has no trials to resample");
    const std::optional<int> resamples = parseIntervals(intervals);
    if (resamples && *resamples == 0)
        throw InputError("--intervals", "none cannot go with --contrast, whose intervals and test resample "
                                        "the trials");
    return resamples;
}

ContrastPlan planContrasts(const std::vector<std::pair<std::string, std::string>>& split,
                           const std::vector<std::string>& texts, const std::vector<std::string>& known)
{
    ContrastPlan plan;
    plan.pairs = contrastPairs(split, texts, known, plan.conditions);
    const std::vector<std::string>& conditions = plan.conditions;
    for (size_t i = 0; i < conditions.size(); i++)
        for (size_t j = 0; j < i; j++)
            if (contrastOfCondition(conditions[i]) == contrastOfCondition(conditions[j]))
                throw InputError("--contrast", "trial types '" + conditions[j] + "' and '" + conditions[i] +
                                                   "' have the same BIDS label '" + contrastOfCondition(conditions[i]) +
                                                   "', so their outputs would share names");
    return plan;
}

std::optional<ResampledRun> resampleFinishedRun(const host::Workspace& ws, const std::vector<std::string>& conditions,
                                                const std::vector<std::pair<int, int>>& contrasts,
                                                const std::optional<int>& intervals, uint64_t seed,
                                                std::ostream& messages)
{
    std::string why;
    std::optional<analysis::ReplayedRun> run = analysis::replayRun(ws, why);
    if (!run) {
        if (intervals.value_or(0) > 0 || !contrasts.empty())
            messages << "velmora: no intervals: " << why << "\n";
        return std::nullopt;
    }
    const int resamples = resamplesFor(intervals, run->accessMode, !contrasts.empty());
    if (resamples <= 0)
        return std::nullopt;
    analysis::ResamplingRequest request;
    request.resamples = resamples;
    request.seed = seed;
    request.alpha = run->settings.confidenceLevel;
    request.keepReplicates = run->accessMode == 1;
    for (const std::string& name : conditions) {
        const auto at = std::find(run->conditions.begin(), run->conditions.end(), name);
        if (at == run->conditions.end()) {
            messages << "velmora: no intervals: trial_type '" << name << "' is not in the run's protocol\n";
            return std::nullopt;
        }
        request.conditions.push_back({name, run->onsets[size_t(at - run->conditions.begin())]});
    }
    request.contrasts = contrasts;
    ResampledRun out;
    // Each condition's intervals are outputs as its own run's are (a
    // contrast may resample where a single run would not).
    out.conditionOutputs = resamplesFor(intervals, run->accessMode, false) > 0;
    out.results = analysis::resampleTrials(run->study, run->settings, request, configuredThreadCount());
    out.run = std::move(*run);
    return out;
}

std::string contrastLine(const ResampledRun& resampled, int contrast)
{
    const analysis::ResamplingResults& results = resampled.results;
    const analysis::ContrastResult& r = results.contrasts[size_t(contrast)];
    const long found = std::count_if(r.q[0].begin(), r.q[0].end(), [](float q) { return q <= 0.05f; });
    return "contrast '" + results.conditions[size_t(r.a)].name + "' - '" + results.conditions[size_t(r.b)].name +
           "' (" + std::to_string(results.resamples) + " resamples and " + std::to_string(results.resamples) +
           " permutations, seed " + std::to_string(results.seed) + "): onset differs at q <= 0.05 in " +
           std::to_string(found) + " of " + std::to_string(results.units) +
           (resampled.run.accessMode == 1 ? " regions" : " voxels");
}

std::string noIntervalsLine(const analysis::ConditionIntervals& c)
{
    for (size_t P = 0; P < c.trials.size(); P++)
        if (c.trials[P] == 1)
            return "no intervals of trial_type '" + c.name + "': run " + std::to_string(P + 1) +
                   " has 1 trial of it, and resampling needs at least 2 trials in every run that has any";
    return "";
}

RunOutcomeSummary runRequest(const RunRequest& request, const RunChannels& channels)
{
    if ((!request.contrasts.empty() || !request.contrastTexts.empty()) && !request.contrastsBesideMaps)
        return runContrasts(request, channels);
    return runOne(request, channels, true, nullptr);
}

}  // namespace velmora::cli
