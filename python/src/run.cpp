// run_study: one run of the plug-in through the stand-in host, in-process,
// with the velmora command's own loaders, answer checks, session and readers.
//
// Runs are serialised by one process-wide lock: the plug-in's binding of
// the host functions, the stand-in host's current workspace and the working
// directory (the plug-in writes its tables into the current folder, so the
// session changes into the output folder while the plug-in runs) exist
// once per process. The GIL is released while a run waits for the lock and
// while it runs.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/measures.h"
#include "common/run_dialogs.h"
#include "host/common/run_settings.h"
#include "common/thread_count.h"
#include "host/analysis/run_replay.h"
#include "host/analysis/voxel_results.h"
#include "host/answers/answers.h"
#include "host/answers/dialogs.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/thread_budget.h"
#include "host/inputs/study_parts.h"
#include "host/outputs/map_writer.h"
#include "host/report/report.h"
#include "host/report/report_parts.h"
#include "host/session/run_command.h"
#include "host/session/run_options.h"
#include "host/session/run_session.h"
#include "host/viewer/viewer.h"
#include "host/voxelmaps/interval_outputs.h"
#include "host/voxelmaps/statistics_maps.h"
#include "python/src/bindings.h"
#include "python/src/memory_inputs.h"

namespace velmora::python {

std::mutex& pluginRunLock()
{
    static std::mutex lock;
    return lock;
}

namespace {

/// What a run gives back, collected while the lock is held.
struct Collected {
    std::optional<std::string> inputError;  ///< bad input: nothing ran
    std::string failure;                    ///< an unexpected error of the run (RuntimeError)
    int exitStatus = 0;
    bool executed = false;
    bool completed = false;
    std::vector<std::string> errors;    ///< bad answers found during the run
    std::vector<std::string> warnings;  ///< about the inputs and answers
    std::vector<std::string> log;       ///< the plug-in's log lines (UTF-8)
    std::vector<std::string> messages;  ///< message boxes
    std::vector<std::string> session;   ///< dialogs, answers and notes, as velmora run shows them
    nlohmann::json answers;
    std::vector<host::Map> maps;
    std::vector<unsigned char> analysed;  ///< one byte per voxel: the units the run analysed
    image::Grid grid;
    /// Voxel modes: the host's statistics images and its recomputed
    /// estimates (equal to the plug-in's bit for bit) of every unit and run.
    std::vector<cli::StatisticsImage> statistics;
    std::optional<analysis::VoxelResults> voxels;
    std::string statisticsNote;  ///< why a voxel run has no statistics
    std::string outDir;  ///< absolute
    std::string mapsFile, answersFile;
    int mode = 1;
    /// Region mode: the host's recomputation of the plug-in's region
    /// table (its estimates, before the table file's 6 digits), with the
    /// region names in unit order.
    std::optional<analysis::VoxelEstimates> regionEstimates;
    std::vector<std::string> unitNames;
    std::optional<report::ReportInput> report;
    /// The resampled trials' images and tables (the intervals of this run's
    /// condition; of a contrast run, the contrasts), names after the prefix.
    cli::ResampledOutputs resampled;
    std::vector<std::string> notes;  ///< the resampling's "velmora: ..." lines
    /// A contrast run: each condition's own run, in the plan's order.
    std::vector<std::pair<std::string, Collected>> conditions;
    /// What the plug-in did (its series and curves, for the viewer) and the
    /// regions in VOI order.
    std::unique_ptr<host::Workspace> workspace;
    std::vector<cli::StudyRoi> regions;
};

std::string workingDirectory()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string(".");
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

struct Request {
    cli::StudyInputs inputs;
    std::optional<int> threads;  ///< estimation threads of the voxel modes; none: the process's setting
    cli::PreparationRequest preparation;  ///< high_pass=, detrend=, confounds=, confound_columns=
    cli::AnswerSet answers;
    nlohmann::json inputsJson;
    std::string outDir;
    std::string pluginPath;
    std::optional<analysis::Threshold> threshold;  ///< threshold=, as --threshold
    std::string intervals;                         ///< intervals=, as --intervals (empty: the mode's default)
    uint64_t seed = 1;                             ///< seed=, as --seed
    std::vector<std::string> contrastTexts;        ///< contrast= "A-B", as --contrast
    std::vector<std::pair<std::string, std::string>> contrasts;  ///< contrast= ("A", "B")
    bool mapsOutGiven = false;  ///< maps_out= given (else the maps are not saved)
    /// Set when the caller abandoned the run: the stages after the
    /// plug-in's run are skipped (nobody reads them).
    const std::atomic<bool>* abandoned = nullptr;
    bool isAbandoned() const { return abandoned && *abandoned; }
};

/// The lines of `text` that start with "velmora: ", without it.
std::vector<std::string> messageLines(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : lines(text))
        out.push_back(line.rfind("velmora: ", 0) == 0 ? line.substr(9) : line);
    return out;
}

/// One run of the plug-in; with `intervals` its condition's intervals as
/// velmora run gives them beside its maps.
void runLocked(Request& request, Collected& c, bool intervals)
{
    cli::Study study = cli::loadStudy(request.inputs);
    c.warnings = cli::checkBeforeRun(study, request.answers, request.inputs.glmFirBins, false);

    c.outDir = cli::absolutePath(request.outDir.empty() ? "." : request.outDir, workingDirectory());
    std::ostringstream shown;
    cli::SessionOptions session;
    session.pluginPath = request.pluginPath;
    session.outDir = c.outDir;
    session.glmFirBins = request.inputs.glmFirBins;
    session.report = &shown;
    session.inputs = request.inputsJson;
    session.inputs["repetition-time-ms"] = study.trMs;
    session.notes = cli::repetitionTimeNotes(study);
    session.preparation = request.preparation;
    session.readText = [&request](const std::string& path) { return cli::readInputText(request.inputs, path); };
    c.grid = study.grid;
    c.regions = study.rois;

    // The plug-in reads its thread count from the environment: set it for
    // this run only (threads=, else VELMORA_THREADS, else the CPUs this
    // process may use; no more than can start).
    const char* before = std::getenv(kThreadsVariable);
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    const host::ThreadPlan threads = host::planThreads(request.threads, "threads=");
    setenv(kThreadsVariable, std::to_string(threads.choice.threads).c_str(), 1);
    cli::RunRecord result = cli::runSession(study, request.answers, session);
    // The statistics of a voxel-mode run, as velmora run computes them (on
    // the run's thread count) and, when the maps were saved, beside them.
    if (result.executed && result.workspace && result.writeErrors.empty() && !request.isAbandoned()) {
        std::string why;
        c.voxels = analysis::analyseVoxelRun(*result.workspace, request.threshold, configuredThreadCount(), false, why);
        if (c.voxels) {
            c.statistics = cli::statisticsImages(study.grid, *c.voxels);
            if (result.maps)
                cli::writeStatistics(cli::mapsPrefix(result.maps->all), study.grid, *c.voxels, false, &c.statistics);
        } else if (why != analysis::kNotVoxelBased) {
            c.statisticsNote = why;
        }
    }
    if (saved)
        setenv(kThreadsVariable, saved->c_str(), 1);
    else
        unsetenv(kThreadsVariable);
    c.session = lines(shown.str());
    c.exitStatus = result.exitStatus;
    c.executed = result.executed;
    c.completed = result.executed && result.result;
    c.errors = result.errors;
    c.answers = result.answers;
    c.answersFile = result.answersFile;
    if (result.maps)
        c.mapsFile = result.maps->all;
    if (!result.workspace)
        return;
    const host::Workspace& ws = *result.workspace;
    for (const std::string& line : ws.log)
        c.log.push_back(cli::logLineForTerminal(line));
    for (const std::string& text : ws.messages)
        c.messages.push_back(cli::logLineForTerminal(text));
    c.maps = ws.maps;
    c.analysed = host::analysedVoxels(ws, host::answeredAccessMode(ws), int(c.grid.nx), int(c.grid.ny), int(c.grid.nz));
    if (!c.executed || request.isAbandoned())
        return;

    if (result.accessMode != cli::kNoAccessMode)
        c.mode = result.accessMode;
    if (c.mode == 1) {
        for (const cli::StudyRoi& roi : result.regions)
            c.unitNames.push_back(roi.name);
        std::string why;
        const std::optional<analysis::ReplayedRun> run = analysis::replayRun(ws, why);
        if (run)
            c.regionEstimates = analysis::estimateVoxels(run->study, run->settings, configuredThreadCount());
    }
    c.report = result.reportInput(c.outDir);
    c.report->settings = cli::reportSettings(session.inputs, result);
    if (intervals && c.completed && result.writeErrors.empty()) {
        std::ostringstream messages;
        std::string why;
        std::optional<analysis::ReplayedRun> run = analysis::replayRun(ws, why);
        const std::optional<int> resamples = cli::parseIntervals(request.intervals);
        if (run) {
            const std::vector<std::string> conditions = {run->conditions[size_t(run->referenceCondition)]};
            const std::optional<cli::ResampledRun> resampled =
                cli::resampleReplayedRun(std::move(run), why, conditions, {}, resamples, request.seed, messages);
            if (resampled) {
                const std::string none = cli::noIntervalsLine(resampled->results.conditions[0]);
                if (!none.empty())
                    messages << "velmora: " << none << "\n";
                c.resampled = cli::conditionOutputs(c.grid, resampled->run, resampled->results, 0,
                                                    configuredThreadCount());
            }
        } else if (resamples.value_or(0) > 0) {
            messages << "velmora: no intervals: " << why << "\n";
        }
        c.notes = messageLines(messages.str());
    }
    c.workspace = std::move(result.workspace);
}

/// A contrast run: the plug-in once per condition, as runLocked with that
/// condition's answer in OUT/condition-<label>, then the contrasts of the
/// last run's trials (the conditions' series are the same). Each
/// condition's result keeps its own run (for its viewer).
void runContrastsLocked(Request& request, Collected& c)
{
    std::vector<cli::AnswerKey> given;
    if (request.answers.find(cli::AnswerKey::Condition))
        given.push_back(cli::AnswerKey::Condition);
    if (request.mapsOutGiven)
        given.push_back(cli::AnswerKey::MapsOut);
    const std::optional<int> resamples =
        cli::contrastResamples(given, request.inputs.glmFirBins, request.intervals);
    const cli::Study study = cli::loadStudy(request.inputs);
    const cli::ContrastPlan plan = cli::planContrasts(request.contrasts, request.contrastTexts, study.conditions);
    c.outDir = cli::absolutePath(request.outDir.empty() ? "." : request.outDir, workingDirectory());
    c.grid = study.grid;
    const host::Workspace* last = nullptr;
    std::ostringstream messages;
    for (const std::string& name : plan.conditions) {
        Request one = request;
        one.contrasts.clear();
        one.contrastTexts.clear();
        one.answers.setFromFlag(cli::AnswerKey::Condition, name, "contrast");
        one.outDir = cli::conditionFolder(c.outDir, name);
        messages << "velmora: trial_type '" << name << "': its run in " << one.outDir << "\n";
        c.conditions.emplace_back(name, Collected());
        Collected& run = c.conditions.back().second;
        runLocked(one, run, false);
        last = run.workspace.get();
        c.exitStatus = run.exitStatus;
        c.executed = run.executed;
        c.completed = run.completed;
        c.mode = run.mode;
        if (!run.completed || !run.errors.empty() || request.isAbandoned())
            break;
    }
    if (c.completed && last && !request.isAbandoned()) {
        const std::optional<cli::ResampledRun> resampled =
            cli::resampleFinishedRun(*last, plan.conditions, plan.pairs, resamples, request.seed, messages);
        if (resampled) {
            for (const analysis::ConditionIntervals& condition : resampled->results.conditions) {
                const std::string none = cli::noIntervalsLine(condition);
                if (!none.empty())
                    messages << "velmora: " << none << "\n";
            }
            if (resampled->conditionOutputs)
                for (size_t i = 0; i < c.conditions.size(); i++)
                    c.conditions[i].second.resampled = cli::conditionOutputs(
                        c.grid, resampled->run, resampled->results, int(i), configuredThreadCount());
            for (size_t k = 0; k < plan.pairs.size(); k++) {
                cli::ResampledOutputs one =
                    cli::contrastOutputs(c.grid, resampled->run, resampled->results, int(k), configuredThreadCount());
                for (cli::StatisticsImage& image : one.images)
                    c.resampled.images.push_back(std::move(image));
                for (cli::ResampledTable& table : one.tables)
                    c.resampled.tables.push_back(std::move(table));
                messages << "velmora: " << cli::contrastLine(*resampled, int(k)) << "\n";
            }
        }
    }
    c.notes = messageLines(messages.str());
}

/// A finished run as the result holds it, for what is made on request:
/// its report (report.html in the run's output folder, returned as text)
/// and its viewer page, both from what the run holds in memory.
class FinishedRun {
public:
    FinishedRun(report::ReportInput input, Collected& c)
        : input_(std::move(input)), workspace_(std::move(c.workspace)), voxels_(std::move(c.voxels)),
          regions_(std::move(c.regions)), grid_(c.grid), answers_(c.answers), outDir_(c.outDir)
    {
        const std::string maps = c.mapsFile.empty() ? c.outDir + "/" + cli::kDefaultMapsName : c.mapsFile;
        mapsPrefix_ = cli::mapsPrefix(maps);
        const nlohmann::json preparation =
            c.answers.contains(cli::kPreparationKey) ? c.answers[cli::kPreparationKey] : nlohmann::json("none");
        for (size_t m = 0; m < c.maps.size(); m++)
            images_.push_back(cli::perMeasureMap(c.maps[m], m, c.analysed, preparation));
        for (std::vector<cli::StatisticsImage>* list : {&c.statistics, &c.resampled.images})
            for (cli::StatisticsImage& image : *list)
                images_.push_back(std::move(image));
    }

    std::string html() const
    {
        bool written = false;
        std::string error, text;
        {
            py::gil_scoped_release unlocked;
            written = report::writeReport(input_, error);
            if (written) {
                std::ifstream in(input_.outDir + "/report.html", std::ios::binary);
                std::ostringstream all;
                all << in.rdbuf();
                text = all.str();
            }
        }
        if (!written)
            throw std::runtime_error("velmora: report not written: " + error);
        return text;
    }

    /// Writes the page velmora run --viewer writes for this run into the
    /// output folder, or to `path`; returns its path.
    std::string viewer(const std::string& path) const
    {
        if (!workspace_)
            throw std::runtime_error("velmora: the run did not execute; there is no viewer");
        viewer::ViewerRun page;
        page.workspace = workspace_.get();
        page.results = voxels_ ? &*voxels_ : nullptr;
        page.regions = &regions_;
        page.regionFiles = input_.regionFiles ? &*input_.regionFiles : nullptr;
        page.grid = grid_;
        page.answers = answers_;
        page.mapsPrefix = mapsPrefix_;
        page.images = &images_;
        page.outDir = outDir_;
        page.pagePath = path.empty() ? outDir_ + "/" + viewer::kViewerFileName
                                     : cli::absolutePath(path, workingDirectory());
        std::ostringstream messages;
        bool written = false;
        {
            py::gil_scoped_release unlocked;
            page.threads = configuredThreadCount();
            written = viewer::writeViewer(page, messages);
        }
        if (!written) {
            std::string line = messages.str();
            while (!line.empty() && line.back() == '\n')
                line.pop_back();
            throw std::runtime_error(line);
        }
        return page.pagePath;
    }

private:
    report::ReportInput input_;
    std::unique_ptr<host::Workspace> workspace_;
    std::optional<analysis::VoxelResults> voxels_;  ///< points into the workspace
    std::vector<cli::StudyRoi> regions_;
    image::Grid grid_;
    nlohmann::json answers_;
    std::string outDir_, mapsPrefix_;
    std::vector<cli::MapImage> images_;  ///< the per-measure maps and the statistics, as saved beside the maps
};

nlohmann::json toJson(const py::handle& value)
{
    // NaN and infinities are no JSON: refused (ValueError), not written.
    const std::string text =
        py::module_::import("json").attr("dumps")(value, py::arg("allow_nan") = false).cast<std::string>();
    return nlohmann::json::parse(text);
}

std::string text(const py::dict& given, const char* key)
{
    return given.contains(key) && !given[key].is_none() ? given[key].cast<std::string>() : std::string();
}

Request request(const py::dict& given)
{
    Request r;
    r.inputs.bold = given["bold"].cast<std::vector<std::string>>();
    r.inputs.events = given["events"].cast<std::vector<std::string>>();
    r.inputs.rois = text(given, "rois");
    r.inputs.roiNames = text(given, "roi_names");
    r.inputs.mask = text(given, "mask");
    r.inputs.anat = text(given, "anat");
    if (given.contains("tr") && !given["tr"].is_none())
        r.inputs.trMs = given["tr"].cast<double>();
    r.inputs.glmFirBins = given.contains("glm_fir") ? given["glm_fir"].cast<int>() : 0;
    if (given.contains("threads") && !given["threads"].is_none()) {
        r.threads = given["threads"].cast<int>();
        if (*r.threads < 1)
            throw py::value_error("threads: give a count of at least 1");
    }
    // name -> (value, argument as the caller wrote it)
    for (const auto& [key, item] : given["answers"].cast<py::dict>()) {
        const std::string name = key.cast<std::string>();
        const py::tuple pair = item.cast<py::tuple>();
        const std::string argument = pair[1].cast<std::string>();
        const std::optional<cli::AnswerKey> answerKey = cli::answerKeyFromName(name);
        if (!answerKey)
            throw py::value_error(argument + ": no dialog takes this answer");
        nlohmann::json value;
        try {
            value = toJson(pair[0]);
        } catch (py::error_already_set&) {
            throw py::value_error(argument + ": expected a finite number, True/False or a text");
        }
        std::string why;
        std::optional<cli::AnswerValue> v = cli::parseAnswerJson(*answerKey, value, why);
        if (!v)
            throw py::value_error(argument + ": " + why);
        v->source = argument;
        r.answers.set(*answerKey, *v);
    }
    for (const auto& [key, field] : {std::pair{"high_pass", &r.preparation.highPass},
                                     std::pair{"detrend", &r.preparation.detrend},
                                     std::pair{"confound_columns", &r.preparation.confoundColumns}})
        if (given.contains(key) && !given[key].is_none())
            *field = given[key].cast<std::string>();
    if (given.contains("confounds"))
        r.preparation.confounds = given["confounds"].cast<std::vector<std::string>>();
    r.inputsJson = toJson(given["inputs"]);
    const std::string threshold = text(given, "threshold");
    if (!threshold.empty()) {
        std::string why;
        r.threshold = analysis::parseThreshold(threshold, why);
        if (!r.threshold)
            throw py::value_error("threshold: '" + threshold + "': " + why);
    }
    if (!r.preparation.confounds.empty())
        r.inputsJson["confounds"] = r.preparation.confounds;
    if (given.contains("intervals") && !given["intervals"].is_none())
        r.intervals = given["intervals"].cast<std::string>();
    try {
        cli::parseIntervals(r.intervals);  // checked before anything runs
    } catch (const cli::InputError& e) {
        throw py::value_error(e.what());
    }
    if (given.contains("seed") && !given["seed"].is_none())
        r.seed = given["seed"].cast<uint64_t>();
    if (given.contains("contrast"))
        for (const py::handle& item : given["contrast"].cast<py::list>()) {
            if (py::isinstance<py::str>(item))
                r.contrastTexts.push_back(item.cast<std::string>());
            else
                r.contrasts.push_back(item.cast<std::pair<std::string, std::string>>());
        }
    r.mapsOutGiven = given.contains("maps_out_given") && given["maps_out_given"].cast<bool>();
    r.outDir = text(given, "out");
    r.pluginPath = text(given, "plugin");
    if (r.pluginPath.empty())
        r.pluginPath = defaultPluginPath();
    return r;
}

/// One image on the grid as a numpy array (x, y, z), x fastest.
py::object gridArray(const std::vector<float>& values, const image::Grid& grid, const std::string& name)
{
    const std::vector<py::ssize_t> shape = {py::ssize_t(grid.nx), py::ssize_t(grid.ny), py::ssize_t(grid.nz)};
    const py::ssize_t f = sizeof(float);
    const std::vector<py::ssize_t> strides = {f, f * shape[0], f * shape[0] * shape[1]};
    py::array_t<float> data(shape, strides);
    if (values.size() != size_t(grid.voxelCount()))
        throw std::runtime_error("velmora: map '" + name + "' does not fit the BOLD grid");
    std::copy(values.begin(), values.end(), data.mutable_data());
    return std::move(data);
}

/// The average-trial estimates of every unit and run (units in order, runs
/// inner): unit (from 1), then the unit's name (region mode) or x, y, z
/// (voxel indices), run (from 1) and the four measures, float32 values as
/// computed (-1: a bad fit).
py::dict unitTable(const analysis::VoxelEstimates& e, const std::vector<int64_t>* voxels,
                   const std::vector<std::string>* names, const image::Grid& grid)
{
    const size_t rows = size_t(e.units) * size_t(e.passes);
    py::array_t<int64_t> unit(rows), x(rows), y(rows), z(rows), run(rows);
    py::list name;
    std::vector<py::array_t<float>> fields;
    for (int f = 0; f < analysis::kFields; f++)
        fields.emplace_back(rows);
    size_t row = 0;
    for (int u = 0; u < e.units; u++) {
        for (int P = 0; P < e.passes; P++, row++) {
            unit.mutable_at(row) = u + 1;
            if (voxels) {
                const int64_t v = (*voxels)[size_t(u)];
                x.mutable_at(row) = v % grid.nx;
                y.mutable_at(row) = (v / grid.nx) % grid.ny;
                z.mutable_at(row) = v / (grid.nx * grid.ny);
            } else {
                name.append(size_t(u) < names->size() ? (*names)[size_t(u)] : std::string());
            }
            run.mutable_at(row) = P + 1;
            for (int f = 0; f < analysis::kFields; f++)
                fields[size_t(f)].mutable_at(row) = e.averageAt(P, f, u);
        }
    }
    py::dict table;
    table["unit"] = unit;
    if (voxels) {
        table["x"] = x;
        table["y"] = y;
        table["z"] = z;
    } else {
        table["name"] = name;
    }
    table["run"] = run;
    for (int f = 0; f < analysis::kFields; f++)
        table[kMeasures[f].key] = fields[size_t(f)];
    return table;
}

/// A table of the resampled trials: column name -> numpy array (int64,
/// float32 as computed with NaN missing, float64 mm) or list of texts, in
/// the file's column order.
py::dict resampledTable(const cli::ResampledTable& t)
{
    using Kind = cli::ResampledColumn::Kind;
    py::dict columns;
    for (const cli::ResampledColumn& c : t.columns) {
        switch (c.kind) {
        case Kind::Whole:
            columns[py::str(c.name)] = py::array_t<int64_t>(py::ssize_t(c.whole.size()), c.whole.data());
            break;
        case Kind::Single:
            columns[py::str(c.name)] = py::array_t<float>(py::ssize_t(c.single.size()), c.single.data());
            break;
        case Kind::Coordinate:
            columns[py::str(c.name)] = py::array_t<double>(py::ssize_t(c.coordinate.size()), c.coordinate.data());
            break;
        case Kind::Text:
            columns[py::str(c.name)] = py::cast(c.text);
            break;
        }
    }
    return columns;
}

py::dict statisticsMap(const cli::StatisticsImage& image, const image::Grid& grid)
{
    py::dict map;
    map["name"] = image.name;
    map["title"] = image.title;
    map["sidecar"] = image.sidecar.dump();
    map["intent"] = py::make_tuple(image.intent.intentCode, image.intent.intentP1, image.intent.intentName);
    map["data"] = gridArray(image.values, grid, image.name);
    return map;
}

/// What the Python layer makes a RunResult of (needs the GIL).
py::dict resultDict(Collected& c)
{
    py::dict out;
    out["exit_status"] = c.exitStatus;
    out["executed"] = c.executed;
    out["completed"] = c.completed;
    out["errors"] = c.errors;
    out["warnings"] = c.warnings;
    out["log"] = c.log;
    out["messages"] = c.messages;
    out["session"] = c.session;
    out["notes"] = c.notes;
    out["answers"] = c.answers.dump();
    out["out_dir"] = c.outDir;
    out["maps_file"] = c.mapsFile;
    out["answers_file"] = c.answersFile;
    out["mode"] = c.mode;
    py::list maps;
    for (size_t m = 0; m < c.maps.size(); m++) {
        py::dict map;
        const std::string label = cli::mapDescLabel(c.maps[m].name, m);
        map["name"] = c.maps[m].name;
        map["label"] = label;
        map["units"] = cli::mapUnits(label);
        map["range"] = py::make_tuple(c.maps[m].rangeMin, c.maps[m].rangeMax);
        map["data"] = gridArray(cli::perMeasureImage(c.maps[m].values, c.analysed), c.grid, c.maps[m].name);
        maps.append(map);
    }
    out["maps"] = maps;
    py::list statistics;
    for (const cli::StatisticsImage& image : c.statistics)
        statistics.append(statisticsMap(image, c.grid));
    for (const cli::StatisticsImage& image : c.resampled.images)
        statistics.append(statisticsMap(image, c.grid));
    out["statistics"] = statistics;
    py::dict tables;
    for (const cli::ResampledTable& table : c.resampled.tables)
        tables[py::str(table.name)] = resampledTable(table);
    out["tables"] = tables;
    out["statistics_note"] = c.statisticsNote;
    out["passing"] = c.voxels && c.voxels->threshold
                         ? py::object(py::int_(std::count(c.voxels->passing.begin(), c.voxels->passing.end(), true)))
                         : py::object(py::none());
    if (c.voxels)
        out["table"] = unitTable(c.voxels->estimates, &c.voxels->run.study.voxels, nullptr, c.grid);
    else if (c.regionEstimates)
        out["table"] = unitTable(*c.regionEstimates, nullptr, &c.unitNames, c.grid);
    else
        out["table"] = py::none();
    const std::array<double, 16> a = c.grid.affine();
    py::array_t<double> affine({4, 4});
    std::copy(a.begin(), a.end(), affine.mutable_data());
    out["affine"] = affine;
    out["sform_code"] = c.grid.sformCode;
    out["qform_code"] = c.grid.qformCode;
    out["report"] = c.report ? py::cast(FinishedRun(std::move(*c.report), c)) : py::none();
    py::list conditions;
    for (auto& [name, run] : c.conditions)
        conditions.append(py::make_tuple(name, resultDict(run)));
    out["conditions"] = conditions;
    return out;
}

/// One call of run_study: everything its run reads and writes, owned
/// here, so that a run abandoned by its caller (Ctrl-C) touches none of the
/// caller's memory. The worker thread holds it until the run ends.
struct Job {
    Request request;
    MemoryInputs memory;
    Collected collected;
    std::string temporaryFolder;  ///< the caller's temporary output folder ("" none): removed if abandoned
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::atomic<bool> abandoned{false};

    Job(Request r, const py::dict& images, const py::dict& texts) : request(std::move(r)), memory(images, texts) {}
};

/// The runs abandoned and not yet finished (waitForAbandonedRuns).
struct Abandoned {
    std::mutex mutex;
    std::condition_variable none;
    int running = 0;
};

Abandoned& abandonedRuns()
{
    static Abandoned* runs = new Abandoned;  // never destroyed: workers may outlive the module's statics
    return *runs;
}

void runJob(const std::shared_ptr<Job>& job)
{
    std::lock_guard<std::mutex> serialised(pluginRunLock());
    Request& r = job->request;
    r.abandoned = &job->abandoned;
    try {
        if (!job->abandoned) {
            if (r.contrasts.empty() && r.contrastTexts.empty())
                runLocked(r, job->collected, true);
            else
                runContrastsLocked(r, job->collected);
        }
    } catch (const cli::InputError& e) {
        job->collected.inputError = e.what();
    } catch (const std::exception& e) {
        job->collected.failure = e.what();
    }
    // Still holding the plug-in's lock: the next run starts after an
    // abandoned one has removed its folder.
    std::lock_guard<std::mutex> hold(job->mutex);
    job->done = true;
    if (job->abandoned) {
        // Nobody reads the results: the run's temporary folder goes with them.
        if (!job->temporaryFolder.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(job->temporaryFolder, ec);
        }
        Abandoned& runs = abandonedRuns();
        std::lock_guard<std::mutex> count(runs.mutex);
        --runs.running;
        runs.none.notify_all();
    }
    job->finished.notify_all();
}

/// How often a waiting caller looks for a signal (Ctrl-C).
constexpr std::chrono::milliseconds kSignalPoll(50);

py::dict runStudy(const py::dict& given)
{
    auto job = std::make_shared<Job>(request(given), given["images"].cast<py::dict>(), given["texts"].cast<py::dict>());
    job->memory.attach(job->request.inputs,
                       !job->request.contrasts.empty() || !job->request.contrastTexts.empty());
    if (given.contains("temporary") && given["temporary"].cast<bool>())
        job->temporaryFolder = job->request.outDir;
    py::dict state = given.contains("state") ? given["state"].cast<py::dict>() : py::dict();

    // The run goes on its own thread; this one waits with the GIL released
    // and looks for signals every kSignalPoll. On one (KeyboardInterrupt),
    // the run is abandoned: it cannot be stopped (the plug-in has no
    // cancel), so it ends on its own, its results dropped and its temporary
    // folder removed, and the runs after it wait for it.
    std::thread worker([job] { runJob(job); });
    for (;;) {
        {
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> hold(job->mutex);
            if (job->finished.wait_for(hold, kSignalPoll, [&] { return job->done; }))
                break;
        }
        if (PyErr_CheckSignals() != 0) {
            {
                std::lock_guard<std::mutex> hold(job->mutex);
                if (!job->done) {
                    Abandoned& runs = abandonedRuns();
                    std::lock_guard<std::mutex> count(runs.mutex);
                    ++runs.running;
                    job->abandoned = true;
                }
            }
            if (job->abandoned) {
                worker.detach();
            } else {
                worker.join();
                if (!job->temporaryFolder.empty()) {
                    std::error_code ec;
                    std::filesystem::remove_all(job->temporaryFolder, ec);
                }
            }
            state["abandoned"] = true;  // the temporary folder is this module's to remove
            throw py::error_already_set();
        }
    }
    worker.join();
    Collected& c = job->collected;
    if (c.inputError)
        throw py::value_error(*c.inputError);
    if (!c.failure.empty())
        throw std::runtime_error(c.failure);
    return resultDict(c);
}

/// Waits (interruptibly) until every abandoned run has ended and removed
/// its folder: at exit, so that no run outlives the interpreter.
void waitForAbandonedRuns()
{
    Abandoned& runs = abandonedRuns();
    for (;;) {
        {
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> hold(runs.mutex);
            if (runs.none.wait_for(hold, kSignalPoll, [&] { return runs.running == 0; }))
                return;
        }
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
}

}  // namespace

void addRunFunction(py::module_& m)
{
    py::class_<FinishedRun>(m, "FinishedRun", "A finished run, for its report and its viewer page.")
        .def("html", &FinishedRun::html, "Writes report.html into the run's output folder and returns it.")
        .def("viewer", &FinishedRun::viewer, py::arg("path"),
             "Writes the run's viewer.html (into the output folder when path is empty); returns its path.");
    m.def("wait_for_abandoned_runs", &waitForAbandonedRuns,
          "Waits until every run abandoned by Ctrl-C has ended and removed its temporary folder.");
    m.def("run_study", &runStudy, py::arg("given"),
          "One run of the plug-in on a study described by the velmora package (use velmora.run).");
    m.def(
        "run_options",
        [] {
            py::list options;
            for (const cli::RunOption& o : cli::runOptions())
                if (o.python.taken)
                    options.append(py::make_tuple(
                        o.pythonKeyword(), o.flag,
                        o.python.defaultValue ? py::object(py::int_(*o.python.defaultValue)) : py::object(py::none()),
                        o.pythonHelp(), !o.python.help.empty()));
            return options;
        },
        "The run options velmora.run takes as keywords, in the command's order: (keyword, the velmora run "
        "flag, default, help, whether the help is the keyword's own rather than the command's).");
    m.def(
        "answer_names",
        [] {
            std::vector<std::string> names;
            for (int k = 0; k < kDialogCount; k++)
                if (dialogTable()[k].name[0] != '\0')
                    names.push_back(dialogTable()[k].name);
            return names;
        },
        "The answers-file names of the dialogs' answers (the velmora run flags without dashes).");
    m.def(
        "answer_help",
        [] {
            py::dict help;
            for (int k = 0; k < kDialogCount; k++)
                if (dialogTable()[k].name[0] != '\0') {
                    const std::optional<cli::AnswerKey> key = cli::answerKeyFromName(dialogTable()[k].name);
                    if (key)
                        help[py::str(dialogTable()[k].name)] = cli::answerFlagHelp(*key).first;
                }
            return help;
        },
        "The help text of each dialog's answer, as velmora run --help gives it.");
}

}  // namespace velmora::python
