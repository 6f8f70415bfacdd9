// velmora bids's options' table.
#include "host/commands/bids_options.h"

#include <functional>
#include <optional>
#include <type_traits>

#include "host/analysis/series_preparation.h"
#include "host/bids/participant.h"
#include "host/bids/participant_jobs.h"
#include "host/session/run_options.h"

namespace velmora::cli {

namespace {

/// The processes an option is passed on to (a bit each).
enum PassedOn : unsigned {
    kToParticipants = 1u,  ///< each participant's process
    kToGroupJob = 2u,      ///< the group level's SLURM job
};

using Values = std::vector<std::string>;

// One row of the option table, used in both directions: `add` registers the option so that parsing
// fills a BidsOptions, and `values` turns a filled BidsOptions back into arguments for another
// process.
struct BidsOption {
    std::string names;      ///< CLI11's names; the first is the flag passed on
    std::string valueName;  ///< empty: a switch
    std::string group;      ///< help group
    // 0 keeps the option in the launching process, as for --wait or --scheduler.
    unsigned passedOn = 0;  ///< PassedOn bits
    std::string help;
    std::optional<CLI::Validator> check;
    std::function<CLI::Option*(CLI::App* cmd, BidsOptions& o, const BidsOption& self)> add;
    /// The options' values as arguments: each element one occurrence ("" for
    /// a switch); none when the option holds its default.
    std::function<Values(const BidsOptions& o)> values;

    // "--n-jobs,--nprocs" gives "--n-jobs". Without a comma, find returns npos and substr keeps
    // the whole name.
    std::string flag() const { return names.substr(0, names.find(',')); }
};

// The baseline that stored values are compared with. Changing a member's initializer in
// BidsOptions therefore also changes which values are left off the generated command lines.
const BidsOptions& defaults()
{
    static const BidsOptions d;
    return d;
}

// A value equal to the default yields nothing, even when the user typed it; the receiving process
// arrives at the same value from its own defaults.
Values arguments(const std::string& value, const std::string& standard)
{
    return value == standard ? Values{} : Values{value};
}
Values arguments(int value, int standard) { return value == standard ? Values{} : Values{std::to_string(value)}; }
// A set switch is one occurrence with an empty text, so that the loop in levelArguments runs once
// and writes the flag.
Values arguments(bool value, bool) { return value ? Values{""} : Values{}; }
// A list needs no comparison: an empty one yields nothing, and otherwise each element repeats the
// flag, so runs 1 and 2 become "--run 1 --run 2".
Values arguments(const std::vector<std::string>& values, const std::vector<std::string>&) { return values; }

/// An option stored in the field that `field` gives (a generic lambda
/// returning a reference to it).
template <class Field>
BidsOption bound(std::string names, std::string valueName, std::string group, unsigned passedOn, std::string help,
                 Field field)
{
    // `check` stays empty unless checked() fills it; the two functions are set below, both from
    // the same accessor, so storing and passing on can't refer to different fields.
    BidsOption b{std::move(names), std::move(valueName), std::move(group), passedOn, std::move(help), std::nullopt,
                 {}, {}};
    // The entry comes in as `self` at the call instead of being captured: `b` is a local that is
    // moved into the table, and a captured reference to it would dangle.
    b.add = [field](CLI::App* cmd, BidsOptions& o, const BidsOption& self) -> CLI::Option* {
        // The accessor returns a reference, so the type must be decayed before it can equal bool.
        // The field's type picks flag or option here, while levelArguments goes by valueName: a
        // bool field needs an empty valueName, as --wait has.
        if constexpr (std::is_same_v<std::decay_t<decltype(field(o))>, bool>)
            return cmd->add_flag(self.names, field(o), self.help);
        else
            return cmd->add_option(self.names, field(o), self.help);
    };
    // The field's type selects the overload of arguments(); a field of a new type may need an
    // overload of its own.
    b.values = [field](const BidsOptions& o) { return arguments(field(o), field(defaults())); };
    return b;
}

/// `b` with the check of its values.
BidsOption checked(BidsOption b, CLI::Validator check)
{
    b.check = std::move(check);
    return b;
}

// Entries keep this order within their help group and on the generated command lines. Each group
// name must also be in the list in addBidsOptions, or the option is never registered.
std::vector<BidsOption> makeBidsOptions()
{
    const char* const dataset = "Dataset";
    const char* const cluster = "Cluster";
    const char* const group = "Group";
    const unsigned both = kToParticipants | kToGroupJob;
    // Lets the help text quote the real default of --permutations instead of a copied number.
    const bids::GroupOptions& g = defaults().group;
    return {
        bound(std::string(bids::kParticipantLabelFlag) + ",--participant_label", "L", dataset, kToGroupJob,
              "participants to map (with or without sub-; default: every sub-* folder)",
              [](auto& o) -> auto& { return o.selection.labels; }),
        bound("--task", "T", dataset, both, "task (needed when the dataset has more than one)",
              [](auto& o) -> auto& { return o.selection.task; }),
        bound("--session", "S", dataset, both, "only this session", [](auto& o) -> auto& { return o.selection.session; }),
        bound("--run", "N", dataset, kToParticipants, "only these runs", [](auto& o) -> auto& { return o.selection.runs; }),
        bound("--bids-filter-file", "FILE", dataset, kToParticipants,
              "JSON file selecting the BOLD series in fMRIPrep's format: {\"bold\": {\"session\": \"01\", "
              "\"run\": [1, 2], \"acquisition\": null}} (entities by their long names)",
              [](auto& o) -> auto& { return o.filterFile; }),
        bound("--derivatives", "DIR", dataset, kToParticipants,
              "preprocessed derivatives dataset for the BOLD and masks",
              [](auto& o) -> auto& { return o.selection.derivatives; }),
        bound("--space", "S", dataset, kToParticipants, "space entity of the preprocessed series (with --derivatives)",
              [](auto& o) -> auto& { return o.selection.space; }),
        bound("--mask", "FILE|auto", "Inputs", kToParticipants,
              "mask for access mode 3 where the derivatives have none; auto: from the mean BOLD",
              [](auto& o) -> auto& { return o.mask; }),
        bound("--confounds-strategy", "PRESET|LIST|none", "Preparation of the series", kToParticipants,
              std::string("with --derivatives: the columns of each run's confounds table to regress, as velmora run "
                          "--confound-columns takes them (presets, names, patterns), or none (default ") +
                  bids::kDefaultConfoundsStrategy + "); the presets:\n" + confoundPresetsHelp(),
              [](auto& o) -> auto& { return o.confoundsStrategy; }),
        // --nprocs is the BIDS-Apps name; --n-jobs stays for the scripts and
        // cluster commands written with it. Both set the same count.
        bound("--n-jobs,--nprocs", "N", "Output", 0,
              "participants mapped at once, each in its own process (default 1; --nprocs is the same)",
              [](auto& o) -> auto& { return o.jobs; }),
        checked(bound("--scheduler", "local|slurm", cluster, 0,
                      "local (default) or slurm: each participant one task of a SLURM job array, the group level a "
                      "job after it",
                      [](auto& o) -> auto& { return o.scheduler; }),
                CLI::IsMember({"local", "slurm"})),
        bound("--slurm-option", "OPT", cluster, 0,
              "an sbatch option for the jobs, written as one word: --slurm-option=--time=02:00:00 (repeat for more; "
              "default resources: 1 CPU, memory from the largest participant's series)",
              [](auto& o) -> auto& { return o.slurmOptions; }),
        bound("--wait", "", cluster, 0,
              "with --scheduler slurm: wait until the jobs end, then summarise as a local run",
              [](auto& o) -> auto& { return o.wait; }),
        checked(bound("--min-participants", "N", group, kToGroupJob,
                      "group: the fewest participants whose estimates make a group map value (default 3, or half "
                      "the group when that is fewer)",
                      [](auto& o) -> auto& { return o.group.minParticipants; }),
                CLI::PositiveNumber),
        bound("--background", "FILE", group, kToGroupJob,
              "group: the image under the group maps, on their grid (default: the mean of the participants' mean "
              "BOLD)",
              [](auto& o) -> auto& { return o.group.background; }),
        checked(bound("--permutations", "N", group, kToGroupJob,
                      "group: sign patterns of the contrasts' tests across participants, drawn with --seed when the "
                      "2^N patterns of N participants are more (default " +
                          std::to_string(g.permutations) + "; else every one, an exact test)",
                      [](auto& o) -> auto& { return o.group.permutations; }),
                CLI::PositiveNumber),
        checked(bound("--correction", "fwer|fdr", group, kToGroupJob,
                      "group, voxel modes: the contrasts' correction over the voxels, fwer (maximum statistic, "
                      "default) or fdr (Benjamini-Hochberg)",
                      [](auto& o) -> auto& { return o.group.correction; }),
                CLI::IsMember({"fwer", "fdr"})),
    };
}

const std::vector<BidsOption>& bidsOptions()
{
    // Built at the first call and kept until the program ends, so registration and the generated
    // command lines read the same entries.
    static const std::vector<BidsOption> table = makeBidsOptions();
    return table;
}

/// "bids BIDS_DIR OUTPUT_DIR `level`", the options passed on to `passedOn`,
/// then the run options of `surface`.
std::vector<std::string> levelArguments(const BidsOptions& o, const std::string& level, PassedOn passedOn,
                                        RunSurface surface)
{
    std::vector<std::string> a = {"bids", o.bidsDir, o.outputDir, level};
    for (const BidsOption& b : bidsOptions()) {
        // --task carries both bits (3), so 3 & 2 keeps it for the group job; --mask carries 1, and
        // 1 & 2 is 0, so it is skipped there. Entries with 0 are skipped for either level.
        if ((b.passedOn & passedOn) == 0)
            continue;
        for (const std::string& value : b.values(o)) {
            a.push_back(b.flag());
            // A switch stops at its flag; pushing its "" would hand the process a stray empty
            // argument.
            if (!b.valueName.empty())
                a.push_back(value);
        }
    }
    const std::vector<std::string> run = runOptionArguments(o.request, surface);
    a.insert(a.end(), run.begin(), run.end());
    return a;
}

}  // namespace

// CLI11 keeps references to the fields of `o` and writes them while parsing, so `o` must outlive
// the parse; addBidsCommand holds it in a shared_ptr that its callback shares.
void addBidsOptions(CLI::App* cmd, BidsOptions& o)
{
    // The outer loop fixes the order in which groups are registered. "Dialog answers" has no entry
    // in this table and is listed for the run options alone.
    for (const char* group :
         {"Dataset", "Inputs", "Preparation of the series", "Dialog answers", "Output", "Cluster", "Group"}) {
        addRunOptions(cmd, o.request, kBidsCommand, group);
        for (const BidsOption& b : bidsOptions()) {
            if (b.group != group)
                continue;
            CLI::Option* option = b.add(cmd, o, b);
            // CLI11 applies the check during parsing, so a --scheduler other than local or slurm
            // is refused before the command runs.
            if (b.check)
                option->check(*b.check);
            if (!b.valueName.empty())
                option->type_name(b.valueName);
            option->group(b.group);
        }
    }
}

std::vector<std::string> participantArguments(const BidsOptions& o, const std::string& task)
{
    // A copy, because the caller's options must keep the task as it was given.
    BidsOptions resolved = o;
    // The user may have left --task out; with the resolved name in the field it differs from the
    // empty default, so every participant's process gets an explicit --task.
    resolved.selection.task = task;
    return levelArguments(resolved, "participant", kToParticipants, kBidsCommand);
}

// Unlike participantArguments, this passes the task on as given, so without --task none appears on
// the job's command line. Selected labels do go along, since their entry carries the group job's
// bit.
std::vector<std::string> groupJobArguments(const BidsOptions& o)
{
    return levelArguments(o, "group", kToGroupJob, kBidsGroup);
}

}  // namespace velmora::cli
