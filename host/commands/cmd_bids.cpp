// velmora bids: a whole BIDS dataset in, BIDS derivatives out, at the
// participant and the group level (the BIDS-Apps convention).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/thread_count.h"
#include "host/analysis/series_preparation.h"
#include "host/analysis/trial_resampling.h"
#include "host/bids/bids_dataset.h"
#include "host/bids/group_condition.h"
#include "host/bids/group_level.h"
#include "host/bids/output_folder.h"
#include "host/bids/participant.h"
#include "host/bids/participant_jobs.h"
#include "host/bids/slurm_participants.h"
#include "host/bids/slurm_submit.h"
#include "host/commands/commands.h"
#include "host/commands/interrupts.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/thread_budget.h"
#include "host/inputs/repetition_time.h"
#include "host/outputs/map_writer.h"
#include "host/session/run_command.h"
#include "host/session/run_options.h"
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

struct BidsOptions {
    std::string bidsDir, outputDir, level;
    bids::Selection selection;
    std::string filterFile;  ///< --bids-filter-file
    std::string mask;
    int jobs = 1;
    bool jobsGiven = false;                 ///< --n-jobs on the command line
    std::string scheduler = "local";        ///< local | slurm
    std::vector<std::string> slurmOptions;  ///< --slurm-option values
    bool wait = false;                      ///< --wait
    int minParticipants = 0;                ///< --min-participants (group; 0: the default)
    std::string background;                 ///< --background (group)
    int permutations = 5000;                ///< --permutations (group contrasts)
    std::string correction = "fwer";        ///< --correction (group contrasts, voxel modes)
    std::string confoundsStrategy;          ///< --confounds-strategy ("" not given)
    RunRequest request;
};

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

/// The arguments of one participant's process: the same options, the task
/// as resolved, no labels and no --n-jobs.
std::vector<std::string> participantArguments(const BidsOptions& o, const std::string& task)
{
    std::vector<std::string> a = {"bids", o.bidsDir, o.outputDir, "participant", "--task", task};
    const auto add = [&a](const std::string& flag, const std::string& value) {
        if (!value.empty()) {
            a.push_back(flag);
            a.push_back(value);
        }
    };
    add("--session", o.selection.session);
    for (const std::string& run : o.selection.runs)
        add("--run", run);
    add("--bids-filter-file", o.filterFile);
    add("--derivatives", o.selection.derivatives);
    add("--space", o.selection.space);
    add("--mask", o.mask);
    add("--confounds-strategy", o.confoundsStrategy);
    const std::vector<std::string> options = runOptionArguments(o.request, kBidsCommand);
    a.insert(a.end(), options.begin(), options.end());
    return a;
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
                              &o.request.inputs.roiNames, &o.request.answersFile, &o.request.pluginPath, &o.filterFile})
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

int runParticipantLevel(BidsOptions& o)
{
    if (o.scheduler == "slurm") {
        bids::checkSubmission(o.slurmOptions);
        makePathsAbsolute(o);
    }
    if (!o.filterFile.empty())
        o.selection.boldFilter = bids::readBoldFilter(o.filterFile);
    const bids::Dataset dataset(o.bidsDir, o.selection);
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
    // One trial type by name for every participant, passed on to each
    // participant's process as --condition (the GLM's path deconvolves each
    // participant's first type: a participant whose first type differs is
    // skipped instead).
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

    if (o.jobs < 1)
        throw InputError("--n-jobs", "must be at least 1");
    const auto same = [](const std::string& a, const std::string& b) {
        std::error_code ec;
        return std::filesystem::equivalent(a, b, ec);
    };
    if (same(o.outputDir, o.bidsDir) ||
        (!o.selection.derivatives.empty() && same(o.outputDir, o.selection.derivatives)))
        throw InputError(o.outputDir, "OUTPUT_DIR must not be an input dataset's folder");
    // What can be checked is checked before the first write: every selected
    // participant's runs and the sidecars they inherit RepetitionTime from,
    // and the folders they write into.
    const std::vector<std::string>& labels = dataset.participants();
    std::vector<std::vector<bids::Analysis>> analyses;
    for (const std::string& label : labels) {
        analyses.push_back(dataset.analyses(label));
        if (!o.request.tr)
            for (const bids::Analysis& a : analyses.back())
                for (const bids::BoldRun& run : a.runs)
                    if (!run.trSidecar.empty())
                        jsonTrMs(run.trSidecar);
    }
    // A confounds strategy asked for needs every run's table.
    if (p.confoundsStrategyGiven && p.confoundsStrategy != "none")
        for (const std::vector<bids::Analysis>& list : analyses)
            for (const bids::Analysis& a : list)
                for (const bids::BoldRun& run : a.runs)
                    if (run.confounds.empty())
                        throw InputError("--confounds-strategy", "run " + run.name +
                                                                     " has no confounds table "
                                                                     "(desc-confounds_timeseries.tsv) in " +
                                                                     o.selection.derivatives);
    bids::requireInside(o.outputDir, participantFolders(analyses));
    if (!makeDirectories(o.outputDir))
        throw InputError(o.outputDir, "cannot create the folder");
    const std::string description = o.outputDir + "/dataset_description.json";
    if (!ownDatasetDescription(description))
        throw InputError(description, "describes another dataset; give an OUTPUT_DIR of its own");
    bids::OutputLock lock(o.outputDir, bids::OutputLock::Mode::Exclusive);

    bids::ParticipantProgress progress(std::cerr, int(labels.size()), isatty(STDERR_FILENO) != 0 && labels.size() > 1);
    progress.setHeader("velmora: condition: trial_type '" + condition.name + "' for every participant (" +
                       condition.origin + ")");
    if (o.scheduler == "slurm") {
        writeDescription(o, true);
        submitToSlurm(o, dataset, analyses, progress, lock);
        if (!o.wait)
            return 0;  // submitted; the job goes on
    } else if (labels.size() == 1) {
        // One participant: mapped in this process (the form each process of
        // --n-jobs or of a scheduler's job array runs).
        writeDescription(o, o.selection.labels.empty());
        progress.started(labels.front());
        const bids::ParticipantStatus status = bids::runParticipant(dataset, labels.front(), p, std::cerr);
        progress.finished(status);
    } else {
        writeDescription(o, true);
        const std::string program = bids::selfProgram();
        if (program.empty())
            throw InputError("velmora", "cannot find the running program to start the participants");
        lock.passOn();  // the participants' processes write under this lock
        bids::runParticipantProcesses(program, participantArguments(o, dataset.task()), labels, o.jobs, o.outputDir,
                                      progress);
    }
    progress.close();
    const bids::ParticipantSummary summary = bids::summarise(o.outputDir, labels);
    bids::reportSummary(o.outputDir, summary, std::cerr);
    return summary.exitStatus();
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
        if (o.scheduler == "slurm") {
            bids::checkSubmission(o.slurmOptions);
            makePathsAbsolute(o);
            bids::requireInside(o.outputDir, {"logs", "group"});
            if (!makeDirectories(o.outputDir))
                throw InputError(o.outputDir, "cannot create the folder");
            bids::OutputLock lock(o.outputDir, bids::OutputLock::Mode::Exclusive);
            std::vector<std::string> args = {"bids", o.bidsDir, o.outputDir, "group"};
            for (const std::string& label : o.selection.labels)
                args.insert(args.end(), {"--participant-label", label});
            const auto add = [&args](const std::string& flag, const std::string& value) {
                if (!value.empty())
                    args.insert(args.end(), {flag, value});
            };
            add("--task", o.selection.task);
            add("--session", o.selection.session);
            for (const auto& [key, text] : o.request.answerFlags)
                if (key == AnswerKey::Condition)
                    add("--condition", text);
            add("--threshold", o.request.threshold);
            if (o.minParticipants > 0)
                add("--min-participants", std::to_string(o.minParticipants));
            if (!o.background.empty())
                add("--background", std::filesystem::absolute(o.background).lexically_normal().string());
            if (o.request.viewer)
                args.push_back("--viewer");
            for (const std::string& c : o.request.contrastTexts)
                add("--contrast", c);
            add("--permutations", std::to_string(o.permutations));
            add("--correction", o.correction);
            add("--seed", std::to_string(o.request.seed));
            if (o.request.threads)
                add("--threads", std::to_string(*o.request.threads));
            return bids::submitGroup(slurmLevel(o, args), std::cout, std::cerr, [&lock] { lock.share(); });
        }
        bids::requireInside(o.outputDir, {"logs", "group"});
        std::optional<bids::OutputLock> lock;
        if (isDirectory(o.outputDir))
            lock.emplace(o.outputDir, bids::OutputLock::Mode::Exclusive);
        bids::GroupOptions g;
        g.outputDir = o.outputDir;
        g.bidsDir = o.bidsDir;
        g.labels = o.selection.labels;
        g.task = o.selection.task;
        g.session = o.selection.session;
        for (const auto& [key, text] : o.request.answerFlags)
            if (key == AnswerKey::Condition)
                g.condition = text;
        g.threshold = o.request.threshold;
        g.minParticipants = o.minParticipants;
        g.background = o.background;
        g.viewer = o.request.viewer;
        g.contrasts = o.request.contrastTexts;
        g.permutations = o.permutations;
        g.correction = o.correction;
        g.seed = o.request.seed;
        g.threads = host::chooseThreads(o.request.threads).threads;
        return bids::runGroupLevel(g, std::cerr);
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
    cmd->add_option("--participant-label,--participant_label", o.selection.labels,
                    "participants to map (with or without sub-; default: every sub-* folder)")
        ->type_name("L")
        ->group("Dataset");
    cmd->add_option("--task", o.selection.task, "task (needed when the dataset has more than one)")
        ->type_name("T")
        ->group("Dataset");
    cmd->add_option("--session", o.selection.session, "only this session")->type_name("S")->group("Dataset");
    cmd->add_option("--run", o.selection.runs, "only these runs")->type_name("N")->group("Dataset");
    cmd->add_option("--bids-filter-file", o.filterFile,
                    "JSON file selecting the BOLD series in fMRIPrep's format: {\"bold\": {\"session\": \"01\", "
                    "\"run\": [1, 2], \"acquisition\": null}} (entities by their long names)")
        ->type_name("FILE")
        ->group("Dataset");
    cmd->add_option("--derivatives", o.selection.derivatives, "preprocessed derivatives dataset for the BOLD and masks")
        ->type_name("DIR")
        ->group("Dataset");
    cmd->add_option("--space", o.selection.space, "space entity of the preprocessed series (with --derivatives)")
        ->type_name("S")
        ->group("Dataset");
    addRunOptions(cmd, o.request, kBidsCommand, "Inputs");
    cmd->add_option("--mask", o.mask,
                    "mask for access mode 3 where the derivatives have none; auto: from the mean BOLD")
        ->type_name("FILE|auto")
        ->group("Inputs");
    addRunOptions(cmd, o.request, kBidsCommand, "Preparation of the series");
    cmd->add_option("--confounds-strategy", o.confoundsStrategy,
                    std::string("with --derivatives: the columns of each run's confounds table to regress, as "
                                "velmora run --confound-columns takes them (presets, names, patterns), or none "
                                "(default ") +
                        bids::kDefaultConfoundsStrategy + "); the presets:\n" + confoundPresetsHelp())
        ->type_name("PRESET|LIST|none")
        ->group("Preparation of the series");
    addRunOptions(cmd, o.request, kBidsCommand, "Dialog answers");
    addRunOptions(cmd, o.request, kBidsCommand, "Output");
    // --nprocs is the BIDS-Apps name; --n-jobs stays for the scripts and
    // cluster commands written with it. Both set the same count.
    cmd->add_option("--n-jobs,--nprocs", o.jobs,
                    "participants mapped at once, each in its own process (default 1; --nprocs is the same)")
        ->type_name("N")
        ->group("Output");
    cmd->add_option("--scheduler", o.scheduler,
                    "local (default) or slurm: each participant one task of a SLURM job array, the group level "
                    "a job after it")
        ->check(CLI::IsMember({"local", "slurm"}))
        ->type_name("local|slurm")
        ->group("Cluster");
    cmd->add_option("--slurm-option", o.slurmOptions,
                    "an sbatch option for the jobs, written as one word: --slurm-option=--time=02:00:00 "
                    "(repeat for more; default resources: 1 CPU, memory from the largest participant's series)")
        ->type_name("OPT")
        ->group("Cluster");
    cmd->add_flag("--wait", o.wait, "with --scheduler slurm: wait until the jobs end, then summarise as a local run")
        ->group("Cluster");
    addRunOptions(cmd, o.request, kBidsCommand, "Group");
    cmd->add_option("--min-participants", o.minParticipants,
                    "group: the fewest participants whose estimates make a group map value (default 3, or half "
                    "the group when that is fewer)")
        ->type_name("N")
        ->check(CLI::PositiveNumber)
        ->group("Group");
    cmd->add_option("--background", o.background,
                    "group: the image under the group maps, on their grid (default: the mean of the participants' "
                    "mean BOLD)")
        ->type_name("FILE")
        ->group("Group");
    cmd->add_option("--permutations", o.permutations,
                    "group: sign patterns of the contrasts' tests across participants, drawn with --seed when the "
                    "2^N patterns of N participants are more (default 5000; else every one, an exact test)")
        ->type_name("N")
        ->check(CLI::PositiveNumber)
        ->group("Group");
    cmd->add_option("--correction", o.correction,
                    "group, voxel modes: the contrasts' correction over the voxels, fwer (maximum statistic, "
                    "default) or fdr (Benjamini-Hochberg)")
        ->check(CLI::IsMember({"fwer", "fdr"}))
        ->type_name("fwer|fdr")
        ->group("Group");
    return {cmd, [options, cmd] {
                options->jobsGiven = cmd->count("--n-jobs") > 0;
                return runBids(*options);
            }};
}

}  // namespace velmora::cli
