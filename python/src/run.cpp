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
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/run_dialogs.h"
#include "common/thread_count.h"
#include "host/analysis/voxel_results.h"
#include "host/answers/answers.h"
#include "host/answers/dialogs.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/thread_budget.h"
#include "host/inputs/study_parts.h"
#include "host/outputs/map_writer.h"
#include "host/report/report_parts.h"
#include "host/report/run_report.h"
#include "host/session/run_command.h"
#include "host/session/run_session.h"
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
    cli::NiftiGrid grid;
    /// Voxel modes: the host's statistics images and its recomputed
    /// estimates (equal to the plug-in's bit for bit) of every unit and run.
    std::vector<cli::StatisticsImage> statistics;
    std::optional<analysis::VoxelResults> voxels;
    std::string statisticsNote;  ///< why a voxel run has no statistics
    std::string outDir;  ///< absolute
    std::string mapsFile, answersFile;
    int mode = 1;
    std::vector<report::RegionTableEntry> table;
    std::vector<std::string> unitNames;  ///< access mode 1: region names in unit order
    std::vector<int64_t> unitVoxels;     ///< access modes 2, 3: voxel index of each unit
    std::optional<report::ReportInput> report;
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

/// The selected voxels of a voxel-based run, in the plug-in's unit order
/// (z outermost, then y, then x: increasing voxel index).
std::vector<int64_t> unitVoxels(const cli::Study& study, int mode)
{
    std::vector<int64_t> voxels;
    if (mode == 2)
        for (const cli::StudyRoi& roi : study.rois)
            voxels.insert(voxels.end(), roi.voxels.begin(), roi.voxels.end());
    if (mode == 3)
        for (size_t v = 0; v < study.mask.size(); v++)
            if (study.mask[v] != 0)
                voxels.push_back(int64_t(v));
    std::sort(voxels.begin(), voxels.end());
    return voxels;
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
};

void runLocked(Request& request, Collected& c)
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

    // The plug-in reads its thread count from the environment: set it for
    // this run only (threads=, else VELMORA_THREADS, else the CPUs this
    // process may use; no more than can start).
    const char* before = std::getenv(kThreadsVariable);
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    const host::ThreadPlan threads = host::planThreads(request.threads, "threads=");
    setenv(kThreadsVariable, std::to_string(threads.choice.threads).c_str(), 1);
    cli::SessionResult result = cli::runSession(study, request.answers, session);
    // The statistics of a voxel-mode run, as velmora run computes them (on
    // the run's thread count) and, when the maps were saved, beside them.
    if (result.executed && result.workspace && result.writeErrors.empty()) {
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
    if (!c.executed)
        return;

    if (c.answers.contains("mode") && c.answers["mode"].is_number_integer())
        c.mode = c.answers["mode"].get<int>();
    std::string tableError;
    if (!report::readRegionTable(c.outDir + "/AvgTrials_Results.txt", c.table, tableError))
        c.table.clear();
    if (c.mode == 1)
        for (const cli::StudyRoi& roi : study.rois)
            c.unitNames.push_back(roi.name);
    else
        c.unitVoxels = unitVoxels(study, c.mode);
    c.report = report::reportInputFromWorkspace(ws, c.answers, c.outDir);
    c.report->settings = session.inputs;
}

/// The report of a finished run, built on request (report.html in the
/// run's output folder, returned as text).
class RunReport {
public:
    explicit RunReport(report::ReportInput input) : input_(std::move(input)) {}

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

private:
    report::ReportInput input_;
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
    r.outDir = text(given, "out");
    r.pluginPath = text(given, "plugin");
    if (r.pluginPath.empty())
        r.pluginPath = defaultPluginPath();
    return r;
}

/// One image on the grid as a numpy array (x, y, z), x fastest.
py::object gridArray(const std::vector<float>& values, const cli::NiftiGrid& grid, const std::string& name)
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

/// The recomputed average-trial estimates of a voxel-mode run, one row per
/// unit and run (units in order, runs inner): unit, x, y, z, run and the
/// four measures, float32 values as they are.
py::dict voxelTable(const analysis::VoxelResults& r, const cli::NiftiGrid& grid)
{
    const analysis::VoxelEstimates& e = r.estimates;
    const size_t rows = size_t(e.units) * size_t(e.passes);
    py::array_t<int64_t> unit(rows), x(rows), y(rows), z(rows), run(rows);
    py::array_t<float> fields[analysis::kFields] = {py::array_t<float>(rows), py::array_t<float>(rows),
                                                     py::array_t<float>(rows), py::array_t<float>(rows)};
    size_t row = 0;
    for (int u = 0; u < e.units; u++) {
        const int64_t v = r.run.study.voxels[size_t(u)];
        for (int P = 0; P < e.passes; P++, row++) {
            unit.mutable_at(row) = u + 1;
            x.mutable_at(row) = v % grid.nx;
            y.mutable_at(row) = (v / grid.nx) % grid.ny;
            z.mutable_at(row) = v / (grid.nx * grid.ny);
            run.mutable_at(row) = P + 1;
            for (int f = 0; f < analysis::kFields; f++)
                fields[f].mutable_at(row) = e.averageAt(P, f, u);
        }
    }
    py::dict table;
    table["unit"] = unit;
    table["x"] = x;
    table["y"] = y;
    table["z"] = z;
    table["run"] = run;
    const char* const names[analysis::kFields] = {"onset", "duration", "time_to_peak", "amplitude"};
    for (int f = 0; f < analysis::kFields; f++)
        table[names[f]] = fields[f];
    return table;
}

py::list tableRecords(const Collected& c)
{
    static const char* const fields[4] = {"onset", "duration", "time_to_peak", "amplitude"};
    py::list records;
    const bool named = c.mode == 1 && c.unitNames.size() == c.table.size();
    const bool placed = c.mode != 1 && c.unitVoxels.size() == c.table.size();
    for (size_t u = 0; u < c.table.size(); u++) {
        const report::RegionTableEntry& e = c.table[u];
        for (size_t run = 0; run < e.fields[0].size(); run++) {
            py::dict r;
            r["unit"] = e.unit;
            if (named)
                r["name"] = c.unitNames[u];
            if (placed) {
                const int64_t v = c.unitVoxels[u];
                r["x"] = v % c.grid.nx;
                r["y"] = (v / c.grid.nx) % c.grid.ny;
                r["z"] = v / (c.grid.nx * c.grid.ny);
            }
            r["run"] = run + 1;
            for (int f = 0; f < 4; f++)
                r[fields[f]] = run < e.fields[size_t(f)].size() ? e.fields[size_t(f)][run] : -1.0;
            records.append(r);
        }
    }
    return records;
}

py::dict runStudy(const py::dict& given)
{
    Request r = request(given);
    MemoryInputs memory(given["images"].cast<py::dict>(), given["texts"].cast<py::dict>());
    memory.attach(r.inputs);
    Collected c;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> serialised(pluginRunLock());
        try {
            runLocked(r, c);
        } catch (const cli::InputError& e) {
            c.inputError = e.what();
        }
    }
    if (c.inputError)
        throw py::value_error(*c.inputError);

    py::dict out;
    out["exit_status"] = c.exitStatus;
    out["executed"] = c.executed;
    out["completed"] = c.completed;
    out["errors"] = c.errors;
    out["warnings"] = c.warnings;
    out["log"] = c.log;
    out["messages"] = c.messages;
    out["session"] = c.session;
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
    for (const cli::StatisticsImage& image : c.statistics) {
        py::dict map;
        map["name"] = image.name;
        map["title"] = image.title;
        map["sidecar"] = image.sidecar.dump();
        map["intent"] = py::make_tuple(image.intent.intentCode, image.intent.intentP1, image.intent.intentName);
        map["data"] = gridArray(image.values, c.grid, image.name);
        statistics.append(map);
    }
    out["statistics"] = statistics;
    out["statistics_note"] = c.statisticsNote;
    out["passing"] = c.voxels && c.voxels->threshold
                         ? py::object(py::int_(std::count(c.voxels->passing.begin(), c.voxels->passing.end(), true)))
                         : py::object(py::none());
    out["voxel_table"] = c.voxels ? py::object(voxelTable(*c.voxels, c.grid)) : py::object(py::none());
    const std::array<double, 16> a = c.grid.affine();
    py::array_t<double> affine({4, 4});
    std::copy(a.begin(), a.end(), affine.mutable_data());
    out["affine"] = affine;
    out["sform_code"] = c.grid.sformCode;
    out["qform_code"] = c.grid.qformCode;
    out["table"] = tableRecords(c);
    out["report"] = c.report ? py::cast(RunReport(std::move(*c.report))) : py::none();
    return out;
}

}  // namespace

void addRunFunction(py::module_& m)
{
    py::class_<RunReport>(m, "RunReport", "The report of a finished run.")
        .def("html", &RunReport::html, "Writes report.html into the run's output folder and returns it.");
    m.def("run_study", &runStudy, py::arg("given"),
          "One run of the plug-in on a study described by the velmora package (use velmora.run).");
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
