// One run of the plug-in.
#include "host/session/run_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <iostream>

#include "host/analysis/deconvolution_glm.h"
#include "host/session/busy_spinner.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/standin/plugin_loader.h"

namespace velmora::cli {

const char* const kDefaultMapsName = "latency.nii.gz";

namespace {

bool validUtf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        if (c < 0x80)
            extra = 0;
        else if ((c & 0xE0) == 0xC0 && c >= 0xC2)
            extra = 1;
        else if ((c & 0xF0) == 0xE0)
            extra = 2;
        else if ((c & 0xF8) == 0xF0 && c <= 0xF4)
            extra = 3;
        else
            return false;
        if (i + extra >= s.size())
            return false;
        for (size_t k = 1; k <= extra; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::string logLineForTerminal(const std::string& line)
{
    if (validUtf8(line))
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

std::vector<std::string> checkBeforeRun(const Study& study, const AnswerSet& answers, int glmFirBins,
                                        bool canPrompt)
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

    result.workspace = std::make_unique<host::Workspace>();
    host::Workspace& ws = *result.workspace;
    // The GLM is fitted on the time courses before they move into the workspace.
    if (options.glmFirBins > 0)
        ws.glm = fitDeconvolutionGlm(study, options.glmFirBins);
    fillWorkspace(study, ws);

    const bool created = !isDirectory(outDir);
    if (!makeDirectories(outDir))
        throw InputError(options.outDir, "cannot create the folder");

    AnswererSetup setup;
    setup.answers = &answers;
    setup.conditions = study.conditions;
    for (const host::Vtc& v : ws.vtcs)
        setup.vtcPaths.push_back(v.path);
    setup.maskPath = study.maskHostPath;
    setup.defaultMapsPath = outDir + "/" + kDefaultMapsName;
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
    ws.onLog = [&](const std::string& line) {
        if (log)
            spinner.around([&] { *log << logLineForTerminal(line) << "\n" << std::flush; });
    };
    ws.onMessage = [&](const std::string& text) {
        if (report)
            spinner.around([&] { *report << "velmora: message: " << logLineForTerminal(text) << "\n" << std::flush; });
    };
    ws.onBusy = [&](bool on) {
        if (on)
            spinner.start();
        else
            spinner.stop();
    };
    const NiftiGrid grid = study.grid;
    ws.onSaveMaps = [&](const std::string& path, const host::Workspace& w) {
        try {
            nlohmann::json settings = {{"answers", answerer.answersJson()}, {"inputs", options.inputs}};
            result.maps = saveMaps(path, w.maps, grid, settings, options.datasetDescription);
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
            if (report)
                spinner.around([&] { *report << "velmora: " << e.what() << "\n"; });
            return false;
        }
    };

    if (chdir(outDir.c_str()) != 0)
        throw InputError(options.outDir, "cannot enter the folder");
    if (report)
        for (const std::string& note : options.notes)
            *report << "velmora: " << note << "\n";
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
    result.answers = answerer.answersJson();
    if (!result.errors.empty()) {
        if (created)
            rmdir(outDir.c_str());  // only succeeds when nothing was written
        result.exitStatus = kExitBadInput;
        return result;
    }
    if (!outcome.loaded) {
        if (report)
            *report << "velmora: " << pluginPath << ": " << outcome.error << "\n";
        result.exitStatus = kExitBadInput;
        return result;
    }
    if (!outcome.initialised && report)
        *report << "velmora: the plug-in refused to start (initPlugin failed)\n";

    result.answersFile = result.maps ? mapsPrefix(result.maps->all) + "_answers.json" : outDir + "/answers.json";
    try {
        writeJsonFile(result.answersFile, result.answers);
    } catch (const std::exception& e) {
        if (report)
            *report << "velmora: " << e.what() << "\n";
        result.answersFile.clear();
    }
    result.exitStatus = outcome.executed && outcome.result ? 0 : 1;
    return result;
}

}  // namespace velmora::cli
