// velmora simulate: a synthetic study with planted responses.
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/commands/commands.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/simulation/simulate.h"
#include "host/simulation/simulate_dataset.h"

namespace velmora::cli {

namespace {

// Writes synthetic data with known responses, either as one small study or, with --participants,
// as a BIDS dataset. runSimulate is the entry for both: it rejects flags that do not fit together,
// checks the output folder, and then continues itself or hands over to runSimulateDataset. Both
// paths start from a ready-made design, overwrite what the user's flags set, and pass it to a
// writer whose returned paths are printed. The checks come before the writers, so a refused
// request leaves no files behind.
const char* const kSimulateUsage =
    "Writes a synthetic study with planted, known responses into DIR (a new or\n"
    "empty folder; --force writes into one that holds files), as the\n"
    "files a user would bring: two 4D BOLD runs (NIfTI, BIDS sidecars with\n"
    "RepetitionTime), their events.tsv, a region label image with its dseg.tsv,\n"
    "a mask of every voxel, and planted.tsv with each region's response shape.\n"
    "Three regions carry\n"
    "trapezoid responses with different onsets, durations and amplitudes after\n"
    "jittered trials; every voxel has Gaussian noise. Map it with\n"
    "  velmora run --bold RUN1 --bold RUN2 --events EV1 --events EV2 \\\n"
    "              --rois DSEG.nii.gz --roi-names DSEG.tsv --out RESULTS\n"
    "or voxel by voxel, responsive and silent voxels alike, with --mask MASK --mode 3.\n"
    "With --participants N it writes a BIDS dataset instead: DIR/bids (raw),\n"
    "DIR/derivatives/preproc (preprocessed series and brain masks in space\n"
    "SimTemplate), DIR/atlas (the planted regions) and DIR/planted.tsv; map it with\n"
    "  velmora bids DIR/bids OUT participant --rois DIR/atlas/tpl-SimTemplate_atlas-planted_dseg.nii.gz \\\n"
    "              --roi-names DIR/atlas/tpl-SimTemplate_atlas-planted_dseg.tsv\n";

// Several defaults are marks for "not given" and not values to use: seed 0 and a negative noise
// keep what the design has, and 0 participants selects the single study.
struct SimulateOptions {
    std::string outDir;
    // As 0 means "keep the design's seed", an explicit --seed 0 gives the same study as no flag at
    // all.
    uint32_t seed = 0;
    // Negative because 0 is a valid choice, a study without noise; the flag's range keeps users
    // from entering a negative value.
    double noise = -1;
    int participants = 0;             ///< --participants N: a BIDS dataset of N participants
    bool force = false;               ///< --force: write into a folder that holds files
    int sessions = 0;                 ///< --sessions K (with --participants)
    std::string secondTrialType;      ///< --second-trial-type NAME (with --participants)
    std::vector<std::string> shifts;  ///< --onset-shift L[:REGION]=SECONDS (with --participants)
    double drift = 0;                 ///< --drift PERCENT
    // Optional and not a plain number, since a shift of 0 is meaningful: two conditions with the
    // same responses, which differs from having one condition.
    std::optional<double> shift;  ///< --shift S: two conditions, the second's responses S s later
};

/// The second condition of a study with --shift.
const char* const kFirstCondition = "congruent";
const char* const kSecondCondition = "incongruent";

// Turns a design with one condition into one with two; without --shift the design stays untouched.
// Both the single study and the dataset go through here.
void applyShift(const SimulateOptions& options, StudyDesign& design)
{
    if (!options.shift)
        return;
    // Must come before the next assignment, which overwrites the condition: its old name lives on
    // as the task.
    design.task = design.condition;
    design.condition = kFirstCondition;
    design.secondCondition = kSecondCondition;
    design.secondShiftS = *options.shift;
}

/// Refuses an --out that holds anything (unless --force): the study's
/// files would replace some of what is there and leave the rest beside
/// them, a mix that is neither study. A new or empty folder is fine.
void checkOutFolder(const SimulateOptions& options)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Looks at the path itself without following a link, so a link that leads nowhere still counts
    // as existing and is refused below as not being a folder. If the path is new or cannot be
    // looked up, there is nothing to protect here and the writer goes ahead.
    const fs::file_status status = fs::symlink_status(options.outDir, ec);
    if (ec || !fs::exists(status))
        return;
    // Follows links, so a link to a folder is accepted. Tested before --force, which permits
    // writing into a filled folder but cannot turn a file into one.
    if (!fs::is_directory(fs::status(options.outDir, ec)))
        throw InputError("--out", options.outDir + " exists and is not a folder");
    if (options.force)
        return;
    // An iterator that differs from the end iterator has found an entry, hidden files included. A
    // folder that cannot be listed yields the end iterator and sets ec, so it is refused as well.
    if (fs::directory_iterator(options.outDir, ec) != fs::directory_iterator() || ec)
        throw InputError("--out", options.outDir +
                                      " is not empty; simulate into a new or empty folder (--force writes over it)");
}

/// Parses --onset-shift L[:REGION]=SECONDS against the design; throws
/// InputError.
OnsetShift parseShift(const std::string& text, const DatasetDesign& design)
{
    // In "3:early=2" the colon is at 1 and the equals sign at 7: the participant is "3", the
    // region the 7 - 1 - 1 = 5 characters "early", and the seconds 2. A sign that is absent gives
    // npos, the largest value, so std::min picks whichever comes first.
    const size_t eq = text.find('='), colon = text.find(':');
    const std::string who = text.substr(0, std::min(eq, colon));
    OnsetShift shift;
    // Without a colon before the equals sign the region stays empty, which stands for all planted
    // regions.
    shift.region = colon < eq ? text.substr(colon + 1, eq - colon - 1) : "";
    // The participant may be written as a bare number or as a BIDS label: "sub-3" and "3" mean the
    // same.
    const std::optional<double> p = parseNumber(who.rfind("sub-", 0) == 0 ? who.substr(4) : who);
    // NAN marks both an absent equals sign and a text that is no number, so that one test below
    // covers the two.
    const double seconds = eq == std::string::npos ? NAN : parseNumber(text.substr(eq + 1)).value_or(NAN);
    // An empty region is valid from the start; any other name has to match one of the design's
    // responses.
    bool known = shift.region.empty();
    for (const PlantedResponse& r : design.study.responses)
        known |= r.name == shift.region;
    // The whole-seconds test is written as a negated equality because NAN equals nothing, itself
    // included, so it fails here too. Testing !p first keeps the later terms from reading an empty
    // optional.
    if (!p || *p != std::floor(*p) || *p < 1 || *p > design.participants || !(seconds == std::floor(seconds)) || !known)
        throw InputError("--onset-shift",
                         "'" + text + "': expected PARTICIPANT[:REGION]=SECONDS, a participant of 1 to " +
                             std::to_string(design.participants) + ", a planted region and whole seconds");
    shift.participant = int(*p);
    shift.seconds = seconds;
    return shift;
}

// Expects that runSimulate has already checked the flags and the output folder. Returns 0, or
// kExitBadInput when a shift is malformed or the writing throws.
int runSimulateDataset(const SimulateOptions& options)
{
    DatasetDesign design = datasetSimulation(options.participants);
    if (options.seed != 0)
        design.study.seed = options.seed;
    // Zero passes this test and gives a dataset without noise; only the negative default leaves
    // the design's own level.
    if (options.noise >= 0)
        design.study.noisePercent = options.noise;
    design.sessions = options.sessions;
    design.secondTrialType = options.secondTrialType;
    design.study.driftPercent = options.drift;
    applyShift(options, design.study);
    try {
        // Parsed after the design is complete, since parseShift checks against its participants
        // and regions, and before the writer starts, so a bad shift leaves no files.
        for (const std::string& text : options.shifts)
            design.shifts.push_back(parseShift(text, design));
        const SimulatedDataset d = writeDatasetSimulation(design, options.outDir);
        std::cout << "bids:        " << d.raw << "\nderivatives: " << d.derivatives << " (space-" << design.space
                  << ")\natlas:       " << d.atlas << "\natlas names: " << d.atlasNames
                  << "\nplanted:     " << d.planted << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "velmora: " << e.what() << "\n";
        return kExitBadInput;
    }
}

int runSimulate(const SimulateOptions& options)
{
    // These flags have a meaning only in a dataset, so they are refused here and not silently
    // ignored.
    if (options.participants == 0 &&
        (options.sessions > 0 || !options.secondTrialType.empty() || !options.shifts.empty())) {
        // Names one flag even if several were given: --sessions first, then --onset-shift, and
        // --second-trial-type only when it stands alone.
        std::cerr << "velmora: "
                  << (options.sessions > 0     ? "--sessions"
                      : options.shifts.empty() ? "--second-trial-type"
                                               : "--onset-shift")
                  << ": only with --participants N\n";
        return kExitBadInput;
    }
    // The name becomes a field of a tab-separated file, where a tab or line break would split it.
    // BIDS reads n/a as a missing value, and a name equal to the design's condition would merge
    // the two trial types.
    const std::string& second = options.secondTrialType;
    if (!second.empty() && (second.find_first_of("\t\r\n") != std::string::npos || second == "n/a" ||
                            second == demoSimulation().condition)) {
        std::cerr << "velmora: --second-trial-type: '" << second << "' cannot be a trial type beside '"
                  << demoSimulation().condition << "' (no tab or line break, not n/a)\n";
        return kExitBadInput;
    }
    try {
        // Placed before the branch, so that the single study and the dataset are held to the same
        // rule.
        checkOutFolder(options);
    } catch (const InputError& e) {
        std::cerr << "velmora: " << e.what() << "\n";
        return kExitBadInput;
    }
    if (options.participants > 0)
        return runSimulateDataset(options);
    // The same design that velmora demo starts from, so without further flags this writes the
    // study that the demo maps.
    StudyDesign design = demoSimulation();
    if (options.seed != 0)
        design.seed = options.seed;
    if (options.noise >= 0)
        design.noisePercent = options.noise;
    design.driftPercent = options.drift;
    applyShift(options, design);
    try {
        const SimulatedStudy study = writeSimulation(design, options.outDir);
        // Series and events belong together by index. Confounds may be fewer than the runs or
        // absent, hence the test before the access.
        for (size_t r = 0; r < study.bold.size(); r++)
            std::cout << "bold:      " << study.bold[r] << "\nevents:    " << study.events[r] << "\n"
                      << (r < study.confounds.size() ? "confounds: " + study.confounds[r] + "\n" : "");
        std::cout << "rois:      " << study.rois << "\nroi-names: " << study.roiNames << "\nmask:      " << study.mask
                  << "\nplanted:   " << study.planted << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "velmora: " << e.what() << "\n";
        return kExitBadInput;
    }
}

}  // namespace

Command addSimulateCommand(CLI::App& app)
{
    auto options = std::make_shared<SimulateOptions>();
    CLI::App* cmd = app.add_subcommand("simulate", "Write a synthetic study with planted, known responses");
    cmd->footer(kSimulateUsage);
    cmd->add_option("--out", options->outDir, "folder of the study: new or empty (created if missing)")
        ->required()
        ->type_name("DIR");
    cmd->add_flag("--force", options->force, "write into --out even when it holds files (they may be replaced)");
    cmd->add_option("--seed", options->seed, "seed of the noise and the trial jitter (default: the demo's study)")
        ->type_name("N");
    // The range starts at 0, which keeps the negative default free to mean that the flag was not
    // given.
    cmd->add_option("--noise", options->noise, "noise standard deviation in percent of the baseline (default 0.5)")
        ->type_name("PERCENT")
        ->check(CLI::Range(0.0, 100.0));
    cmd->add_option("--drift", options->drift,
                    "drift as preprocessed series keep it: per voxel a linear drift of 0.5 to 1.5 times PERCENT of "
                    "the baseline over each run, a slow cosine of half that, and motion that leaks into the series, "
                    "its parameters in an fMRIPrep-style desc-confounds_timeseries.tsv per run (default 0: none)")
        ->type_name("PERCENT")
        ->check(CLI::Range(0.0, 100.0));
    // Because 0 is outside the range, a count of 0 in runSimulate can only mean that the flag was
    // left out. The same holds for --sessions below.
    cmd->add_option("--participants", options->participants,
                    "write a BIDS dataset of N participants (raw, derivatives in space-SimTemplate, an atlas)")
        ->type_name("N")
        ->check(CLI::Range(1, 99));
    cmd->add_option("--sessions", options->sessions,
                    "with --participants: K sessions per participant (ses-1 ...), each with its own noise")
        ->type_name("K")
        ->check(CLI::Range(1, 9));
    cmd->add_option("--second-trial-type", options->secondTrialType,
                    "with --participants: a second trial type without a response, listed first in the events of "
                    "the even participants and second in the odd ones'")
        ->type_name("NAME");
    // Stored as text and parsed later, because the valid participants and regions are known only
    // once the design exists.
    cmd->add_option("--onset-shift", options->shifts,
                    "with --participants: seconds added to participant P's response onsets, in one planted region "
                    "(early, late, brief) or in all: P[:REGION]=SECONDS, e.g. 3:early=2 (repeat for more)")
        ->type_name("P[:REGION]=S");
    // Fills the optional only when the flag is given, so --shift 0 still produces two conditions.
    cmd->add_option("--shift", options->shift,
                    "two conditions: trials alternate between trial types congruent and incongruent, whose "
                    "responses start S seconds later (0: the same responses); compare them with "
                    "velmora run --contrast incongruent-congruent")
        ->type_name("S")
        ->check(CLI::Range(0.0, 10.0));
    return {cmd, [options] { return runSimulate(*options); }};
}

}  // namespace velmora::cli
