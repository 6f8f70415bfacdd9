// The run options' table.
#include "host/session/run_options.h"

#include <algorithm>
#include <cstdio>

#include "common/thread_count.h"
#include "host/analysis/trial_resampling.h"
#include "host/common/numbers.h"

namespace velmora::cli {

namespace {

// The group texts also serve as keys: addRunOptions compares its group argument with them for
// equality, so an argument that matches no row's heading registers nothing and reports no error.
const char* const kInputs = "Inputs";
const char* const kPreparation = "Preparation of the series";
const char* const kAnswers = "Dialog answers";
const char* const kOutput = "Output";
// The masks are sums of bits: kBoth is 1 | 2 = 3 and kBothAndGroup is 3 | 4 = 7. Testing a row
// with kBidsGroup therefore picks the rows marked 7 and passes over those marked 1 or 3.
constexpr unsigned kBoth = kRunCommand | kBidsCommand;
constexpr unsigned kBothAndGroup = kBoth | kBidsGroup;

using Values = std::vector<std::string>;

/// An option without its binding (add, values) yet.
RunOption option(std::string flag, std::string valueName, std::string group, unsigned surfaces, std::string help,
                 std::string bidsHelp)
{
    // The add and values members stay empty here. addRunOptions and runOptionArguments call them
    // without a test, and an empty std::function throws when called, so a row needs both bound
    // before it enters the table.
    RunOption o;
    o.flag = std::move(flag);
    o.valueName = std::move(valueName);
    o.group = std::move(group);
    o.surfaces = surfaces;
    o.help = std::move(help);
    o.bidsHelp = std::move(bidsHelp);
    return o;
}

/// Makes `o` a keyword of velmora.run: with the command's help, or with
/// `ownHelp` where the keyword's value differs from the flag's.
void keyword(RunOption& o, std::string ownHelp = "", std::optional<long long> defaultValue = std::nullopt)
{
    // This changes the row it is handed, so it has to reach the table's own copy: call it on
    // t.back() after a push, or on a local row before push_back copies it. An empty ownHelp makes
    // pythonHelp fall back to the command's help.
    o.python.taken = true;
    o.python.help = std::move(ownHelp);
    o.python.defaultValue = defaultValue;
}

// For a plain string, empty text means the option was not given and yields no occurrence. The
// optional overload below tests presence instead, so an optional that holds an empty string still
// yields one occurrence.
Values given(const std::string& value) { return value.empty() ? Values{} : Values{value}; }
Values given(const std::optional<std::string>& value) { return value ? Values{*value} : Values{}; }

/// A text option stored in a request's string member.
RunOption textOption(std::string flag, std::string valueName, std::string group, unsigned surfaces, std::string help,
                     std::string bidsHelp, std::string RunRequest::*member)
{
    // The parameters are moved from here, so whatever follows has to read the flag from o.flag;
    // the parameter's text is no longer dependable.
    RunOption o = option(std::move(flag), std::move(valueName), std::move(group), surfaces, std::move(help),
                std::move(bidsHelp));
    // The lambda holds its own copy of the flag and the member pointer because it outlives this
    // call inside the table. CLI11 keeps a reference to r.*member and writes to it while parsing,
    // so the request must stay alive, at the same address, until parsing is done.
    o.add = [flag = o.flag, member](CLI::App* cmd, RunRequest& r, const std::string& help) {
        return cmd->add_option(flag, r.*member, help);
    };
    o.values = [member](const RunRequest& r) { return given(r.*member); };
    return o;
}

/// An input file stored in a member of the request's inputs.
RunOption inputFileOption(std::string flag, std::string help, std::string bidsHelp, std::string StudyInputs::*member)
{
    RunOption o = option(std::move(flag), "FILE", kInputs, kBoth, std::move(help), std::move(bidsHelp));
    // Same binding as in textOption, one level deeper: the member pointer belongs to StudyInputs,
    // so it is applied to r.inputs and not to the request itself.
    o.add = [flag = o.flag, member](CLI::App* cmd, RunRequest& r, const std::string& help) {
        return cmd->add_option(flag, r.inputs.*member, help);
    };
    o.values = [member](const RunRequest& r) { return given(r.inputs.*member); };
    return o;
}

/// A switch stored in a request's bool member.
RunOption switchOption(std::string flag, std::string group, unsigned surfaces, std::string help, std::string bidsHelp,
                       bool RunRequest::*member)
{
    // The empty value name is what marks a switch: addRunOptions then sets no type name, and
    // runOptionArguments writes the flag without a value after it.
    RunOption o = option(std::move(flag), "", std::move(group), surfaces, std::move(help), std::move(bidsHelp));
    o.add = [flag = o.flag, member](CLI::App* cmd, RunRequest& r, const std::string& help) {
        return cmd->add_flag(flag, r.*member, help);
    };
    // A set switch returns one empty string, which counts as one occurrence; an unset one returns
    // an empty list. Returning an empty list for both would drop the switch from generated command
    // lines.
    o.values = [member](const RunRequest& r) { return r.*member ? Values{""} : Values{}; };
    return o;
}

/// The flag of a dialog answer: each occurrence appends (key, text).
RunOption answerOption(AnswerKey key, unsigned surfaces)
{
    const auto [help, typeName] = answerFlagHelp(key);
    // The flag is the key's name behind two dashes, and the empty bids help makes both commands
    // show the same text.
    RunOption o = option(std::string("--") + answerKeyName(key), typeName, kAnswers, surfaces, help, "");
    o.add = [key](CLI::App* cmd, RunRequest& r, const std::string& help) {
        return addAnswerFlag(cmd, r.answerFlags, key, help);
    };
    o.values = [key](const RunRequest& r) {
        Values v;
        // All answers share one list, so each row filters out its own key and keeps the order of
        // its repeats. With the list (A, x), (B, y), (A, z), the row of A returns x and z and the
        // row of B returns y; the order between different keys is not kept.
        for (const auto& [k, text] : r.answerFlags)
            if (k == key)
                v.push_back(text);
        return v;
    };
    return o;
}

/// An option of the series' preparation (PreparationRequest).
RunOption preparationOption(std::string flag, std::string valueName, unsigned surfaces, std::string help)
{
    RunOption o = option(std::move(flag), std::move(valueName), kPreparation, surfaces, std::move(help), "");
    o.add = [flag = o.flag](CLI::App* cmd, RunRequest& r, const std::string& help) {
        return addPreparationFlag(cmd, r.preparation, flag, help);
    };
    // The preparation rows share this lambda and are told apart by the captured flag. The final
    // return serves --confounds, but any unmatched flag would reach it too, so a new preparation
    // option needs its own branch before it.
    o.values = [flag = o.flag](const RunRequest& r) {
        const PreparationRequest& p = r.preparation;
        if (flag == "--high-pass")
            return given(p.highPass);
        if (flag == "--detrend")
            return given(p.detrend);
        if (flag == "--confound-columns")
            return given(p.confoundColumns);
        // The list is returned whole, giving one --confounds per file in the stored order, which
        // matters because the tables are paired with the series by position.
        return p.confounds;
    };
    return o;
}

/// The inputs both commands take (the study's own files are each command's).
void addInputOptions(std::vector<RunOption>& t)
{
    t.push_back(inputFileOption("--rois", "3D label image on the BOLD grid",
                                "atlas label image on the grid of every run (modes 1 and 2)", &StudyInputs::rois));
    // t.back() is the row pushed just above. Another push placed between the two would give the
    // keyword to the wrong option.
    keyword(t.back(), "label image (path, nibabel image or 3-D array on the BOLD grid)");
    t.push_back(inputFileOption("--roi-names", "dseg.tsv naming the labels", "the atlas's dseg.tsv",
                                &StudyInputs::roiNames));
    keyword(t.back(), "path to a dseg.tsv, or a dict {label: name}");

    RunOption tr = option("--tr", "MS", kInputs, kBoth, "repetition time in msec (overrides header and sidecar)",
                 "repetition time in msec (overrides header and sidecars)");
    tr.add = [](CLI::App* cmd, RunRequest& r, const std::string& help) { return cmd->add_option("--tr", r.tr, help); };
    // An unset TR yields no argument, which leaves the receiving process to take it from the
    // header or sidecar instead of from a made-up number.
    tr.values = [](const RunRequest& r) {
        if (!r.tr)
            return Values{};
        char text[32];
        // Seventeen significant digits are enough to read a double back unchanged: 2000 is written
        // as 2000, and 0.1 as 0.10000000000000001. The longest such text has 24 characters, so the
        // buffer of 32 also has room for the terminator.
        std::snprintf(text, sizeof(text), "%.17g", *r.tr);  // every digit: the same TR
        return Values{text};
    };
    // The keyword states its own help because its unit is seconds while the flag takes
    // milliseconds. It is set before the push below, since push_back stores a copy and a later
    // change to tr would not reach the table.
    keyword(tr, "repetition time in seconds, as nilearn's t_r (overrides header and sidecar; a value above 100, "
                "milliseconds by mistake, is refused)");
    t.push_back(tr);

    RunOption glm = option("--glm-fir", "N", kInputs, kBoth,
                  "offer a deconvolution GLM with N one-TR bins for the first condition (default: none); "
                  "unless --use-glm no, it cannot go with --condition, --factor, --interpolate, --window, "
                  "--single-trial or --confidence",
                  "offer a deconvolution GLM with N one-TR bins");
    glm.add = [](CLI::App* cmd, RunRequest& r, const std::string& help) {
        return cmd->add_option("--glm-fir", r.glmFir, help);
    };
    // Zero stands for no GLM, so it is not written back; 12 bins become --glm-fir 12.
    glm.values = [](const RunRequest& r) { return r.glmFir > 0 ? Values{std::to_string(r.glmFir)} : Values{}; };
    // The empty text keeps the command's help, and the 0 gives the Python signature a numeric
    // default in place of None, the same value that is left out of the arguments above.
    keyword(glm, "", 0);
    t.push_back(glm);
}

void addPreparationOptions(std::vector<RunOption>& t)
{
    // The default in the help is formatted from the constant, so changing the constant changes the
    // help with it.
    t.push_back(preparationOption("--high-pass", "SECONDS|none", kBoth,
                                  "high-pass filter: a discrete cosine basis removing periods longer than SECONDS "
                                  "(default " +
                                      numberText(kHighPassDefaultS) + "; none: no filter)"));
    keyword(t.back());
    t.push_back(preparationOption("--detrend", "ORDER|none", kBoth,
                                  "remove Legendre polynomials of orders 1 to ORDER (default " +
                                      std::to_string(kDetrendDefaultOrder) +
                                      ": a linear trend; none: no detrending)"));
    keyword(t.back());
    // Marked for the run command alone, as is --confound-columns below, so neither is registered
    // for velmora bids nor written into arguments generated for it.
    t.push_back(preparationOption(
        "--confounds", "FILE.tsv", kRunCommand,
        "confounds table per --bold (fMRIPrep's desc-confounds_timeseries.tsv), in the same order"));
    keyword(t.back(), "per series a confounds table: a path to a .tsv or a pandas DataFrame (fMRIPrep's "
                      "desc-confounds_timeseries)");
    t.push_back(preparationOption("--confound-columns", "LIST", kRunCommand,
                                  "columns of the confounds to regress, comma-separated: names, patterns (trans_*, "
                                  "*_derivative1, a_comp_cor_0[0-5]) and presets:\n" +
                                      confoundPresetsHelp()));
    // Joins the preset names for the keyword's help. The separator goes before each name except
    // the first, so presets a and b give "a, b" with no trailing comma.
    std::string presets;
    for (const ConfoundPreset& p : confoundPresets())
        presets += (presets.empty() ? "" : ", ") + std::string(p.name);
    keyword(t.back(), "the confounds' columns to regress: names, patterns and presets (" + presets +
                          "), a list or comma-separated");
}

void addOutputOptions(std::vector<RunOption>& t)
{
    // The two text pieces are shared by the command's help and the keyword's help, which differ in
    // between: the flag accepts 0 as the default, the keyword starts at 1.
    const std::string threadsHead = "threads of the voxel estimation (modes 2 and 3)";
    const std::string threadsDefault = "VELMORA_THREADS, else the CPUs this process may use (SLURM_CPUS_PER_TASK, "
                                       "the affinity mask, the cgroup CPU quota); the results do not depend on it";
    RunOption threads = option("--threads", "N", kOutput, kBothAndGroup,
                      threadsHead + "; default (or 0): " + threadsDefault,
                      "threads of each participant's voxel estimation (as velmora run --threads); with --n-jobs N "
                      "consider cores / N");
    threads.add = [](CLI::App* cmd, RunRequest& r, const std::string& help) {
        // CLI::Range includes both ends, so 0 and kMaxThreads are accepted and a number outside
        // them is a parse error.
        return cmd->add_option("--threads", r.threads, help)->check(CLI::Range(0, kMaxThreads));
    };
    // The test is on presence, not on the number: a thread count of 0 that was given is written
    // back as --threads 0, while an unset one yields nothing.
    threads.values = [](const RunRequest& r) { return r.threads ? Values{std::to_string(*r.threads)} : Values{}; };
    keyword(threads, threadsHead + ", at least 1; default: " + threadsDefault);  // the keyword takes no 0
    t.push_back(threads);

    const std::string outHead = "folder for tables and curve files, created if missing (default: ";
    t.push_back(textOption("--out", "DIR", kOutput, kRunCommand, outHead + "the current folder)", "",
                           &RunRequest::outDir));
    // Replaces the values binding made by textOption, because this member's default is "." and not
    // empty text. "." yields no argument, and results yields --out results; the add binding stays
    // as textOption made it.
    t.back().values = [](const RunRequest& r) { return r.outDir == "." ? Values{} : given(r.outDir); };
    keyword(t.back(), outHead + "a temporary one that lives as long as the result)");
    t.push_back(textOption("--threshold", "q=Q|p=P", kOutput, kBothAndGroup,
                           "voxel modes: show latencies only where the response test passes (q=0.05: FDR q, "
                           "p=0.001: p); writes stat-estimate_desc-<measure>thresholded statistics maps",
                           "voxel modes: q=0.05 or p=0.001 on the response test; participant: thresholded maps as "
                           "velmora run writes; group: a voxel enters a participant's contribution only where it "
                           "passes",
                           &RunRequest::threshold));
    // For velmora bids this row moves out of the "Output" group: addRunOptions registers it when
    // asked for "Group" and skips it when asked for "Output". For velmora run it stays under
    // "Output".
    t.back().bidsGroup = "Group";
    t.back().bidsValueName = "q=V|p=V";
    keyword(t.back());
    t.push_back(switchOption("--voxel-trials", kOutput, kBoth,
                             "voxel modes: also write every voxel's trial responses, single-trial estimates and "
                             "average fit as tables",
                             "", &RunRequest::voxelTrials));
    // The defaults quoted in the help come from the constants, and a voxel default of 0 is printed
    // as the word none, matching what the option accepts.
    t.push_back(textOption(
        "--intervals", "B|none", kOutput, kBoth,
        "resamples of the trials for the intervals of the average-trial estimates (bootstrap within each run), or "
        "none (default: " +
            std::to_string(kRegionIntervalsDefault) + " in mode 1, " +
            (kVoxelIntervalsDefault > 0 ? std::to_string(kVoxelIntervalsDefault) : std::string("none")) +
            " in modes 2 and 3, " + std::to_string(kVoxelContrastResamplesDefault) +
            " for a contrast); writes <prefix>_contrast-<trial_type>_intervals.tsv and, voxel modes, "
            "stat-se|cilower|ciupper maps",
        "resamples of the trials for the intervals, or none (as velmora run --intervals)", &RunRequest::intervals));
    keyword(t.back());

    RunOption contrast = option("--contrast", "A-B", kOutput, kBothAndGroup,
                       "A-B: the difference of two trial types (repeatable); the plug-in runs once per trial type "
                       "into OUT/condition-<trial_type>, the differences, their intervals and permutation p and q "
                       "go to OUT/latency_contrast-<A>Minus<B>_*",
                       "A-B: per participant the difference of two trial types with its interval and permutation "
                       "p and q, from the participant's run (repeatable): "
                       "sub-L_..._contrast-<A>Minus<B>_intervals.tsv and, voxel modes, its statmaps; group: test only these of "
                       "the participants' contrasts");
    contrast.add = [](CLI::App* cmd, RunRequest& r, const std::string& help) {
        return cmd->add_option("--contrast", r.contrastTexts, help);
    };
    // Each stored text is one occurrence, so A-B and C-D are written back as two --contrast flags
    // in the order they were given.
    contrast.values = [](const RunRequest& r) { return r.contrastTexts; };
    keyword(contrast, "contrasts between two trial types: 'A-B', ('A', 'B') or a list of them; the plug-in runs once "
                      "per condition (RunResult.conditions)");
    t.push_back(contrast);

    RunOption seed = option("--seed", "N", kOutput, kBothAndGroup,
                   "seed of the resampling (default 1); the same seed gives the same bits",
                   "seed of the resampling (default 1); group: of the contrasts' drawn sign patterns");
    seed.add = [](CLI::App* cmd, RunRequest& r, const std::string& help) {
        return cmd->add_option("--seed", r.seed, help);
    };
    // A seed equal to the default is left out even when it was typed, which changes nothing
    // because the receiving command starts from the same default. A seed of 7, with a default of
    // 1, becomes --seed 7.
    seed.values = [](const RunRequest& r) {
        return r.seed != analysis::kDefaultResamplingSeed ? Values{std::to_string(r.seed)} : Values{};
    };
    keyword(seed, "", static_cast<long long>(analysis::kDefaultResamplingSeed));
    t.push_back(seed);

    t.push_back(switchOption("--report", kOutput, kRunCommand,
                             "also write report.html (plots, tables, map montages) into --out", "",
                             &RunRequest::report));
    // The first entry of kReportBands is described as the default and the second as the
    // alternative, so reordering that array would also require new wording here.
    t.push_back(textOption("--report-band", std::string(kReportBands[0]) + "|" + kReportBands[1], kOutput,
                           kRunCommand,
                           std::string("the band of the report's single-trial plots (mode 1): ") + kReportBands[0] +
                               ", the confidence half-width of the single-trial mean (default), or " +
                               kReportBands[1] + ", the interval of the region's average-trial estimate beside it",
                           "", &RunRequest::reportBand));
    t.push_back(switchOption("--viewer", kOutput, kBothAndGroup,
                             "also write viewer.html into --out: the maps in an interactive viewer, each voxel's "
                             "responses and fits on a click",
                             "participant level: also write each participant's viewer.html (sub-L_viewer.html "
                             "beside sub-L.html); group: the group maps' viewer, group_viewer.html beside group.html",
                             &RunRequest::viewer));
    const std::string pluginHead = "plug-in library (default: the one ";
    // An empty plug-in path yields no argument, so the receiving process finds its default library
    // by itself.
    t.push_back(textOption("--plugin", "FILE", kOutput, kBoth, pluginHead + "built beside velmora)", "",
                           &RunRequest::pluginPath));
    keyword(t.back(), pluginHead + "installed with this module)");
    RunOption verbose = switchOption(
        "--verbose", kOutput, kBoth,
        "show the plug-in's log on standard output and each dialog and its answer on standard error (the log is "
        "in OUT/velmora.log either way)",
        "participant level: show the plug-in's log on standard output and each dialog and its answer on standard "
        "error (with several participants, each process's standard error is in logs/sub-L.stderr.txt); the log "
        "is in the participant's _log.txt, the dialogs in logs/sub-L.log either way",
        &RunRequest::verbose);
    // Rebinds add to register the short form as well, while the row's flag stays "--verbose".
    // Putting "-v,--verbose" into the flag itself would break runOptionArguments, which writes the
    // flag as one argument, and pythonKeyword, which cuts off its first two characters.
    verbose.add = [](CLI::App* cmd, RunRequest& r, const std::string& help) {
        return cmd->add_flag("-v,--verbose", r.verbose, help);
    };
    t.push_back(verbose);
}

void addAnswerOptions(std::vector<RunOption>& t)
{
    // The rows follow the order of kAnswerFlagKeys. None is passed to keyword(), so these flags
    // are not marked as keywords of velmora.run.
    for (const AnswerKey key : kAnswerFlagKeys) {
        unsigned surfaces = kBoth;
        if (key == AnswerKey::MapsOut)
            surfaces = kRunCommand;  // velmora bids names each participant's maps
        if (key == AnswerKey::Condition)
            surfaces = kBothAndGroup;  // the group level pools one condition's outputs
        t.push_back(answerOption(key, surfaces));
    }
    t.push_back(textOption("--answers", "FILE", kAnswers, kBoth, "answers file (JSON) of an earlier run; flags win",
                           "answers file (JSON) for every participant; flags win", &RunRequest::answersFile));
}

std::vector<RunOption> makeRunOptions()
{
    std::vector<RunOption> t;
    // The order of these calls is the table's order, and so the order of the help and of the
    // generated arguments.
    addInputOptions(t);
    addPreparationOptions(t);
    addOutputOptions(t);
    addAnswerOptions(t);  // the dialogs' answers last: a generated command line ends with them
    return t;
}

}  // namespace

std::string RunOption::pythonKeyword() const
{
    // Drops the two leading dashes, so "--confound-columns" becomes confound_columns. This relies
    // on the flag being a single long form; a text shorter than two characters would make substr
    // throw.
    std::string name = flag.substr(2);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Returns a reference into the row, without a copy, so it is valid as long as the row is; for rows
// of runOptions() that is until the program ends.
const std::string& RunOption::pythonHelp() const { return python.help.empty() ? help : python.help; }

const std::vector<RunOption>& runOptions()
{
    // Built on the first call, and the language makes that initialization run once even with
    // several threads. The vector is const afterwards, so references to its rows remain valid.
    static const std::vector<RunOption> table = makeRunOptions();
    return table;
}

void addRunOptions(CLI::App* cmd, RunRequest& request, RunSurface surface, const std::string& group)
{
    // The bids texts apply when the surface is exactly kBidsCommand. Passing kBidsGroup would
    // select rows by that bit but use velmora run's groups, help and value names.
    const bool bids = surface == kBidsCommand;
    for (const RunOption& o : runOptions()) {
        const std::string& g = bids && !o.bidsGroup.empty() ? o.bidsGroup : o.group;
        // A row must both belong to the surface and carry the requested heading, after the bids
        // override. A command therefore needs one call per group, and a group it does not ask for
        // is not registered.
        if ((o.surfaces & surface) == 0 || g != group)
            continue;
        CLI::Option* option = o.add(cmd, request, bids && !o.bidsHelp.empty() ? o.bidsHelp : o.help);
        const std::string& valueName = bids && !o.bidsValueName.empty() ? o.bidsValueName : o.valueName;
        // A switch has no value name, so its type name is left as CLI11 set it.
        if (!valueName.empty())
            option->type_name(valueName);
        option->group(g);
    }
}

void addAnswerFlags(CLI::App* cmd, std::vector<std::pair<AnswerKey, std::string>>& flags, bool withMapsOut)
{
    // Registers straight from the keys and not through the table, since a row's add needs a whole
    // RunRequest and the caller here has just the list of answers.
    for (const AnswerKey key : kAnswerFlagKeys) {
        if (key == AnswerKey::MapsOut && !withMapsOut)
            continue;
        const auto [help, typeName] = answerFlagHelp(key);
        addAnswerFlag(cmd, flags, key, help)->type_name(typeName)->group(kAnswers);
    }
}

void addPreparationFlags(CLI::App* cmd, PreparationRequest& preparation, bool withConfoundFiles)
{
    // The table supplies the flag, help and value name, but the row's add is bypassed because it
    // stores into a RunRequest. The two confound flags are excluded by name, so a new row in this
    // group is registered whatever withConfoundFiles says.
    for (const RunOption& o : runOptions())
        if (o.group == kPreparation && (withConfoundFiles || (o.flag != "--confounds" && o.flag != "--confound-columns")))
            addPreparationFlag(cmd, preparation, o.flag, o.help)->type_name(o.valueName)->group(kPreparation);
}

std::vector<std::string> runOptionArguments(const RunRequest& request, RunSurface surface)
{
    std::vector<std::string> arguments;
    for (const RunOption& o : runOptions()) {
        // The surface works as a mask: with kBidsGroup, options such as --threads and --seed
        // remain, while --rois and --intervals are left out.
        if ((o.surfaces & surface) == 0)
            continue;
        // A row with no values adds nothing, so the receiving command falls back to its own
        // default. With seed 7 and the viewer switched on, the result is --seed, 7, --viewer as
        // three elements.
        for (const std::string& value : o.values(request)) {
            arguments.push_back(o.flag);
            // Drops the empty placeholder of a switch, which would otherwise be passed as an
            // argument of its own. Flag and value are separate, unquoted elements, so a caller
            // that joins them into a shell line has to quote them.
            if (!o.valueName.empty())
                arguments.push_back(value);
        }
    }
    return arguments;
}

}  // namespace velmora::cli
