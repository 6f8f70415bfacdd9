// One run of the plug-in.
#include "host/session/run_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

#include "common/region_file_name.h"
#include "common/thread_count.h"
#include "host/analysis/deconvolution_glm.h"
#include "host/common/display_text.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/output_file.h"
#include "host/common/temporary_file.h"
#include "host/session/busy_spinner.h"
#include "host/standin/plugin_loader.h"

namespace velmora::cli {

const char* const kDefaultMapsName = "latency.nii.gz";

namespace {

/// The plug-in's working folder: created in the output folder, so that its
/// files are moved into place by renaming.
class WorkingFolder {
public:
    WorkingFolder(const std::string& outDir, const std::string& shownOutDir)
        : outDir_(outDir), path_(outDir + "/.velmora-work-" + std::to_string(long(getpid())))
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);  // a leftover of a killed process with our pid
        if (mkdir(path_.c_str(), 0777) != 0)
            throw InputError(shownOutDir,
                             std::string("cannot create a working folder in it (") + std::strerror(errno) + ")");
        host::registerWorkingFolder(path_);
    }
    ~WorkingFolder() { discard(); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
    const std::string& path() const { return path_; }

    /// Moves every file the plug-in wrote to the output folder, except the
    /// ones in `incomplete` (removed); one line per file that could not be
    /// moved or was incomplete goes to `errors`.
    void publish(const std::set<std::string>& incomplete, std::vector<std::string>& errors)
    {
        std::error_code ec;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string from = path_ + "/" + name;
            const std::string to = outDir_ + "/" + name;
            if (incomplete.count(name) != 0) {
                std::remove(from.c_str());
                errors.push_back(host::displayPath(to) +
                                 ": the plug-in could not write the file completely (no space or a file-size "
                                 "limit?); it was removed");
            } else if (std::rename(from.c_str(), to.c_str()) != 0) {
                errors.push_back(host::WriteError(to, errno).what());
                std::remove(from.c_str());
            }
        }
        // A file the plug-in could not even create is not in the folder.
        for (const std::string& name : incomplete)
            if (std::find(names.begin(), names.end(), name) == names.end())
                errors.push_back(host::displayPath(outDir_ + "/" + name) + ": the plug-in could not create the file");
        discard();
    }

private:
    void discard()
    {
        if (path_.empty())
            return;
        host::unregisterWorkingFolder();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        path_.clear();
    }
    std::string outDir_;
    std::string path_;
};

}  // namespace

std::string logLineForTerminal(const std::string& line)
{
    if (host::isValidUtf8(line))
        return line;
    std::string out;
    for (unsigned char c : line) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string incompleteOutputsLine(const std::vector<std::string>& writeErrors)
{
    if (writeErrors.empty())
        return "";
    std::string line = writeErrors.front();
    if (writeErrors.size() > 1)
        line += "; " + std::to_string(writeErrors.size() - 1) + " more output" + (writeErrors.size() > 2 ? "s" : "") +
                " could not be written";
    return line + " (exit status 1: the outputs are incomplete)";
}

DialogContext dialogContext(const Study& study, int glmFirBins, bool canPrompt)
{
    DialogContext c;
    c.conditions = study.conditions;
    c.trMs = study.trMs;
    c.betaCount = glmFirBins;
    c.haveRois = study.haveRois;
    c.haveMask = !study.mask.empty();
    c.canPrompt = canPrompt;
    return c;
}

std::vector<std::string> checkBeforeRun(const Study& study, const AnswerSet& answers, int glmFirBins, bool canPrompt)
{
    if (glmFirBins > 0)
        checkDeconvolutionDesign(study, glmFirBins);
    std::vector<std::string> warnings = study.warnings;
    for (const std::string& w : validateAnswers(answers, dialogContext(study, glmFirBins, canPrompt)))
        warnings.push_back(w);
    return warnings;
}

std::vector<std::string> repetitionTimeNotes(const Study& study)
{
    std::vector<std::string> notes;
    for (const StudyRun& run : study.runs)
        notes.push_back(run.boldPath + ": TR " + std::to_string(run.tr.ms) + " ms (from " +
                        (run.tr.source == "header" ? "the NIfTI header" : run.tr.source) + ")");
    return notes;
}

SessionResult runSession(Study& study, const AnswerSet& answers, const SessionOptions& options)
{
    SessionResult result;
    std::ostream* report = options.report;
    const std::string pluginPath = options.pluginPath.empty() ? host::defaultPluginPath() : options.pluginPath;
    {
        std::string error;
        if (!host::PluginLibrary::open(pluginPath, error))
            throw InputError(pluginPath, "cannot load the plug-in (" + error + ")");
    }
    const std::string baseDir = currentDirectory();
    const std::string outDir = absolutePath(options.outDir.empty() ? "." : options.outDir, baseDir);
    struct stat info {};
    if (stat(outDir.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        throw InputError(options.outDir, "exists and is not a folder");

    // Every output, before anything is written: the maps path when it is
    // known now (a flag, the answers file, or the default when nobody is
    // asked), else when the dialog gives it.
    OutputPlan plan;
    plan.outDir = outDir;
    plan.vtcCount = int(study.runs.size());
    const AnswerValue* mode = answers.find(AnswerKey::Mode);
    plan.regionFiles = study.haveRois && (mode == nullptr || mode->number == 1);
    for (const StudyRoi& roi : study.rois)
        plan.regions.push_back({roi.label, roi.name});
    plan.regionsSource = options.regionsSource;
    plan.report = options.reportPlanned;
    const std::string defaultMapsPath = outDir + "/" + kDefaultMapsName;
    if (const AnswerValue* maps = answers.find(AnswerKey::MapsOut))
        plan.mapsPath = maps->text.empty() ? "" : absolutePath(maps->text, baseDir);
    else if (options.prompter == nullptr) {
        plan.mapsPath = defaultMapsPath;
        plan.mapsFlag = "--out";
    }
    checkOutputPlan(plan, options.inputFiles);

    // The series' preparation, checked with the other inputs; the
    // plug-in, the GLM and the host's statistics all read the prepared
    // series.
    const PreparationSettings preparationSettings =
        resolvePreparation(options.preparation, answers.preparation(), answers.preparationSource());
    const SeriesPreparation preparation = planPreparation(
        study, preparationSettings, options.preparation.confounds,
        options.readText ? options.readText : [](const std::string& path) { return readTextFile(path); });
    result.preparation = preparation.json();
    result.preparationLine = preparation.summaryLine();
    if (preparation.active()) {
        const auto preparing = std::chrono::steady_clock::now();
        prepareSeries(study, preparation, configuredThreadCount());
        result.preparationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - preparing).count();
    }

    result.workspace = std::make_unique<host::Workspace>();
    host::Workspace& ws = *result.workspace;
    // The GLM is fitted on the time courses before they move into the
    // workspace; its design holds the preparation's regressors too.
    if (options.glmFirBins > 0)
        ws.glm = fitDeconvolutionGlm(study, options.glmFirBins, 0, &preparation);
    fillWorkspace(study, ws);

    const bool created = !isDirectory(outDir);
    if (!makeDirectories(outDir))
        throw InputError(options.outDir, "cannot create the folder");
    if (created)
        host::registerCreatedFolder(outDir);
    std::optional<WorkingFolder> work;
    try {
        work.emplace(outDir, options.outDir);
    } catch (...) {
        if (created)
            rmdir(outDir.c_str());
        throw;
    }

    AnswererSetup setup;
    setup.answers = &answers;
    setup.conditions = study.conditions;
    for (const host::Vtc& v : ws.vtcs)
        setup.vtcPaths.push_back(v.path);
    setup.maskPath = study.maskHostPath;
    setup.defaultMapsPath = defaultMapsPath;
    setup.baseDir = baseDir;
    setup.prompter = options.prompter;
    setup.echo = report;
    BusySpinner spinner(options.spinner);
    host::Workspace* busyOf = &ws;
    setup.onAsk = [&spinner, busyOf](bool asking) {
        if (asking)
            spinner.stop();
        else if (busyOf->busy)
            spinner.start();
    };
    setup.aroundEcho = [&spinner](const std::function<void()>& write) { spinner.around(write); };
    CliAnswerer answerer(setup);
    ws.answerer = &answerer;

    std::ostream* log = options.log;
    std::set<std::string> incomplete;  // files the plug-in could not write
    const std::string notWritten = kFileNotWrittenLine;
    ws.onLog = [&](const std::string& line) {
        if (line.compare(0, notWritten.size(), notWritten) == 0)
            incomplete.insert(line.substr(notWritten.size()));
        if (log)
            spinner.around([&] { *log << logLineForTerminal(line) + "\n" << std::flush; });
    };
    ws.onMessage = [&](const std::string& text) {
        if (report)
            spinner.around([&] { *report << "velmora: message: " + logLineForTerminal(text) + "\n" << std::flush; });
    };
    ws.onBusy = [&](bool on) {
        if (on)
            spinner.start();
        else
            spinner.stop();
    };
    const NiftiGrid grid = study.grid;
    std::string mapsPath;                 // the maps path chosen, saved or not
    std::vector<std::string> saveErrors;  // bad input found when the maps path was chosen
    ws.onSaveMaps = [&](const std::string& path, const host::Workspace& w) {
        mapsPath = path;
        if (path != plan.mapsPath) {
            OutputPlan chosen = plan;
            chosen.mapsPath = path;
            try {
                checkOutputPlan(chosen, options.inputFiles);
            } catch (const InputError& e) {
                saveErrors.push_back(e.what());
                mapsPath.clear();
                return false;
            }
        }
        try {
            nlohmann::json settings = {
                {"answers", answerer.answersJson()}, {"inputs", options.inputs}, {kPreparationKey, result.preparation}};
            const auto start = std::chrono::steady_clock::now();
            result.maps = saveMaps(path, w.maps, grid, settings, options.datasetDescription,
                                   host::analysedVoxels(w, host::answeredAccessMode(w), int(grid.nx), int(grid.ny),
                                                        int(grid.nz)));
            result.mapsSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (report)
                spinner.around([&] {
                    *report << "velmora: maps saved: " << result.maps->all << "\n";
                    if (result.maps->datasetDescriptionKept)
                        *report << "velmora: warning: " << result.maps->datasetDescription
                                << " describes another dataset and was left unchanged; save the maps in a "
                                   "folder of their own (--maps-out)\n";
                });
            return true;
        } catch (const std::exception& e) {
            result.writeErrors.push_back(e.what());
            return false;
        }
    };

    if (chdir(work->path().c_str()) != 0)
        throw InputError(options.outDir, "cannot enter the folder");
    if (report) {
        for (const std::string& note : options.notes)
            *report << "velmora: " << note << "\n";
        *report << "velmora: " << result.preparationLine << "\n";
    }
    host::setCurrentWorkspace(&ws);
    const host::RunOutcome outcome = host::runPlugin(pluginPath);
    host::setCurrentWorkspace(nullptr);
    spinner.stop();
    if (chdir(baseDir.c_str()) != 0 && report)
        *report << "velmora: cannot return to " << baseDir << "\n";
    ws.answerer = nullptr;
    ws.onLog = nullptr;
    ws.onMessage = nullptr;
    ws.onBusy = nullptr;
    ws.onSaveMaps = nullptr;

    result.executed = outcome.executed;
    result.result = outcome.result;
    result.errors = answerer.errors();
    result.errors.insert(result.errors.end(), saveErrors.begin(), saveErrors.end());
    result.answers = answerer.answersJson();
    result.answers[kPreparationKey] = preparationSettings.json();
    if (!result.errors.empty()) {
        // Bad input found during the run: nothing of it is kept.
        work.reset();
        if (created)
            rmdir(outDir.c_str());  // only succeeds when nothing was written
        host::registerCreatedFolder("");
        result.exitStatus = kExitBadInput;
        return result;
    }
    std::vector<std::string> pluginWriteErrors;
    work->publish(incomplete, pluginWriteErrors);
    work.reset();
    result.writeErrors.insert(result.writeErrors.begin(), pluginWriteErrors.begin(), pluginWriteErrors.end());
    if (!outcome.loaded) {
        if (report)
            *report << "velmora: " << pluginPath << ": " << outcome.error << "\n";
        host::registerCreatedFolder("");
        result.exitStatus = kExitBadInput;
        return result;
    }
    if (!outcome.initialised && report)
        *report << "velmora: the plug-in refused to start (initPlugin failed)\n";

    // A maps path was answered, so maps were promised: their absence is a
    // failure, never a success.
    if (answerer.mapsPath() && !result.maps && result.writeErrors.empty() && outcome.executed && outcome.result)
        result.writeErrors.push_back(host::displayPath(*answerer.mapsPath()) + ": the maps were not saved");
    result.answersFile = !mapsPath.empty() ? mapsPrefix(mapsPath) + "_answers.json" : outDir + "/answers.json";
    try {
        writeJsonFile(result.answersFile, result.answers);
    } catch (const std::exception& e) {
        result.writeErrors.push_back(e.what());
        result.answersFile.clear();
    }
    host::registerCreatedFolder("");
    result.exitStatus = outcome.executed && outcome.result && result.writeErrors.empty() ? 0 : 1;
    return result;
}

}  // namespace velmora::cli
