// velmora run: the plug-in's run on a study in open formats.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/thread_count.h"
#include "host/analysis/deconvolution_glm.h"
#include "host/commands/commands.h"
#include "host/commands/run_session.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/report/run_report.h"

namespace velmora::cli {

namespace {

const char* const kRunUsage =
    "Runs one latency-mapping analysis. Inputs (each checked before the plug-in\n"
    "starts; a bad one stops with a one-line message and exit status 2):\n"
    "  --bold FILE      4D NIfTI-1/2 series (.nii, .nii.gz), repeat per run in linking order;\n"
    "                   TR from --tr, else the BIDS sidecar's RepetitionTime, else pixdim[4]\n"
    "                   in the header's time unit (s, ms or us)\n"
    "  --events FILE    BIDS events.tsv per --bold (onset, duration in s, trial_type)\n"
    "  --rois FILE      3D label image on the BOLD grid: each label is one region\n"
    "  --roi-names FILE dseg.tsv with index and name columns (default names label-N)\n"
    "  --mask FILE      3D mask on the BOLD grid for access mode 3\n"
    "  --anat FILE      3D anatomical volume on any grid (the current VMR); the report's\n"
    "                   map montages lie over it, sampled at the BOLD voxel centres\n"
    "The plug-in's dialogs are answered by the flags below, then by --answers FILE,\n"
    "then on the terminal (when standard input is one), else by their defaults.\n"
    "An answer outside a dialog's bounds is an error. Tables and curve files go to\n"
    "--out; the maps to --maps-out (default OUT/latency.nii.gz) with JSON sidecars;\n"
    "the answers used are saved beside them for repeating the run with --answers.\n"
    "The log goes to standard output, dialogs and messages to standard error.\n"
    "Exit status: 0 done, 1 the run ended early, 2 bad input.\n"
    "\n"
    "Measures of a fit (dt = TR / factor, the resampled step; samples are counted\n"
    "in the response window, which starts at the trial's onset sample - with the\n"
    "GLM dt = TR and they count from the first data point; i1 = last baseline\n"
    "sample, i3 = last plateau sample, p = peak sample; every time is a count of\n"
    "samples times dt plus 0.1 s; -1 marks a bad fit):\n"
    "  onset         i1 * dt + 0.1 s: the end of the baseline\n"
    "  duration      (i3 - i1 + 1) * dt + 0.1 s: last baseline sample to the end\n"
    "                of the plateau, both counted\n"
    "  time-to-peak  (p - i1 + 1) * dt + 0.1 s: last baseline sample to the peak,\n"
    "                both counted; without a forced return to baseline the end of\n"
    "                the plateau stands for the peak (it equals the duration)\n"
    "  amplitude     (plateau - baseline level) * (maximum - pre-peak minimum)\n"
    "                * 100, in percent signal change; a fit is bad unless it is > 0\n"
    "E.g. dt 2 s, baseline ending at the onset sample, peak 8 s after it:\n"
    "time-to-peak (4 - 0 + 1) * 2 + 0.1 = 10.1 s. Without a forced return to\n"
    "baseline a plateau below the baseline is a late response: onset = end of the\n"
    "dip (i3), duration = from it to the end of the window, amplitude = the rise\n"
    "from the dip to the final level.\n";

struct RunOptions {
    StudyInputs inputs;
    std::string pluginPath;
    std::string outDir = ".";
    std::string answersFile;
    std::optional<double> tr;
    int glmFir = 0;
    std::optional<int> threads;  ///< --threads: VELMORA_THREADS for the plug-in
    bool report = false;  ///< --report: write report.html into --out
    // Dialog answers, as typed (parsed and checked after the inputs are read).
    std::vector<std::pair<AnswerKey, std::string>> answerFlags;
};

void addAnswerFlag(CLI::App* cmd, RunOptions& options, AnswerKey key, const std::string& help,
                   const std::string& typeName)
{
    const std::string flag = std::string("--") + answerKeyName(key);
    cmd->add_option_function<std::string>(
           flag, [&options, key](const std::string& value) { options.answerFlags.emplace_back(key, value); }, help)
        ->type_name(typeName)
        ->group("Dialog answers");
}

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

nlohmann::json inputsJson(const RunOptions& o)
{
    nlohmann::json j = {{"bold", o.inputs.bold}, {"events", o.inputs.events}};
    if (!o.inputs.rois.empty())
        j["rois"] = o.inputs.rois;
    if (!o.inputs.roiNames.empty())
        j["roi-names"] = o.inputs.roiNames;
    if (!o.inputs.mask.empty())
        j["mask"] = o.inputs.mask;
    if (!o.inputs.anat.empty())
        j["anat"] = o.inputs.anat;
    if (o.tr)
        j["tr"] = *o.tr;
    if (o.glmFir > 0)
        j["glm-fir"] = o.glmFir;
    return j;
}

/// What the run's estimation ran on: regions run on one thread, voxels on
/// the configured count.
std::string threadsUsedLine(const SessionResult& result)
{
    const auto mode = result.answers.find(answerKeyName(AnswerKey::Mode));
    if (mode != result.answers.end() && mode->is_number_integer() && mode->get<int>() == 1)
        return "estimation on 1 thread (regions are estimated in order)";
    const int threads = configuredThreadCount();
    return "estimation on " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

int runRun(RunOptions& options)
{
    try {
        options.inputs.trMs = options.tr;
        options.inputs.glmFirBins = options.glmFir;
        AnswerSet answers;
        for (const auto& [key, text] : options.answerFlags)
            answers.setFromFlag(key, text, std::string("--") + answerKeyName(key));
        if (!options.answersFile.empty())
            answers.loadFile(options.answersFile);

        Study study = loadStudy(options.inputs);
        if (options.glmFir > 0)
            checkDeconvolutionDesign(study, options.glmFir);
        for (const std::string& w : study.warnings)
            std::cerr << "velmora: warning: " << w << "\n";
        const bool interactive = isatty(STDIN_FILENO) != 0;
        for (const std::string& w : validateAnswers(answers, dialogContext(study, options.glmFir, interactive)))
            std::cerr << "velmora: warning: " << w << "\n";

        // The plug-in reads its thread count from the environment.
        if (options.threads)
            setenv(kThreadsVariable, std::to_string(*options.threads).c_str(), 1);

        StreamPrompter prompter(std::cin, std::cerr);
        SessionOptions session;
        session.pluginPath = options.pluginPath;
        session.outDir = options.outDir;
        session.glmFirBins = options.glmFir;
        session.log = &std::cout;
        session.report = &std::cerr;
        session.spinner = isatty(STDERR_FILENO) != 0;
        session.prompter = interactive ? &prompter : nullptr;
        session.inputs = inputsJson(options);
        session.inputs["repetition-time-ms"] = study.trMs;
        // TR unit mix-ups are common: say which TR is used and where it came from.
        for (const StudyRun& run : study.runs)
            session.notes.push_back(run.boldPath + ": TR " + std::to_string(run.tr.ms) + " ms (from " +
                                    (run.tr.source == "header" ? "the NIfTI header" : run.tr.source) + ")");
        const SessionResult result = runSession(study, answers, session);
        if (result.executed)
            std::cerr << "velmora: " << threadsUsedLine(result) << "\n";
        for (const std::string& e : result.errors)
            std::cerr << "velmora: " << e << "\n";
        const std::string analysed = analysedConditionLine(result, study.conditions);
        if (!analysed.empty())
            std::cerr << "velmora: " << analysed << "\n";
        if (!result.answersFile.empty())
            std::cerr << "velmora: answers saved: " << result.answersFile << "\n";
        if (result.exitStatus == 1)
            std::cerr << "velmora: the run ended early (see its log above); no maps were saved\n";
        if (options.report && result.executed && result.workspace)
            report::writeRunReport(*result.workspace, result.answers, session.inputs, options.outDir, std::cerr);
        return result.exitStatus;
    } catch (const InputError& e) {
        std::cerr << "velmora: " << e.what() << "\n";
        return kExitBadInput;
    }
}

}  // namespace

Command addRunCommand(CLI::App& app)
{
    auto options = std::make_shared<RunOptions>();
    RunOptions& o = *options;
    CLI::App* cmd = app.add_subcommand("run", "Map the response timing of your own study (NIfTI + BIDS events)");
    cmd->footer(kRunUsage);
    cmd->add_option("--bold", o.inputs.bold, "4D BOLD series, once per run in linking order")
        ->required()
        ->type_name("FILE")
        ->group("Inputs");
    cmd->add_option("--events", o.inputs.events, "BIDS events.tsv, once per --bold")->type_name("FILE")->group("Inputs");
    cmd->add_option("--rois", o.inputs.rois, "3D label image on the BOLD grid")->type_name("FILE")->group("Inputs");
    cmd->add_option("--roi-names", o.inputs.roiNames, "dseg.tsv naming the labels")->type_name("FILE")->group("Inputs");
    cmd->add_option("--mask", o.inputs.mask, "3D mask on the BOLD grid (access mode 3)")->type_name("FILE")->group("Inputs");
    cmd->add_option("--anat", o.inputs.anat, "anatomical volume shown as the current VMR (under the report's maps)")->type_name("FILE")->group("Inputs");
    cmd->add_option("--tr", o.tr, "repetition time in msec (overrides header and sidecar)")->type_name("MS")->group("Inputs");
    cmd->add_option("--glm-fir", o.glmFir,
                    "offer a deconvolution GLM with N one-TR bins for the first condition (default: none); "
                    "unless --use-glm no, it cannot go with --condition, --factor, --interpolate, --window, "
                    "--single-trial or --confidence")
        ->type_name("N")
        ->group("Inputs");

    const std::string yes = kYesNoDefault != 0 ? "yes" : "no";
    addAnswerFlag(cmd, o, AnswerKey::Mode,
                  "access mode: 1 VOI-based, 2 voxels in VOIs, 3 voxels in mask (default " +
                      decimalText(kModeDefault) + ")",
                  "1|2|3");
    addAnswerFlag(cmd, o, AnswerKey::Condition,
                  "reference condition: a trial_type (also one that reads as a number, e.g. 1), else a "
                  "position from " + decimalText(kConditionMinimum) +
                      " in order of first appearance (default " + decimalText(kConditionDefault) + ")",
                  "NAME|N");
    addAnswerFlag(cmd, o, AnswerKey::Factor,
                  "interpolation factor " + decimalText(kFactorMinimum) + " to " + decimalText(kFactorMaximum) +
                      " (default " + decimalText(kFactorDefault) + ")",
                  "F");
    addAnswerFlag(cmd, o, AnswerKey::Interpolate, "confirm interpolation (factor above 1; default " + yes + ")",
                  "yes|no");
    addAnswerFlag(cmd, o, AnswerKey::Window,
                  "time window in msec, " + decimalText(kWindowMinimumMs) + " to (TR in msec / F) * " +
                      decimalText(kWindowMaximumSamples) + " (default " + decimalText(kWindowDefaultMs) + ")",
                  "MS");
    addAnswerFlag(cmd, o, AnswerKey::SingleTrial, "single-trial analysis (default " + yes + ")", "yes|no");
    addAnswerFlag(cmd, o, AnswerKey::Confidence,
                  "confidence level of single-trial statistics, " + decimalText(kConfidenceMinimum) + " to " +
                      decimalText(kConfidenceMaximum) + " (default " + decimalText(kConfidenceDefault) + ")",
                  "P");
    addAnswerFlag(cmd, o, AnswerKey::ReturnToBaseline, "force a return-to-baseline part (default " + yes + ")",
                  "yes|no");
    addAnswerFlag(cmd, o, AnswerKey::UseGlm, "use the deconvolution GLM's betas (default " + yes + ")", "yes|no");
    addAnswerFlag(cmd, o, AnswerKey::FirstBeta,
                  "first GLM data point, from " + decimalText(kFirstBetaMinimum) + " (default " +
                      decimalText(kFirstBetaDefault) + ")",
                  "N");
    addAnswerFlag(cmd, o, AnswerKey::LastBeta, "last GLM data point (default N of --glm-fir)", "N");
    addAnswerFlag(cmd, o, AnswerKey::MapsOut, "maps file (.nii.gz, relative to the current folder; default OUT/latency.nii.gz); 'none' to skip saving", "PATH");
    cmd->add_option("--answers", o.answersFile, "answers file (JSON) of an earlier run; flags win")
        ->type_name("FILE")
        ->group("Dialog answers");

    cmd->add_option("--threads", o.threads,
                    "threads of the voxel estimation (modes 2 and 3); 0: every hardware thread (default: "
                    "VELMORA_THREADS, else 0); the results do not depend on it")
        ->type_name("N")
        ->check(CLI::Range(0, kMaxThreads))
        ->group("Output");
    cmd->add_option("--out", o.outDir, "folder for tables and curve files, created if missing (default: the current folder)")
        ->type_name("DIR")
        ->group("Output");
    cmd->add_flag("--report", o.report, "also write report.html (plots, tables, map montages) into --out")
        ->group("Output");
    cmd->add_option("--plugin", o.pluginPath, "plug-in library (default: the one built beside velmora)")
        ->type_name("FILE")
        ->group("Output");
    return {cmd, [options] { return runRun(*options); }};
}

}  // namespace velmora::cli
