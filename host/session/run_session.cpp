// One run of the plug-in.
#include "host/session/run_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

#include "common/region_file_name.h"
#include "common/run_log_text.h"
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
const char* const kLogFileName = "velmora.log";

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
    /// Returns the paths of the files moved.
    std::vector<std::string> publish(const std::set<std::string>& incomplete, std::vector<std::string>& errors)
    {
        std::vector<std::string> moved;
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
            } else {
                moved.push_back(to);
            }
        }
        // A file the plug-in could not even create is not in the folder.
        for (const std::string& name : incomplete)
            if (std::find(names.begin(), names.end(), name) == names.end())
                errors.push_back(host::displayPath(outDir_ + "/" + name) + ": the plug-in could not create the file");
        discard();
        return moved;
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

nlohmann::json reportSettings(const nlohmann::json& inputs, const RunRecord& record)
{
    nlohmann::json settings = inputs;
    settings[kPreparationKey] = record.preparationLine;
    return settings;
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

namespace {

/// The plug-in library to run; InputError when it cannot be loaded.
std::string openPlugin(const SessionOptions& options)
{
    const std::string pluginPath = options.pluginPath.empty() ? host::defaultPluginPath() : options.pluginPath;
    std::string error;
    if (!host::PluginLibrary::open(pluginPath, error))
        throw InputError(pluginPath, "cannot load the plug-in (" + error + ")");
    return pluginPath;
}

/// Every output, before anything is written: the maps path when it is
/// known now (a flag, the answers file, or the default when nobody is
/// asked), else when the dialog gives it. InputError for a clash.
OutputPlan planOutputs(const Study& study, const AnswerSet& answers, const SessionOptions& options,
                       const std::string& outDir, const std::string& baseDir)
{
    OutputPlan plan;
    plan.outDir = outDir;
    plan.vtcCount = int(study.runs.size());
    const AnswerValue* mode = answers.find(AnswerKey::Mode);
    plan.regionFiles = study.haveRois && (mode == nullptr || mode->number == 1);
    for (const StudyRoi& roi : study.rois)
        plan.regions.push_back({roi.label, roi.name});
    plan.regionsSource = options.regionsSource;
    plan.report = options.reportPlanned;
    if (const AnswerValue* maps = answers.find(AnswerKey::MapsOut))
        plan.mapsPath = maps->text.empty() ? "" : absolutePath(maps->text, baseDir);
    else if (options.prompter == nullptr) {
        plan.mapsPath = outDir + "/" + kDefaultMapsName;
        plan.mapsFlag = "--out";
    }
    checkOutputPlan(plan, options.inputFiles);
    return plan;
}

/// The index of the analysed condition in `conditions`: the one the
/// condition dialog was answered with, or the first (the GLM's) when the
/// GLM path skipped that dialog; -1 when neither was answered.
int analysedCondition(const nlohmann::json& answers, const std::vector<std::string>& conditions)
{
    const char* const name = answerKeyName(AnswerKey::Condition);
    if (answers.contains(name) && answers[name].is_string()) {
        int index = -1;
        for (size_t i = 0; i < conditions.size(); i++)
            if (conditions[i] == answers[name].get<std::string>())
                index = int(i);
        return index;
    }
    const char* const glm = answerKeyName(AnswerKey::UseGlm);
    if (answers.contains(glm) && answers[glm] == "yes" && !conditions.empty())
        return 0;
    return -1;
}

/// The access mode answered (kNoAccessMode when the dialog was not reached).
int answeredAccessMode(const nlohmann::json& answers)
{
    const auto mode = answers.find(answerKeyName(AnswerKey::Mode));
    return mode != answers.end() && mode->is_number_integer() ? mode->get<int>() : kNoAccessMode;
}

/// One run of the plug-in in its steps: the series prepared, the workspace
/// filled, the output and working folders made, the hooks connected, the
/// plug-in run, its files published and the answers saved.
class PluginSession {
public:
    PluginSession(Study& study, const AnswerSet& answers, const SessionOptions& options)
        : study_(study), answers_(answers), options_(options), report_(options.report), spinner_(options.spinner)
    {
    }

    RunRecord run()
    {
        const std::string pluginPath = openPlugin(options_);
        baseDir_ = currentDirectory();
        outDir_ = absolutePath(options_.outDir.empty() ? "." : options_.outDir, baseDir_);
        struct stat info {};
        if (stat(outDir_.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
            throw InputError(options_.outDir, "exists and is not a folder");
        plan_ = planOutputs(study_, answers_, options_, outDir_, baseDir_);
        prepare();
        fillRecordFromStudy();
        makeFolders();
        CliAnswerer answerer(answererSetup());
        connect(answerer);
        const host::RunOutcome outcome = runPlugin(pluginPath);
        disconnect();
        return finish(outcome, answerer, pluginPath);
    }

private:
    /// The series' preparation, checked with the other inputs; the plug-in,
    /// the GLM and the host's statistics all read the prepared series. The
    /// GLM is fitted on the time courses before they move into the
    /// workspace; its design holds the preparation's regressors too.
    void prepare()
    {
        settings_ = resolvePreparation(options_.preparation, answers_.preparation(), answers_.preparationSource());
        const SeriesPreparation preparation = planPreparation(
            study_, settings_, options_.preparation.confounds,
            options_.readText ? options_.readText : [](const std::string& path) { return readTextFile(path); });
        record_.preparation = preparation.json();
        record_.preparationLine = preparation.summaryLine();
        if (preparation.active()) {
            const auto preparing = std::chrono::steady_clock::now();
            prepareSeries(study_, preparation, configuredThreadCount());
            record_.times.preparation =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - preparing).count();
        }
        record_.workspace = std::make_unique<host::Workspace>();
        if (options_.glmFirBins > 0)
            record_.workspace->glm = fitDeconvolutionGlm(study_, options_.glmFirBins, 0, &preparation);
        fillWorkspace(study_, *record_.workspace);
    }

    void fillRecordFromStudy()
    {
        record_.conditions = study_.conditions;
        record_.outDir = options_.outDir.empty() ? "." : options_.outDir;
        record_.regions = study_.rois;
        record_.grid = study_.grid;
    }

    /// The output folder (created when missing, removed again when the run
    /// leaves it empty) and the plug-in's working folder in it.
    void makeFolders()
    {
        created_ = !isDirectory(outDir_);
        if (!makeDirectories(outDir_))
            throw InputError(options_.outDir, "cannot create the folder");
        if (created_)
            host::registerCreatedFolder(outDir_);
        try {
            work_.emplace(outDir_, options_.outDir);
        } catch (...) {
            if (created_)
                rmdir(outDir_.c_str());
            throw;
        }
    }

    AnswererSetup answererSetup()
    {
        AnswererSetup setup;
        setup.answers = &answers_;
        setup.conditions = study_.conditions;
        for (const host::Vtc& v : record_.workspace->vtcs)
            setup.vtcPaths.push_back(v.path);
        setup.maskPath = study_.maskHostPath;
        setup.defaultMapsPath = outDir_ + "/" + kDefaultMapsName;
        setup.baseDir = baseDir_;
        setup.prompter = options_.prompter;
        setup.echo = options_.dialogs ? options_.dialogs : report_;
        host::Workspace* busyOf = record_.workspace.get();
        setup.onAsk = [this, busyOf](bool asking) {
            if (asking)
                spinner_.stop();
            else if (busyOf->busy)
                spinner_.start();
        };
        setup.aroundEcho = [this](const std::function<void()>& write) { spinner_.around(write); };
        return setup;
    }

    /// The workspace's hooks: the log (noting the files the plug-in could
    /// not write), the messages, the busy spinner and saving the maps.
    void connect(CliAnswerer& answerer)
    {
        host::Workspace& ws = *record_.workspace;
        ws.answerer = &answerer;
        const std::string notWritten = kFileNotWrittenLine;
        ws.onLog = [this, notWritten](const std::string& line) {
            if (line.compare(0, notWritten.size(), notWritten) == 0)
                incomplete_.insert(line.substr(notWritten.size()));
            const std::string passStart = kPassStartLine;
            if (line.compare(0, passStart.size(), passStart) == 0)
                spinner_.setRun(std::atoi(line.c_str() + passStart.size()), int(record_.workspace->vtcs.size()));
            if (options_.log)
                spinner_.around([&] { *options_.log << logLineForTerminal(line) + "\n" << std::flush; });
        };
        ws.onMessage = [this](const std::string& text) {
            if (report_)
                spinner_.around(
                    [&] { *report_ << "velmora: message: " + logLineForTerminal(text) + "\n" << std::flush; });
        };
        ws.onBusy = [this](bool on) {
            if (on)
                spinner_.start();
            else
                spinner_.stop();
        };
        ws.onSaveMaps = [this, &answerer](const std::string& path, const host::Workspace& w) {
            return saveMapsAt(path, w, answerer);
        };
    }

    /// Saves the maps where the dialog said; a path chosen in the dialog is
    /// checked against the other outputs first (a clash is bad input).
    bool saveMapsAt(const std::string& path, const host::Workspace& w, const CliAnswerer& answerer)
    {
        mapsPath_ = path;
        if (path != plan_.mapsPath) {
            OutputPlan chosen = plan_;
            chosen.mapsPath = path;
            try {
                checkOutputPlan(chosen, options_.inputFiles);
            } catch (const InputError& e) {
                saveErrors_.push_back(e.what());
                mapsPath_.clear();
                return false;
            }
        }
        try {
            const image::Grid& grid = study_.grid;
            nlohmann::json settings = {{"answers", answerer.answersJson()},
                                       {"inputs", options_.inputs},
                                       {kPreparationKey, record_.preparation}};
            const auto start = std::chrono::steady_clock::now();
            record_.maps = saveMaps(path, w.maps, grid, settings, options_.datasetDescription,
                                    host::analysedVoxels(w, host::answeredAccessMode(w), int(grid.nx), int(grid.ny),
                                                         int(grid.nz)));
            record_.times.maps = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (report_)
                spinner_.around([&] {
                    *report_ << "velmora: maps saved: " << record_.maps->all << "\n";
                    if (record_.maps->datasetDescriptionKept)
                        *report_ << "velmora: warning: " << record_.maps->datasetDescription
                                 << " describes another dataset and was left unchanged; save the maps in a "
                                    "folder of their own (--maps-out)\n";
                });
            return true;
        } catch (const std::exception& e) {
            record_.writeErrors.push_back(e.what());
            return false;
        }
    }

    /// Runs the plug-in in the working folder, after the notes.
    host::RunOutcome runPlugin(const std::string& pluginPath)
    {
        if (chdir(work_->path().c_str()) != 0)
            throw InputError(options_.outDir, "cannot enter the folder");
        if (report_) {
            for (const std::string& note : options_.notes)
                *report_ << "velmora: " << note << "\n";
            *report_ << "velmora: " << record_.preparationLine << "\n";
        }
        host::setCurrentWorkspace(record_.workspace.get());
        const host::RunOutcome outcome = host::runPlugin(pluginPath);
        host::setCurrentWorkspace(nullptr);
        spinner_.stop();
        if (chdir(baseDir_.c_str()) != 0 && report_)
            *report_ << "velmora: cannot return to " << baseDir_ << "\n";
        return outcome;
    }

    void disconnect()
    {
        host::Workspace& ws = *record_.workspace;
        ws.answerer = nullptr;
        ws.onLog = nullptr;
        ws.onMessage = nullptr;
        ws.onBusy = nullptr;
        ws.onSaveMaps = nullptr;
    }

    /// The run's end: bad input found during the run keeps nothing; else
    /// the plug-in's files are published and the answers used are saved.
    RunRecord finish(const host::RunOutcome& outcome, const CliAnswerer& answerer, const std::string& pluginPath)
    {
        record_.executed = outcome.executed;
        record_.result = outcome.result;
        record_.errors = answerer.errors();
        record_.errors.insert(record_.errors.end(), saveErrors_.begin(), saveErrors_.end());
        record_.answers = answerer.answersJson();
        record_.answers[kPreparationKey] = settings_.json();
        record_.accessMode = answeredAccessMode(record_.answers);
        record_.condition = analysedCondition(record_.answers, record_.conditions);
        const host::Workspace& ws = *record_.workspace;
        record_.singleTrialSummaries = report::singleTrialSummariesFromLog(ws.log, int(ws.vois.vois.size()));
        if (!record_.errors.empty()) {
            work_.reset();
            if (created_)
                rmdir(outDir_.c_str());  // only succeeds when nothing was written
            host::registerCreatedFolder("");
            record_.exitStatus = kExitBadInput;
            return std::move(record_);
        }
        std::vector<std::string> pluginWriteErrors;
        record_.pluginFiles = work_->publish(incomplete_, pluginWriteErrors);
        work_.reset();
        record_.writeErrors.insert(record_.writeErrors.begin(), pluginWriteErrors.begin(), pluginWriteErrors.end());
        if (!outcome.loaded) {
            if (report_)
                *report_ << "velmora: " << pluginPath << ": " << outcome.error << "\n";
            host::registerCreatedFolder("");
            record_.exitStatus = kExitBadInput;
            return std::move(record_);
        }
        if (!outcome.initialised && report_)
            *report_ << "velmora: the plug-in refused to start (initPlugin failed)\n";

        // A maps path was answered, so maps were promised: their absence is a
        // failure, never a success.
        if (answerer.mapsPath() && !record_.maps && record_.writeErrors.empty() && outcome.executed && outcome.result)
            record_.writeErrors.push_back(host::displayPath(*answerer.mapsPath()) + ": the maps were not saved");
        saveAnswers();
        host::registerCreatedFolder("");
        record_.exitStatus = outcome.executed && outcome.result && record_.writeErrors.empty() ? 0 : 1;
        return std::move(record_);
    }

    /// The answers used, beside the maps (or in the output folder).
    void saveAnswers()
    {
        record_.answersFile = !mapsPath_.empty() ? mapsPrefix(mapsPath_) + "_answers.json" : outDir_ + "/answers.json";
        try {
            writeJsonFile(record_.answersFile, record_.answers);
        } catch (const std::exception& e) {
            record_.writeErrors.push_back(e.what());
            record_.answersFile.clear();
        }
    }

    Study& study_;
    const AnswerSet& answers_;
    const SessionOptions& options_;
    std::ostream* report_;
    BusySpinner spinner_;
    std::string baseDir_, outDir_;
    OutputPlan plan_;
    PreparationSettings settings_;
    bool created_ = false;
    std::optional<WorkingFolder> work_;
    std::set<std::string> incomplete_;     // files the plug-in could not write
    std::string mapsPath_;                 // the maps path chosen, saved or not
    std::vector<std::string> saveErrors_;  // bad input found when the maps path was chosen
    RunRecord record_;
};

}  // namespace

RunRecord runSession(Study& study, const AnswerSet& answers, const SessionOptions& options)
{
    return PluginSession(study, answers, options).run();
}

}  // namespace velmora::cli
