// The run path shared by `velmora run` and `velmora bids`.
#include "host/session/run_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "common/measures.h"
#include "common/run_dialogs.h"
#include "common/thread_count.h"
#include "host/common/numbers.h"

#include "host/common/display_text.h"
#include "host/common/input_error.h"
#include "host/common/output_file.h"
#include "host/common/tee_stream.h"
#include "host/common/thread_budget.h"
#include "host/inputs/repetition_time.h"
#include "host/inputs/study_parts.h"
#include "host/analysis/trial_resampling.h"
#include "host/inputs/events.h"
#include "host/outputs/output_names.h"
#include "host/report/contrast_report.h"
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

CLI::Option* addAnswerFlag(CLI::App* cmd, std::vector<std::pair<AnswerKey, std::string>>& flags, AnswerKey key,
                           const std::string& help)
{
    return cmd->add_option_function<std::string>(
        std::string("--") + answerKeyName(key), [&flags, key](const std::string& value) { flags.emplace_back(key, value); },
        help);
}

CLI::Option* addPreparationFlag(CLI::App* cmd, PreparationRequest& preparation, const std::string& flag,
                                const std::string& help)
{
    if (flag == "--confounds")
        return cmd->add_option(flag, preparation.confounds, help);
    std::optional<std::string>* text = flag == "--high-pass"          ? &preparation.highPass
                                       : flag == "--detrend"          ? &preparation.detrend
                                       : flag == "--confound-columns" ? &preparation.confoundColumns
                                                                      : nullptr;
    if (text == nullptr)
        throw std::logic_error(flag + " is not an option of the series' preparation");
    return cmd->add_option_function<std::string>(flag, [text](const std::string& v) { *text = v; }, help);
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
std::string threadsUsedLine(const RunRecord& record, const host::ThreadPlan& threads)
{
    if (record.accessMode == 1)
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

/// The summary line naming the condition the run analysed; empty when the
/// run ended before one was chosen.
std::string analysedConditionLine(const RunRecord& record)
{
    if (!record.executed || record.condition < 0)
        return "";
    return "condition analysed: trial_type '" + record.conditionName() + "' (condition " +
           std::to_string(record.condition + 1) + " of " + std::to_string(record.conditions.size()) +
           " in order of first appearance)";
}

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
/// `intervals`: the analysed condition's intervals, for the voxel table's
/// interval columns (none: no such columns).
std::string voxelStatistics(const host::Workspace& ws, const image::Grid& grid, const std::string& prefix,
                            const std::optional<analysis::Threshold>& threshold, bool details,
                            const analysis::ConditionIntervals* intervals, std::ostream& messages,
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
        const StatisticsFiles files = writeStatistics(prefix, grid, *results, details, nullptr, intervals);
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

bool averageTrialBands(const std::string& text, const std::optional<int>& resamples)
{
    if (!text.empty() && text != kReportBands[0] && text != kReportBands[1])
        throw InputError("--report-band", "'" + text + "' is neither " + kReportBands[0] + " nor " + kReportBands[1]);
    const bool average = text == kReportBands[1];
    if (average && resamples && *resamples == 0)
        throw InputError("--report-band", std::string(kReportBands[1]) +
                                              " draws the intervals of the average-trial estimates, which "
                                              "--intervals none turns off");
    return average;
}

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

/// Says why condition `c` of `resampled` has no intervals, if so, and writes
/// its intervals under `prefix` when they are outputs (empty: none written).
/// Throws on a file that cannot be written.
void conditionIntervalOutputs(const ResampledRun& resampled, const image::Grid& grid, size_t c, const std::string& prefix,
                              std::ostream& messages)
{
    const analysis::ResamplingResults& results = resampled.results;
    const std::string none = noIntervalsLine(results.conditions[c]);
    if (!none.empty())
        messages << "velmora: " << none << "\n";
    if (!resampled.conditionOutputs || prefix.empty())
        return;
    const IntervalFiles files =
        writeConditionIntervals(prefix, grid, resampled.run, results, int(c), configuredThreadCount());
    messages << "velmora: intervals of trial_type '" << results.conditions[c].name << "' (" << results.resamples
             << " resamples of the trials, seed " << results.seed << "): " << filesText(files) << "\n";
}

/// Writes the resampled outputs of `resampled`: each condition's intervals
/// under its prefix (the first prefixes.size() conditions) and each contrast
/// under `contrastPrefix`. A file that cannot be written is a failure (its
/// line in `messages` and `problem`). `ranAlone`: each condition had its own
/// run, which wrote its intervals and said what it could not give wherever
/// a plain run of the mode resamples. Returns each contrast's intervals
/// table.
std::vector<std::string> resampledOutputs(const ResampledRun& resampled, const image::Grid& grid,
                                          const std::vector<std::string>& prefixes, const std::string& contrastPrefix,
                                          bool ranAlone, std::ostream& messages, std::string& problem)
{
    const analysis::ResamplingResults& results = resampled.results;
    const int threads = configuredThreadCount();
    std::vector<std::string> contrastTables;
    try {
        for (size_t c = 0; c < results.conditions.size() && !(ranAlone && resampled.conditionOutputs); c++)
            conditionIntervalOutputs(resampled, grid, c, c < prefixes.size() ? prefixes[c] : "", messages);
        for (size_t k = 0; k < results.contrasts.size(); k++) {
            const IntervalFiles files = writeContrast(contrastPrefix, grid, resampled.run, results, int(k), threads);
            contrastTables.push_back(files.tables.empty() ? "" : files.tables.front());
            messages << "velmora: " << contrastLine(resampled, int(k)) << "; " << filesText(files) << "\n";
        }
    } catch (const std::exception& e) {
        problem = e.what();
        messages << "velmora: " << problem << "\n";
    }
    return contrastTables;
}

/// A condition's intervals as the report shows them (region mode: per
/// region; the voxel table holds a voxel run's).
report::RunIntervals runIntervals(const analysis::ConditionIntervals& c, const ResampledRun& resampled)
{
    const analysis::ResamplingResults& r = resampled.results;
    report::RunIntervals out;
    out.resamples = r.resamples;
    out.level = 100.0 * (1.0 - double(r.alpha));
    if (resampled.run.accessMode == 1)
        out.units.resize(size_t(r.units));
    for (size_t u = 0; u < out.units.size(); u++)
        for (int f = 0; f < kMeasureCount; f++) {
            out.units[u].lower[size_t(f)] = double(c.field[f].lower[u]);
            out.units[u].upper[size_t(f)] = double(c.field[f].upper[u]);
        }
    return out;
}

/// The contrasts of `resampled` as the contrast page shows them, each with
/// its intervals table (`tables`, one per contrast).
std::vector<report::ContrastPage> contrastPages(const ResampledRun& resampled, const std::vector<std::string>& tables)
{
    const analysis::ResamplingResults& r = resampled.results;
    std::vector<report::ContrastPage> pages;
    for (size_t k = 0; k < r.contrasts.size() && k < tables.size(); k++) {
        const analysis::ContrastResult& c = r.contrasts[k];
        report::ContrastPage page;
        page.a = r.conditions[size_t(c.a)].name;
        page.b = r.conditions[size_t(c.b)].name;
        page.table = std::filesystem::path(tables[k]).filename().string();
        page.resamples = r.resamples;
        page.level = 100.0 * (1.0 - double(r.alpha));
        page.regions = resampled.run.accessMode == 1;
        page.units.resize(size_t(r.units));
        const std::vector<std::string>& names = resampled.run.regionNames;
        for (size_t u = 0; u < page.units.size(); u++) {
            report::ContrastUnit& unit = page.units[u];
            if (page.regions)
                unit.name = u < names.size() ? names[u] : "region " + std::to_string(u + 1);
            for (int f = 0; f < kMeasureCount; f++) {
                unit.effect[size_t(f)] = double(c.field[f].estimate[u]);
                unit.lower[size_t(f)] = double(c.field[f].lower[u]);
                unit.upper[size_t(f)] = double(c.field[f].upper[u]);
                unit.p[size_t(f)] = double(c.p[f][u]);
                unit.q[size_t(f)] = double(c.q[f][u]);
            }
        }
        pages.push_back(std::move(page));
    }
    return pages;
}

/// Writes OUT/report.html of a contrast run, linking each condition's own
/// report, and says so on `messages` (a failure also in `problem`).
void writeContrastPage(const std::string& outDir, const ResampledRun& resampled, const std::vector<std::string>& tables,
                       const std::vector<std::string>& conditions, std::ostream& messages, std::string& problem)
{
    if (tables.size() != resampled.results.contrasts.size())
        return;
    std::vector<std::pair<std::string, std::string>> reports;
    for (const std::string& name : conditions)
        reports.emplace_back(name, std::filesystem::path(conditionFolder("", name)).filename().string() + "/report.html");
    std::string error;
    if (report::writeContrastReport(outDir, contrastPages(resampled, tables), reports, error)) {
        messages << "velmora: report written: " << (std::filesystem::path(outDir) / "report.html").string() << "\n";
    } else {
        messages << "velmora: report not written: " << error << "\n";
        problem = "the report could not be written";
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

/// The request's dialog answers: its flags, then its answers file.
AnswerSet requestAnswers(const RunRequest& request)
{
    AnswerSet answers;
    for (const auto& [key, text] : request.answerFlags)
        answers.setFromFlag(key, text, std::string("--") + answerKeyName(key));
    if (!request.answersFile.empty())
        answers.loadFile(request.answersFile);
    return answers;
}

/// Paths are recorded in the run's JSON files (sidecars, answers), which
/// hold UTF-8 text only: refuse others before anything is read.
void requireUtf8Paths(const RunRequest& request, const AnswerSet& answers)
{
    std::vector<NamedInput> paths = inputFiles(request);
    paths.push_back({"--out", request.outDir});
    if (const AnswerValue* maps = answers.find(AnswerKey::MapsOut))
        paths.push_back({"--maps-out", maps->text});
    for (const NamedInput& p : paths)
        if (!host::isValidUtf8(p.path))
            throw InputError(p.flag, "the path " + host::quoted(p.path) +
                                         " is not valid UTF-8 text, which the run's JSON files need; rename it");
}

/// What runSession is given for the request on the loaded study; the
/// warnings wait with the notes until every input is accepted (a refusal
/// stays the one line it is).
SessionOptions sessionOptions(const RunRequest& request, const RunChannels& channels, const Study& study,
                              const StudyInputs& inputs, const std::vector<std::string>& warnings,
                              Prompter* prompter, std::ostream& messages)
{
    SessionOptions session;
    session.pluginPath = request.pluginPath;
    session.outDir = request.outDir;
    session.glmFirBins = request.glmFir;
    session.log = channels.log;
    session.report = &messages;
    session.dialogs = channels.dialogs;
    session.spinner = channels.spinner;
    session.prompter = channels.interactive ? prompter : nullptr;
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
    return session;
}

/// The lines that say how the plug-in's run went, and its problem line.
void tellSession(RunRecord& record, const host::ThreadPlan& threads, const RunChannels& channels,
                 std::ostream& messages)
{
    if (record.executed)
        messages << "velmora: " << threadsUsedLine(record, threads) << "\n";
    for (const std::string& e : record.errors)
        messages << "velmora: " << e << "\n";
    const std::string analysed = analysedConditionLine(record);
    if (!analysed.empty())
        messages << "velmora: " << analysed << "\n";
    if (!record.errors.empty())
        record.problem = record.errors.front();
    if (!record.answersFile.empty())
        messages << "velmora: answers saved: " << record.answersFile << "\n";
    if (!record.writeErrors.empty()) {
        record.problem = incompleteOutputsLine(record.writeErrors);
        messages << "velmora: " << record.problem << "\n";
    } else if (record.exitStatus == 1) {
        record.problem = "the run ended early; no maps were saved";
        messages << "velmora: the run ended early (see its log"
                 << (channels.logName.empty() ? " above" : " in " + channels.logName) << "); no maps were saved\n";
    }
}

/// A later stage failed: its one line is out already.
void stageFailed(RunRecord& record, const std::string& problem)
{
    record.exitStatus = 1;
    record.problem = problem;
}

/// The host's voxel statistics of a run whose maps were saved; with
/// `intervals` (the analysed condition's) the voxel table holds them.
void statisticsStage(RunRecord& record, const RunRequest& request,
                     const std::optional<analysis::Threshold>& threshold,
                     const analysis::ConditionIntervals* intervals, std::ostream& messages)
{
    if (!record.maps || !record.workspace)
        return;
    std::string problem;
    record.voxelTable = voxelStatistics(*record.workspace, record.grid, mapsPrefix(record.maps->all), threshold,
                                        request.voxelTrials, intervals, messages, problem, record.times,
                                        record.voxels);
    if (!problem.empty())
        stageFailed(record, problem);
}

/// A contrast run's one resampling of every condition it maps and of its
/// contrasts, made on the first condition's finished run and shared by the
/// condition runs after it: a condition's draws come from its own stream,
/// so its intervals are those a run of that condition alone gives.
struct ContrastResampling {
    std::vector<std::string> conditions;
    std::vector<std::pair<int, int>> pairs;
    std::optional<int> resamples;
    uint64_t seed = analysis::kDefaultResamplingSeed;
    bool attempted = false;
    /// Once made; its run is replayed from the workspace of the condition
    /// in hand (every condition's run holds the same series and units).
    std::optional<ResampledRun> resampled;
    double seconds = 0;  ///< the resampling's own time
};

/// The analysed condition's intervals as a run's later stages take them.
struct StageIntervals {
    std::optional<ResampledRun> own;         ///< resampled by the run itself
    const ResampledRun* resampled = nullptr;  ///< what holds them (null: none)
    size_t condition = 0;                     ///< their index in it
};

/// The intervals of the analysed condition (and the request's contrasts
/// from the same run), written beside its maps, into `out`. Resampled
/// here, or, with `shared` (a condition of a contrast run), taken from the
/// contrast's resampling, which the first condition's run makes.

void intervalsStage(RunRecord& record, const RunRequest& request, const std::optional<int>& resamples,
                    ContrastResampling* shared, StageIntervals& out, std::ostream& messages)
{
    if (record.exitStatus != 0 || !record.maps || !record.workspace)
        return;
    std::string problem;
    std::string why;
    std::optional<analysis::ReplayedRun> run = analysis::replayRun(*record.workspace, why);
    if (run && !shared) {
        std::vector<std::string> conditions = {run->conditions[size_t(run->referenceCondition)]};
        const std::vector<std::pair<int, int>> pairs =
            contrastPairs(request.contrasts, request.contrastTexts, record.conditions, conditions);
        const std::string prefix = mapsPrefix(record.maps->all);
        const auto start = std::chrono::steady_clock::now();
        out.own = resampleReplayedRun(std::move(run), why, conditions, pairs, resamples, request.seed, messages);
        if (out.own) {
            resampledOutputs(*out.own, record.grid, {prefix}, prefix, false, messages, problem);
            record.times.intervalStage = true;
            record.times.intervals = secondsSince(start);
            if (out.own->conditionOutputs && !out.own->results.conditions.empty())
                out.resampled = &*out.own;
        }
    } else if (run) {
        const std::string name = run->conditions[size_t(run->referenceCondition)];
        if (!shared->attempted) {
            shared->attempted = true;
            const auto start = std::chrono::steady_clock::now();
            shared->resampled = resampleReplayedRun(std::move(run), why, shared->conditions, shared->pairs,
                                                    shared->resamples, shared->seed, messages);
            shared->seconds = secondsSince(start);
        } else if (shared->resampled) {
            // From here on it points into this run's workspace, which the
            // contrast's outputs use when this is the last condition.
            shared->resampled->run = std::move(*run);
        }
        if (!shared->resampled)
            return;
        ResampledRun* resampled = &*shared->resampled;
        const std::vector<analysis::ConditionIntervals>& all = resampled->results.conditions;
        const auto at = std::find_if(all.begin(), all.end(),
                                     [&](const analysis::ConditionIntervals& c) { return c.name == name; });
        if (resampled->conditionOutputs && at != all.end()) {
            const auto start = std::chrono::steady_clock::now();
            try {
                conditionIntervalOutputs(*resampled, record.grid, size_t(at - all.begin()),
                                         mapsPrefix(record.maps->all), messages);
            } catch (const std::exception& e) {
                problem = e.what();
                messages << "velmora: " << problem << "\n";
            }
            // The contrast's resampling is timed on the contrast's line.
            record.times.intervalStage = true;
            record.times.intervals = secondsSince(start);
            out.resampled = resampled;
            out.condition = size_t(at - all.begin());
        }
    } else {
        if (resamples.value_or(0) > 0 || shared)
            messages << "velmora: no intervals: " << why << "\n";
        if (shared)
            shared->resampled.reset();  // it would point into an earlier condition's workspace
    }
    if (!problem.empty())
        stageFailed(record, problem);
}

/// The folder a request's pages are written into.
std::string pagesFolder(const RunRequest& request) { return request.outDir.empty() ? "." : request.outDir; }

/// report.html of a run the plug-in executed with every output written,
/// with its condition's intervals (also as the single-trial plots' bands
/// with `averageBands`).
void reportStage(RunRecord& record, const RunRequest& request, const nlohmann::json& inputs,
                 const report::RunIntervals& intervals, bool averageBands, std::ostream& messages)
{
    if (!request.report || !record.executed || !record.workspace || !record.writeErrors.empty())
        return;
    const auto stage = std::chrono::steady_clock::now();
    report::ReportInput page = record.reportInput(request.outDir);
    page.settings = reportSettings(inputs, record);
    page.viewerLink = !request.viewer ? "" : request.viewerLink.empty() ? viewer::kViewerFileName : request.viewerLink;
    page.affine = record.grid.affine();
    page.intervals = intervals;
    page.averageTrialBands = averageBands;
    try {
        page.unitEstimates = &record.unitEstimates();
    } catch (const std::exception&) {
        // The report says why it has no table.
    }
    if (report::writeRunReport(page, messages))
        record.reportFile = pagesFolder(request) + "/report.html";
    else
        stageFailed(record, "the report could not be written");
    record.times.reportStage = true;
    record.times.report = secondsSince(stage);
}

/// viewer.html of a run whose maps were saved.
void viewerStage(RunRecord& record, const RunRequest& request, std::ostream& messages)
{
    if (!request.viewer || !record.executed || !record.workspace || !record.maps || !record.writeErrors.empty())
        return;
    const auto stage = std::chrono::steady_clock::now();
    viewer::ViewerRun page;
    page.workspace = record.workspace.get();
    page.results = record.voxels ? &*record.voxels : nullptr;
    page.regions = &record.regions;
    if (record.accessMode == 1) {
        try {
            page.unitEstimates = &record.unitEstimates();
        } catch (const std::exception&) {
            // A run without the table: the page shows no region rows.
        }
        page.regionFiles = &record.regionFiles();
    }
    page.grid = record.grid;
    page.answers = record.answers;
    page.mapsPrefix = mapsPrefix(record.maps->all);
    page.outDir = request.outDir;
    page.threads = configuredThreadCount();
    if (viewer::writeViewer(page, messages))
        record.viewerFile = pagesFolder(request) + "/" + viewer::kViewerFileName;
    else
        stageFailed(record, "the viewer could not be written");
    record.times.viewerStage = true;
    record.times.viewer = secondsSince(stage);
}

/// One run of the plug-in for the request, the analysed condition's
/// intervals written beside its maps; with `shared` (a condition of a
/// contrast run) they come from the contrast's resampling.
RunRecord runPlugin(const RunRequest& request, const RunChannels& channels, ContrastResampling* shared)
{
    std::ostream null(nullptr);
    std::ostream& messages = channels.messages ? *channels.messages : null;
    try {
        StudyInputs inputs = request.inputs;
        inputs.trMs = request.tr;
        inputs.glmFirBins = request.glmFir;
        const AnswerSet answers = requestAnswers(request);
        const std::optional<analysis::Threshold> threshold = analysis::thresholdOption(request.threshold);
        const std::optional<int> resamples = parseIntervals(request.intervals);
        const bool averageBands = averageTrialBands(request.reportBand, resamples);
        if (request.viewer && !viewer::niivueBuiltIn())
            throw InputError("--viewer", viewer::kNoNiivueReason);
        requireUtf8Paths(request, answers);

        StageTimes times;
        auto stage = std::chrono::steady_clock::now();
        Study study = loadStudy(inputs);
        {
            std::vector<std::string> named;
            // Bad contrasts stop before the run.
            if (!contrastPairs(request.contrasts, request.contrastTexts, study.conditions, named).empty() &&
                resamples && *resamples == 0)
                throw InputError("--intervals", "none cannot go with --contrast, whose intervals and test resample "
                                                "the trials");
        }
        const std::vector<std::string> warnings = checkBeforeRun(study, answers, request.glmFir, channels.interactive);
        times.reading = secondsSince(stage);

        // The plug-in reads its thread count from the environment: the
        // count asked for, else the CPUs the process may use, as many as
        // can start.
        const host::ThreadPlan threads = host::planThreads(request.threads);
        const ThreadsVariable threadsVariable(threads.choice.threads);

        StreamPrompter prompter(std::cin, std::cerr);
        const SessionOptions session = sessionOptions(request, channels, study, inputs, warnings, &prompter, messages);
        stage = std::chrono::steady_clock::now();
        RunRecord record = runSession(study, answers, session);
        times.maps = record.times.maps;
        times.preparation = record.times.preparation;
        times.estimation = secondsSince(stage) - times.maps - times.preparation;
        record.times = times;
        tellSession(record, threads, channels, messages);
        // The intervals come before the voxel statistics, whose table holds
        // them as columns.
        StageIntervals intervals;
        intervalsStage(record, request, resamples, shared, intervals, messages);
        const analysis::ConditionIntervals* own =
            intervals.resampled ? &intervals.resampled->results.conditions[intervals.condition] : nullptr;
        statisticsStage(record, request, threshold, own, messages);
        reportStage(record, request, session.inputs,
                    own ? runIntervals(*own, *intervals.resampled) : report::RunIntervals{}, averageBands, messages);
        viewerStage(record, request, messages);
        if (record.executed)
            messages << "velmora: " << stageTimesLine(record.times) << "\n";
        return record;
    } catch (const InputError& e) {
        messages << "velmora: " << e.what() << "\n";
        RunRecord refused;
        refused.exitStatus = kExitBadInput;
        refused.problem = e.what();
        return refused;
    }
}

/// runPlugin, its log kept in memory (and shown on channels.log as it
/// comes) and written into the log file once the run has ended. A log
/// that cannot be written fails a run that was otherwise done, with its
/// one line; a run that failed already keeps its own one line.
RunRecord runOne(const RunRequest& request, const RunChannels& channels, ContrastResampling* shared = nullptr)
{
    std::ostringstream log;
    host::TeeStream shown(log, channels.log);
    RunChannels kept = channels;
    kept.log = &shown;
    if (kept.logName.empty())
        kept.logName = (request.outDir.empty() ? std::string(".") : request.outDir) + "/" + kLogFileName;
    RunRecord record = runPlugin(request, kept, shared);
    shown.flush();
    if (log.str().empty())
        return record;
    std::ostream null(nullptr);
    std::ostream& messages = channels.messages ? *channels.messages : null;
    std::string error;
    if (host::writeFileAtomically(kept.logName, log.str(), &error)) {
        messages << "velmora: log saved: " << kept.logName << "\n";
    } else if (record.exitStatus == 0) {
        messages << "velmora: " << error << "\n";
        record.exitStatus = 1;
        record.problem = error;
    }
    return record;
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
RunRecord runContrasts(const RunRequest& request, const RunChannels& channels)
{
    RunRecord outcome;
    std::ostream null(nullptr);
    std::ostream& messages = channels.messages ? *channels.messages : null;
    ContrastResampling shared;
    shared.seed = request.seed;
    const std::vector<std::string>& conditions = shared.conditions;
    try {
        std::vector<AnswerKey> given;
        for (const auto& [key, text] : request.answerFlags)
            given.push_back(key);
        shared.resamples = contrastResamples(given, request.glmFir, request.intervals);
        std::vector<RunEvents> events;
        for (const std::string& path : request.inputs.events)
            events.push_back(readEvents(path));
        const ContrastPlan plan = planContrasts(request.contrasts, request.contrastTexts, conditionNames(events));
        shared.conditions = plan.conditions;
        shared.pairs = plan.pairs;
    } catch (const InputError& e) {
        messages << "velmora: " << e.what() << "\n";
        outcome.exitStatus = kExitBadInput;
        outcome.problem = e.what();
        return outcome;
    }

    for (const std::string& name : conditions) {
        RunRequest one = request;
        one.contrasts.clear();
        one.contrastTexts.clear();
        one.answerFlags.emplace_back(AnswerKey::Condition, name);
        one.outDir = conditionFolder(request.outDir, name);
        messages << "velmora: trial_type '" << name << "': its run in " << one.outDir << "\n";
        outcome.workspace.reset();  // the previous condition's: the next run holds the same series
        outcome = runOne(one, channels, &shared);
        if (outcome.exitStatus != 0)
            return outcome;
        if (!outcome.maps) {
            outcome.problem = "the maps of trial_type '" + name + "' were not saved";
            messages << "velmora: " << outcome.problem << "\n";
            outcome.exitStatus = 1;
            return outcome;
        }
    }
    std::string problem;
    const auto start = std::chrono::steady_clock::now();
    // Each condition's run wrote its own intervals (as `--condition C`
    // does) from the one resampling, which gives the contrasts too.
    const ResampledRun* resampled = shared.resampled ? &*shared.resampled : nullptr;
    const std::string outDir = request.outDir.empty() ? std::string(".") : request.outDir;
    if (resampled) {
        const std::vector<std::string> tables = resampledOutputs(
            *resampled, outcome.grid, {}, mapsPrefix(outDir + "/" + kDefaultMapsName), true, messages, problem);
        if (request.report && problem.empty())
            writeContrastPage(outDir, *resampled, tables, conditions, messages, problem);
    }
    char line[64];
    std::snprintf(line, sizeof(line), "time: intervals %.2f s",
                  resampled ? shared.seconds + secondsSince(start) : 0.0);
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
    return resampleReplayedRun(std::move(run), why, conditions, contrasts, intervals, seed, messages);
}

std::optional<ResampledRun> resampleReplayedRun(std::optional<analysis::ReplayedRun> run, const std::string& why,
                                                const std::vector<std::string>& conditions,
                                                const std::vector<std::pair<int, int>>& contrasts,
                                                const std::optional<int>& intervals, uint64_t seed,
                                                std::ostream& messages)
{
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

RunRecord runRequest(const RunRequest& request, const RunChannels& channels)
{
    if ((!request.contrasts.empty() || !request.contrastTexts.empty()) && !request.contrastsBesideMaps)
        return runContrasts(request, channels);
    return runOne(request, channels);
}

}  // namespace velmora::cli
