// One participant of the participant level.
#include "host/bids/participant.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <sstream>
#include <streambuf>

#include "host/bids/auto_mask.h"
#include "host/bids/group_condition.h"
#include "host/bids/group_maps.h"
#include "host/bids/output_folder.h"
#include "host/bids/timing_table.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/output_file.h"
#include "host/common/tee_stream.h"
#include "host/nifti/image_formats.h"
#include "host/outputs/map_writer.h"

namespace velmora::bids {

namespace {

/// Writes a byte mask as a float image under a temporary name, renamed.
void writeBrainMask(const std::string& path, const image::Grid& grid, const std::vector<uint8_t>& mask)
{
    if (!image::writeImage(path, grid, 1, std::vector<float>(mask.begin(), mask.end()),
                           {1.0, 0, "velmora bids: brain mask"}))
        throw cli::InputError(path, "cannot write the mask");
}

/// The mask of mode 3 for `analysis`: the derivatives' masks of every run
/// (a voxel in all of them), else --mask FILE, else the automatic mask of
/// every run. Returns the mask file to give the run. Throws InputError.
std::string analysisMask(const Analysis& analysis, const ParticipantOptions& options, const std::string& written,
                         std::ostream& messages)
{
    bool allDerived = true;
    for (const BoldRun& run : analysis.runs)
        allDerived &= !run.mask.empty();
    if (!allDerived && !options.base.inputs.mask.empty())
        return options.base.inputs.mask;
    if (!allDerived && !options.maskAuto)
        throw cli::InputError("--mask", "access mode 3 needs a mask: the derivatives have no brain mask for every run "
                                        "of sub-" +
                                            analysis.subject + "; give --mask FILE or --mask auto");
    std::vector<uint8_t> mask;
    image::Grid grid;
    for (const BoldRun& run : analysis.runs) {
        std::vector<uint8_t> one;
        if (allDerived) {
            const image::Image image = image::readImage(run.mask);
            one.resize(image.values.size());
            for (size_t v = 0; v < one.size(); v++)
                one[v] = image.values[v] != 0.0f ? 1 : 0;
            if (mask.empty())
                grid = image.grid;
        } else {
            const image::Image image = image::readImage(run.bold);
            one = autoMask(image);
            if (mask.empty())
                grid = image.grid;
        }
        if (mask.empty()) {
            mask = one;
        } else {
            if (one.size() != mask.size())
                throw cli::InputError(allDerived ? run.mask : run.bold, "not on the grid of the first run's mask");
            for (size_t v = 0; v < mask.size(); v++)
                mask[v] &= one[v];
        }
    }
    size_t selected = 0;
    for (uint8_t m : mask)
        selected += m;
    messages << "velmora: sub-" << analysis.subject << ": mask " << written << ": " << selected << " voxels ("
             << (allDerived ? "the derivatives' brain masks" : "automatic, from the mean BOLD")
             << (analysis.runs.size() > 1 ? ", in every run" : "") << ")\n";
    writeBrainMask(written, grid, mask);
    return written;
}

/// Writes the mean over the runs of each run's mean BOLD image (in double,
/// rounded to float), on the grid of the map `onGrid`: the group page's
/// background.
void writeMeanBold(const std::string& path, const host::Workspace& ws, const std::string& onGrid)
{
    const image::Grid grid = image::readImageHeader(onGrid).grid;
    const size_t voxels = size_t(grid.voxelCount());
    std::vector<double> sum(voxels, 0.0);
    int runs = 0;
    for (const host::Vtc& vtc : ws.vtcs)
        if (vtc.meanImage.size() == voxels) {
            for (size_t v = 0; v < voxels; v++)
                sum[v] += double(vtc.meanImage[v]);
            runs++;
        }
    if (runs == 0)
        return;
    std::vector<float> mean(voxels);
    for (size_t v = 0; v < voxels; v++)
        mean[v] = float(sum[v] / double(runs));
    if (!image::writeImage(path, grid, 1, mean, {1.0, 0, "velmora bids: mean BOLD"}))
        throw cli::InputError(path, "cannot write the image");
}

/// Why the analysis cannot map the participants' condition ("" when it can).
std::string conditionMissing(const Analysis& analysis, const ParticipantOptions& options)
{
    if (options.condition.empty())
        return "";
    const std::vector<std::string> types = analysisTrialTypes(analysis);
    std::string list;
    for (const std::string& t : types)
        list += (list.empty() ? "'" : ", '") + t + "'";
    if (std::find(types.begin(), types.end(), options.condition) == types.end())
        return "no trial_type '" + options.condition + "' in its events (its trial types: " + list + ")";
    if (options.glmPath && types.front() != options.condition)
        return "the GLM deconvolves its first trial type, '" + types.front() + "', not '" + options.condition + "'";
    return "";
}

/// Where one analysis's outputs go.
struct AnalysisPlace {
    std::string who;         ///< "sub-L" or "sub-L ses-S", for messages
    std::string folder;      ///< its output folder
    std::string stem;        ///< folder/outputStem: the start of its files' paths
    std::string page;        ///< its report, beside the subject folders
    std::string viewerPage;  ///< its viewer, beside the report
};

AnalysisPlace analysisPlace(const Analysis& analysis, const ParticipantOptions& options)
{
    AnalysisPlace place;
    place.who = "sub-" + analysis.subject + (analysis.session.empty() ? "" : " ses-" + analysis.session);
    place.folder = options.outputDir + "/" + analysis.outputFolder;
    place.stem = place.folder + "/" + analysis.outputStem;
    place.page = options.outputDir + "/sub-" + analysis.subject +
                 (analysis.session.empty() ? "" : "_ses-" + analysis.session) + ".html";
    place.viewerPage = place.page.substr(0, place.page.size() - 5) + "_viewer.html";
    return place;
}

/// The confounds the run regresses, with a --confounds-strategy: every
/// run's table when each run has one and the series are the derivatives'
/// preprocessed ones; when a run of preprocessed series has none, a
/// message that none are regressed.
void addConfounds(const Analysis& analysis, const ParticipantOptions& options, const std::string& who,
                  cli::RunRequest& request, std::ostream& messages)
{
    if (options.confoundsStrategy == "none")
        return;
    std::vector<std::string> tables;
    std::string missing;
    for (const BoldRun& run : analysis.runs) {
        if (run.confounds.empty() && missing.empty())
            missing = run.name;
        tables.push_back(run.confounds);
    }
    if (missing.empty() && !tables.empty() && !analysis.runs.front().rawBold.empty() &&
        analysis.runs.front().bold != analysis.runs.front().rawBold) {
        request.preparation.confounds = tables;
        request.preparation.confoundColumns = options.confoundsStrategy;
    } else if (analysis.runs.front().bold != analysis.runs.front().rawBold) {
        // (A strategy asked for was checked before the first write.)
        messages << "velmora: " << who << ": run " << missing
                 << " has no confounds table in the derivatives: no confounds regressed (--confounds-strategy "
                    "none says so)\n";
    }
}

/// The run of `analysis`: the participants' options with its series,
/// events and TR sidecars, its mask (mode 3) and confounds, its tables'
/// folder, report, viewer link and map file. Throws InputError.
cli::RunRequest analysisRequest(const Analysis& analysis, const ParticipantOptions& options, const AnalysisPlace& place,
                                std::ostream& messages)
{
    cli::RunRequest request = options.base;
    request.inputs.bold.clear();
    request.inputs.events.clear();
    request.inputs.sidecars.clear();
    for (const BoldRun& run : analysis.runs) {
        request.inputs.bold.push_back(run.bold);
        request.inputs.events.push_back(run.events);
        request.inputs.sidecars.push_back(run.trSidecar);
    }
    if (options.accessMode == 3)
        request.inputs.mask = analysisMask(analysis, options, brainMaskPath(place.stem), messages);
    addConfounds(analysis, options, place.who, request, messages);
    request.outDir = place.stem + "_tables";
    request.report = true;
    // beside the report once both are moved
    request.viewerLink = place.viewerPage.substr(place.viewerPage.rfind('/') + 1);
    request.answerFlags.emplace_back(cli::AnswerKey::MapsOut, place.stem + cli::kAllMapsSuffix + ".nii.gz");
    return request;
}

/// The run's channels: the log written once the run has ended (complete
/// under its final name or not there), shown as well with -v; messages to
/// `messages`; the dialogs (unless -v) to `dialogs` only.
cli::RunChannels analysisChannels(const ParticipantOptions& options, const AnalysisPlace& place, std::ostream& messages,
                                  std::ostream& dialogs)
{
    cli::RunChannels channels;
    channels.log = options.base.verbose ? &std::cout : nullptr;
    channels.logName = place.stem + "_log.txt";
    channels.messages = &messages;
    channels.dialogs = options.base.verbose ? nullptr : &dialogs;
    channels.datasetDescription = false;
    return channels;
}

/// Writes the participant's timing table and its dictionary from the run's
/// record, and the mean BOLD; returns the table's path.
std::string writeTimingAndMeanBold(const cli::RunRecord& outcome, const ParticipantOptions& options,
                                   const std::string& stem)
{
    const std::string table =
        timingTable(*outcome.workspace, options.accessMode, outcome.unitEstimates(), options.condition);
    const std::string tablePath = stem + "_desc-" + unitsDesc(options.accessMode) + "_timing";
    host::writeFileChecked(tablePath + ".tsv", table);
    cli::writeJsonFile(tablePath + ".json", timingDictionary(timingColumns(*outcome.workspace)));
    writeMeanBold(meanBoldPath(stem), *outcome.workspace, outcome.maps->single.front());
    return tablePath + ".tsv";
}

/// Moves the run's report (a warning when it cannot) and, when asked for,
/// its viewer beside the subject folders. Returns "" or why the viewer is
/// missing.
std::string placePages(const cli::RunRecord& outcome, bool viewer, const AnalysisPlace& place, std::ostream& messages)
{
    if (!outcome.reportFile.empty() && std::rename(outcome.reportFile.c_str(), place.page.c_str()) == 0)
        messages << "velmora: " << place.who << ": report: " << place.page << "\n";
    else
        messages << "velmora: warning: " << place.who << ": no report (" << place.page << ")\n";
    if (!viewer)
        return "";
    if (outcome.viewerFile.empty() || std::rename(outcome.viewerFile.c_str(), place.viewerPage.c_str()) != 0)
        return "the viewer could not be written";
    messages << "velmora: " << place.who << ": viewer: " << place.viewerPage << "\n";
    return "";
}

/// Maps one analysis; returns its status entry. Messages go to `messages`,
/// the dialogs (unless -v) to `dialogs` only.
nlohmann::json runAnalysis(const Analysis& analysis, const ParticipantOptions& options, std::ostream& messages,
                           std::ostream& dialogs)
{
    const AnalysisPlace place = analysisPlace(analysis, options);
    // A participant's outputs come from its latest run alone: whatever an
    // earlier run left (another access mode's table and mask, maps of a run
    // that now fails) goes first.
    removeAnalysisOutputs(place.folder, analysis.outputStem, place.page);
    std::remove(place.viewerPage.c_str());
    nlohmann::json entry = {{"session", analysis.session}, {"skipped_runs", nlohmann::json::array()}};
    // A run that fails leaves its log alone: no maps or tables of it stay.
    const auto failed = [&](const std::string& reason) {
        removeAnalysisOutputs(place.folder, analysis.outputStem, place.page, analysis.outputStem + "_log.txt");
        std::remove(place.viewerPage.c_str());
        removeEmptyFolders(options.outputDir, place.folder);
        entry["status"] = "failed";
        entry["reason"] = reason;
        return entry;
    };
    for (const SkippedRun& s : analysis.skipped) {
        messages << "velmora: " << place.who << ": run " << s.name << " left out: " << s.reason << "\n";
        entry["skipped_runs"].push_back({{"run", s.name}, {"reason", s.reason}});
    }
    if (analysis.runs.empty()) {
        entry["status"] = "skipped";
        entry["reason"] = analysis.skipped.empty() ? "no BOLD series of the task" : "no run with events to map";
        return entry;
    }
    entry["condition"] = options.condition;
    try {
        if (const std::string why = conditionMissing(analysis, options); !why.empty()) {
            entry["status"] = "skipped";
            entry["reason"] = why;
            return entry;
        }
        if (!cli::makeDirectories(place.folder))
            throw cli::InputError(place.folder, "cannot create the folder");
        const cli::RunRequest request = analysisRequest(analysis, options, place, messages);
        const cli::RunRecord outcome = cli::runRequest(request, analysisChannels(options, place, messages, dialogs));
        if (outcome.exitStatus != 0 || !outcome.maps || !outcome.workspace)
            return failed(outcome.problem.empty() ? "no maps were saved" : outcome.problem);
        const std::string table = writeTimingAndMeanBold(outcome, options, place.stem);
        if (const std::string why = placePages(outcome, request.viewer, place, messages); !why.empty())
            return failed(why);
        entry["status"] = "done";
        entry["reason"] = "";
        entry["maps"] = outcome.maps->single;
        entry["table"] = table;
        entry["runs"] = nlohmann::json::array();
        for (const BoldRun& run : analysis.runs)
            entry["runs"].push_back(run.bold);
        return entry;
    } catch (const std::exception& e) {
        messages << "velmora: " << e.what() << "\n";
        return failed(e.what());
    }
}

}  // namespace

int requestedAccessMode(const cli::RunRequest& request)
{
    cli::AnswerSet answers;
    for (const auto& [key, text] : request.answerFlags)
        answers.setFromFlag(key, text, std::string("--") + cli::answerKeyName(key));
    if (!request.answersFile.empty())
        answers.loadFile(request.answersFile);
    const cli::AnswerValue* mode = answers.find(cli::AnswerKey::Mode);
    return mode ? int(mode->number) : 1;
}

ParticipantStatus runParticipant(const Dataset& dataset, const std::string& label, const ParticipantOptions& options,
                                 std::ostream& messages)
{
    const auto started = std::chrono::steady_clock::now();
    ParticipantStatus status;
    status.label = label;
    status.condition = options.condition;
    clearStatus(options.outputDir, label);
    cli::makeDirectories(logsFolder(options.outputDir));
    std::ostringstream logText;  // logs/sub-L.log, written at the end
    host::TeeBuffer tee(messages.rdbuf(), logText.rdbuf());
    std::ostream out(&tee);

    const std::vector<Analysis> analyses = dataset.analyses(label);
    int done = 0, failed = 0;
    for (const Analysis& analysis : analyses) {
        const nlohmann::json entry = runAnalysis(analysis, options, out, logText);
        status.analyses.push_back(entry);
        const std::string s = entry["status"];
        const std::string where = analysis.session.empty() ? "" : "ses-" + analysis.session + ": ";
        if (s == "done") {
            done++;
        } else if (s == "failed") {
            failed++;
            if (status.reason.empty() || status.status != "failed")
                status.reason = where + entry["reason"].get<std::string>();
            status.status = "failed";
        } else if (status.status.empty() && status.reason.empty()) {
            status.reason = where + entry["reason"].get<std::string>();
        }
    }
    if (failed == 0) {
        status.status = done > 0 ? "done" : "skipped";
        if (done > 0)
            status.reason.clear();
        else if (status.reason.empty())
            status.reason = "no BOLD series of task " + dataset.task();
    }
    status.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out << std::flush;
    try {
        // A participant without a message (skipped) gets no log: no empty file.
        if (logText.str().empty())
            std::remove(participantLogPath(options.outputDir, label).c_str());
        else
            host::writeFileChecked(participantLogPath(options.outputDir, label), logText.str());
    } catch (const host::WriteError& e) {
        messages << "velmora: " << e.what() << "\n";
        status.status = "failed";
        status.reason = e.what();
    }
    writeStatus(options.outputDir, status);
    return status;
}

}  // namespace velmora::bids
