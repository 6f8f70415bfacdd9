// velmora bids: a whole BIDS dataset in, BIDS derivatives out, at the
// participant and the group level (the BIDS-Apps convention).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/bids/bids_dataset.h"
#include "host/bids/group_condition.h"
#include "host/bids/group_level.h"
#include "host/bids/output_folder.h"
#include "host/bids/participant.h"
#include "host/bids/participant_jobs.h"
#include "host/bids/slurm_participants.h"
#include "host/bids/slurm_submit.h"
#include "host/commands/bids_options.h"
#include "host/commands/commands.h"
#include "host/commands/interrupts.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/thread_budget.h"
#include "host/inputs/repetition_time.h"
#include "host/outputs/map_writer.h"
#include "host/session/run_command.h"
#include "host/viewer/viewer_assets.h"

namespace velmora::cli {

namespace {

std::vector<std::string> gCommandLine;

const char* const kBidsUsage = "Maps every participant of a BIDS dataset (participant) and summarises\n"
                               "the group from those outputs (group):\n"
                               "  velmora bids BIDS_DIR OUTPUT_DIR participant --rois ATLAS_dseg.nii.gz \\\n"
                               "               --roi-names ATLAS_dseg.tsv [--n-jobs N]\n"
                               "  velmora bids BIDS_DIR OUTPUT_DIR group\n"
                               "Each participant's runs of the task (and session) are mapped together by\n"
                               "the run of `velmora run`, with the same dialog flags. Events always come\n"
                               "from BIDS_DIR; the BOLD from BIDS_DIR, or with --derivatives DIR --space S\n"
                               "the preprocessed series (desc-preproc) in that space and, in access mode 3,\n"
                               "their brain masks (desc-brain; a voxel in every run's mask), else --mask\n"
                               "FILE, else --mask auto (from the mean BOLD). RepetitionTime follows the\n"
                               "inheritance principle (the run's sidecar, or a higher-level *_bold.json).\n"
                               "OUTPUT_DIR becomes a BIDS derivative dataset: sub-L/[ses-S/]func/ holds the\n"
                               "maps (desc-<measure>_map.nii.gz + .json), the answers, the timing table,\n"
                               "the log and the tables; sub-L.html the report; logs/ each participant's\n"
                               "status and messages. The group level writes OUTPUT_DIR/group/ (summary\n"
                               "table, median and count maps; with the participants' --contrast A-B their\n"
                               "test across participants) and OUTPUT_DIR/group.html.\n"
                               "With --scheduler slurm the participants are one SLURM job array (a task\n"
                               "each, logs in OUTPUT_DIR/logs/slurm-<job>_<task>.log) and the group level\n"
                               "a job that waits for it; the job id goes to standard output, and --wait\n"
                               "follows the jobs to the summary and exit status of a local run.\n"
                               "Exit status: 0 all done, 1 some participant failed, 2 bad arguments or an\n"
                               "unusable dataset, 130 / 143 stopped by SIGINT / SIGTERM (the participants'\n"
                               "processes too; temporary files removed).\n";

/// OUTPUT_DIR/dataset_description.json of the derivative dataset.
void writeDescription(const BidsOptions& o, bool replace)
{
    const std::string path = o.outputDir + "/dataset_description.json";
    if (std::filesystem::exists(path) && !replace)
        return;
    std::string line;
    for (const std::string& a : commandLine())
        line += (line.empty() ? "" : " ") + a;
    // The inputs as BIDS URIs, resolved by DatasetLinks to paths relative to
    // OUTPUT_DIR: the description holds no path of this machine and stays
    // right when the folders move together.
    const auto relative = [&o](const std::string& dir) {
        const std::filesystem::path from = std::filesystem::absolute(o.outputDir).lexically_normal();
        return std::filesystem::absolute(dir).lexically_normal().lexically_relative(from).string();
    };
    nlohmann::json sources = nlohmann::json::array({{{"URL", "bids:raw:"}}});
    nlohmann::json links = {{"raw", relative(o.bidsDir)}};
    if (!o.selection.derivatives.empty()) {
        sources.push_back({{"URL", "bids:preproc:"}});
        links["preproc"] = relative(o.selection.derivatives);
    }
    nlohmann::json description = derivativeDescription(line, sources);
    description["DatasetLinks"] = links;
    writeJsonFile(path, description);
}

void requireFile(const std::string& path, const std::string& flag)
{
    if (!path.empty() && !std::filesystem::is_regular_file(path))
        throw InputError(flag, path + ": no such file");
}

/// The level handed to SLURM: the running program with `args`.
bids::SlurmLevel slurmLevel(const BidsOptions& o, std::vector<std::string> args)
{
    const std::string program = bids::selfProgram();
    if (program.empty())
        throw InputError("velmora", "cannot find the running program to start the participants");
    const int cpus = o.request.threads && *o.request.threads > 0 ? *o.request.threads : 1;
    return {program, std::move(args), o.outputDir, o.slurmOptions, o.wait, o.jobsGiven ? o.jobs : 0, cpus};
}

/// Submits the participants as a SLURM job array; with --wait returns when
/// every task has ended (each participant then has its status file).
void submitToSlurm(const BidsOptions& o, const bids::Dataset& dataset,
                   const std::vector<std::vector<bids::Analysis>>& analyses, bids::ParticipantProgress& progress,
                   bids::OutputLock& lock)
{
    std::vector<std::vector<std::string>> runs;
    for (const std::vector<bids::Analysis>& list : analyses)
        for (const bids::Analysis& a : list) {
            runs.emplace_back();
            for (const bids::BoldRun& r : a.runs)
                runs.back().push_back(r.bold);
        }
    bids::submitParticipants(slurmLevel(o, participantArguments(o, dataset.task())), dataset.participants(),
                             bids::participantMemoryMiB(runs), progress, std::cout, std::cerr,
                             [&lock] { lock.share(); });
}

/// With --scheduler slurm the tasks may start in another working folder
/// (--chdir, the cluster's default): every path they are given, and the
/// logs' path sbatch is given, is made absolute.
void makePathsAbsolute(BidsOptions& o)
{
    const auto absolute = [](std::string& path) {
        if (!path.empty())
            path = std::filesystem::absolute(path).lexically_normal().string();
    };
    for (std::string* path : {&o.bidsDir, &o.outputDir, &o.selection.derivatives, &o.request.inputs.rois,
                              &o.request.inputs.roiNames, &o.request.answersFile, &o.request.pluginPath, &o.filterFile,
                              &o.group.background})
        absolute(*path);
    if (o.mask != "auto")
        absolute(o.mask);
}

/// The folders below OUTPUT_DIR that the participants of `dataset` write
/// into, for requireInside.
std::vector<std::string> participantFolders(const std::vector<std::vector<bids::Analysis>>& analyses)
{
    std::vector<std::string> folders = {"logs"};
    for (const std::vector<bids::Analysis>& list : analyses)
        for (const bids::Analysis& a : list)
            folders.push_back(a.outputFolder);
    return folders;
}

/// The options every participant runs with, from the command's, checked
/// before anything is read: a confounds strategy needs the derivatives, the
/// files named exist, and the access mode has its atlas or mask.
bids::ParticipantOptions participantOptions(const BidsOptions& o)
{
    bids::ParticipantOptions p;
    p.outputDir = o.outputDir;
    p.base = o.request;
    p.base.contrastsBesideMaps = true;  // each participant's contrasts from its own run
    p.maskAuto = o.mask == "auto";
    p.base.inputs.mask = p.maskAuto ? "" : o.mask;
    p.accessMode = bids::requestedAccessMode(p.base);
    if (!o.confoundsStrategy.empty()) {
        p.confoundsStrategy = o.confoundsStrategy;
        p.confoundsStrategyGiven = true;
    }
    if (p.confoundsStrategyGiven && p.confoundsStrategy != "none" && o.selection.derivatives.empty())
        throw InputError("--confounds-strategy",
                         "needs --derivatives (the confounds tables come with the preprocessed series)");
    requireFile(p.base.inputs.rois, "--rois");
    requireFile(p.base.inputs.roiNames, "--roi-names");
    requireFile(p.base.inputs.mask, "--mask");
    requireFile(p.base.answersFile, "--answers");
    if (p.accessMode != 3 && p.base.inputs.rois.empty())
        throw InputError("--rois", "access mode " + std::to_string(p.accessMode) +
                                       " needs an atlas: --rois ATLAS_dseg.nii.gz [--roi-names ATLAS_dseg.tsv]");
    if (p.accessMode == 3 && o.selection.derivatives.empty() && o.mask.empty())
        throw InputError("--mask", "access mode 3 needs a mask: --mask FILE, --mask auto, or --derivatives DIR "
                                   "with brain masks");
    return p;
}

/// One trial type by name for every participant, passed on to each
/// participant's process as --condition (the GLM's path deconvolves each
/// participant's first type: a participant whose first type differs is
/// skipped instead). Sets it in `p` and, as the condition's one answer, in
/// the request the processes are given.
bids::GroupCondition chooseParticipantsCondition(BidsOptions& o, const bids::Dataset& dataset,
                                                 bids::ParticipantOptions& p)
{
    const bids::GroupCondition condition = bids::chooseCondition(dataset, p.base);
    p.condition = condition.name;
    p.glmPath = bids::usesGlmPath(p.base);
    if (!p.glmPath) {
        auto& flags = o.request.answerFlags;
        flags.erase(std::remove_if(flags.begin(), flags.end(),
                                   [](const auto& f) { return f.first == AnswerKey::Condition; }),
                    flags.end());
        flags.emplace_back(AnswerKey::Condition, condition.name);
        p.base.answerFlags = flags;
    }
    return condition;
}

/// A count of processes of at least 1, and an OUTPUT_DIR that is no input
/// dataset's folder.
void checkOutputPlan(const BidsOptions& o)
{
    if (o.jobs < 1)
        throw InputError("--n-jobs", "must be at least 1");
    const auto same = [](const std::string& a, const std::string& b) {
        std::error_code ec;
        return std::filesystem::equivalent(a, b, ec);
    };
    if (same(o.outputDir, o.bidsDir) ||
        (!o.selection.derivatives.empty() && same(o.outputDir, o.selection.derivatives)))
        throw InputError(o.outputDir, "OUTPUT_DIR must not be an input dataset's folder");
}

/// Every selected participant's analyses, checked before the first write:
/// the sidecars their runs inherit RepetitionTime from (unless --tr) and,
/// when a confounds strategy is asked for, every run's confounds table.
std::vector<std::vector<bids::Analysis>> participantAnalyses(const BidsOptions& o, const bids::ParticipantOptions& p,
                                                             const bids::Dataset& dataset)
{
    std::vector<std::vector<bids::Analysis>> analyses;
    for (const std::string& label : dataset.participants()) {
        analyses.push_back(dataset.analyses(label));
        if (!o.request.tr)
            for (const bids::Analysis& a : analyses.back())
                for (const bids::BoldRun& run : a.runs)
                    if (!run.trSidecar.empty())
                        jsonTrMs(run.trSidecar);
    }
    if (p.confoundsStrategyGiven && p.confoundsStrategy != "none")
        for (const std::vector<bids::Analysis>& list : analyses)
            for (const bids::Analysis& a : list)
                for (const bids::BoldRun& run : a.runs)
                    if (run.confounds.empty())
                        throw InputError("--confounds-strategy", "run " + run.name +
                                                                     " has no confounds table "
                                                                     "(desc-confounds_timeseries.tsv) in " +
                                                                     o.selection.derivatives);
    return analyses;
}

/// OUTPUT_DIR made ready for the participants' folders: each inside it,
/// the folder created, and not one that describes another dataset.
void prepareOutputFolder(const BidsOptions& o, const std::vector<std::vector<bids::Analysis>>& analyses)
{
    bids::requireInside(o.outputDir, participantFolders(analyses));
    if (!makeDirectories(o.outputDir))
        throw InputError(o.outputDir, "cannot create the folder");
    const std::string description = o.outputDir + "/dataset_description.json";
    if (!ownDatasetDescription(description))
        throw InputError(description, "describes another dataset; give an OUTPUT_DIR of its own");
}

/// Maps the participants: as a SLURM job array, in this process (one
/// participant: the form each process of --n-jobs or of a job array runs),
/// or each in a process of its own. False when the array was submitted
/// without --wait (the job goes on).
bool mapParticipants(BidsOptions& o, const bids::Dataset& dataset,
                     const std::vector<std::vector<bids::Analysis>>& analyses, const bids::ParticipantOptions& p,
                     bids::ParticipantProgress& progress, bids::OutputLock& lock)
{
    const std::vector<std::string>& labels = dataset.participants();
    if (o.scheduler == "slurm") {
        writeDescription(o, true);
        submitToSlurm(o, dataset, analyses, progress, lock);
        return o.wait;
    }
    if (labels.size() == 1) {
        writeDescription(o, o.selection.labels.empty());
        progress.started(labels.front());
        const bids::ParticipantStatus status = bids::runParticipant(dataset, labels.front(), p, std::cerr);
        progress.finished(status);
        return true;
    }
    writeDescription(o, true);
    const std::string program = bids::selfProgram();
    if (program.empty())
        throw InputError("velmora", "cannot find the running program to start the participants");
    lock.passOn();  // the participants' processes write under this lock
    bids::runParticipantProcesses(program, participantArguments(o, dataset.task()), labels, o.jobs, o.outputDir,
                                  progress);
    return true;
}

int runParticipantLevel(BidsOptions& o)
{
    if (o.scheduler == "slurm") {
        bids::checkSubmission(o.slurmOptions);
        makePathsAbsolute(o);
    }
    if (!o.filterFile.empty())
        o.selection.boldFilter = bids::readBoldFilter(o.filterFile);
    const bids::Dataset dataset(o.bidsDir, o.selection);
    bids::ParticipantOptions p = participantOptions(o);
    const bids::GroupCondition condition = chooseParticipantsCondition(o, dataset, p);
    // What can be checked is checked before the first write.
    checkOutputPlan(o);
    const std::vector<std::vector<bids::Analysis>> analyses = participantAnalyses(o, p, dataset);
    prepareOutputFolder(o, analyses);
    bids::OutputLock lock(o.outputDir, bids::OutputLock::Mode::Exclusive);

    const std::vector<std::string>& labels = dataset.participants();
    bids::ParticipantProgress progress(std::cerr, int(labels.size()), isatty(STDERR_FILENO) != 0 && labels.size() > 1);
    progress.setHeader("velmora: condition: trial_type '" + condition.name + "' for every participant (" +
                       condition.origin + ")");
    if (!mapParticipants(o, dataset, analyses, p, progress, lock))
        return 0;  // submitted; the job goes on
    progress.close();
    const bids::ParticipantSummary summary = bids::summarise(o.outputDir, labels);
    bids::reportSummary(o.outputDir, summary, std::cerr);
    return summary.exitStatus();
}

/// Submits the group level as a SLURM job (after the participants' array
/// when it is still queued), given the options the group level reads.
int submitGroupLevel(BidsOptions& o)
{
    bids::checkSubmission(o.slurmOptions);
    makePathsAbsolute(o);
    bids::requireInside(o.outputDir, {"logs", "group"});
    if (!makeDirectories(o.outputDir))
        throw InputError(o.outputDir, "cannot create the folder");
    bids::OutputLock lock(o.outputDir, bids::OutputLock::Mode::Exclusive);
    return bids::submitGroup(slurmLevel(o, groupJobArguments(o)), std::cout, std::cerr, [&lock] { lock.share(); });
}

/// The group level in this process.
int runGroupLevelHere(const BidsOptions& o)
{
    bids::requireInside(o.outputDir, {"logs", "group"});
    std::optional<bids::OutputLock> lock;
    if (isDirectory(o.outputDir))
        lock.emplace(o.outputDir, bids::OutputLock::Mode::Exclusive);
    bids::GroupOptions g = o.group;
    g.outputDir = o.outputDir;
    g.bidsDir = o.bidsDir;
    g.labels = o.selection.labels;
    g.task = o.selection.task;
    g.session = o.selection.session;
    for (const auto& [key, text] : o.request.answerFlags)
        if (key == AnswerKey::Condition)
            g.condition = text;
    g.threshold = o.request.threshold;
    g.viewer = o.request.viewer;
    g.contrasts = o.request.contrastTexts;
    g.seed = o.request.seed;
    g.threads = host::chooseThreads(o.request.threads).threads;
    return bids::runGroupLevel(g, std::cerr);
}

int runBids(BidsOptions& o)
{
    // An interrupt stops the participants' processes, removes every
    // temporary file and exits 130 / 143 with one line.
    installInterruptHandlers(bids::stopParticipantProcesses);
    try {
        if (o.scheduler != "slurm" && (o.wait || !o.slurmOptions.empty()))
            throw InputError(o.wait ? "--wait" : "--slurm-option", "only with --scheduler slurm");
        if (o.request.viewer && !viewer::niivueBuiltIn())
            throw InputError("--viewer", viewer::kNoNiivueReason);
        if (o.level == "participant")
            return runParticipantLevel(o);
        return o.scheduler == "slurm" ? submitGroupLevel(o) : runGroupLevelHere(o);
    } catch (const InputError& e) {
        std::cerr << "velmora: " << e.what() << "\n";
        return kExitBadInput;
    } catch (const bids::SlurmWaitError& e) {
        std::cerr << "velmora: " << e.what() << "\n";
        return 1;  // the job goes on, unwatched
    } catch (const std::exception& e) {
        std::cerr << "velmora: " << e.what() << "\n";
        return kExitBadInput;
    }
}

}  // namespace

void setCommandLine(int argc, char** argv)
{
    gCommandLine.assign(argv, argv + argc);
    if (!gCommandLine.empty())
        gCommandLine.front() = "velmora";
}

const std::vector<std::string>& commandLine() { return gCommandLine; }

Command addBidsCommand(CLI::App& app)
{
    auto options = std::make_shared<BidsOptions>();
    BidsOptions& o = *options;
    CLI::App* cmd = app.add_subcommand("bids", "Map every participant of a BIDS dataset, then summarise the group");
    cmd->footer(kBidsUsage);
    cmd->add_option("bids_dir", o.bidsDir, "the raw BIDS dataset (its root folder)")->required()->type_name("BIDS_DIR");
    cmd->add_option("output_dir", o.outputDir, "the derivative dataset written (created if missing)")
        ->required()
        ->type_name("OUTPUT_DIR");
    cmd->add_option("analysis_level", o.level, "participant or group")
        ->required()
        ->check(CLI::IsMember({"participant", "group"}))
        ->type_name("participant|group");
    addBidsOptions(cmd, o);
    return {cmd, [options, cmd] {
                options->jobsGiven = cmd->count("--n-jobs") > 0;
                return runBids(*options);
            }};
}

}  // namespace velmora::cli
