// velmora design: what a trial schedule can resolve with this analysis.
#include <iostream>
#include <memory>

#include "common/thread_count.h"
#include "host/commands/commands.h"
#include "host/commands/interrupts.h"
#include "host/common/input_error.h"
#include "host/design/design.h"
#include "host/session/run_command.h"
#include "host/session/run_options.h"

namespace velmora::cli {

namespace {

// Collects the flags of a design study in one DesignRequest and passes it to design::runDesign,
// which does the simulating and measuring. addDesignCommand ties each flag to a field, with
// addAnswerFlags and addPreparationFlags contributing the dialog and preparation flags.
// runDesignCommand then prints the resulting table and turns exceptions into exit statuses. The
// fields get their values during parsing, so the returned action is meant to be called after it.
const char* const kDesignUsage =
    "Plants changes of onset, duration and amplitude into your own trial schedule,\n"
    "simulates voxels with noise and runs the plug-in on them (access mode 3, the\n"
    "same estimation as velmora run, the series served from memory), once per\n"
    "setting: every combination of the dialog flags given as lists\n"
    "(--factor 1,2,4 --window 16000,20000). Prints, per setting, contrast-to-noise\n"
    "and planted change, the bias, SD and slope of the estimate, the share of bad\n"
    "fits, the change estimated without noise (the resampled step shows as equal\n"
    "values: those shifts the design cannot tell apart) and the participants a\n"
    "paired t test needs for the target power (or its power at --participants).\n"
    "A contrast design (--change-condition) also runs velmora run's contrast test\n"
    "in every simulated voxel: its power per change and its false-positive rate\n"
    "where no change is planted.\n"
    "Writes design_table.tsv, design_confusion.tsv (every measure per planted\n"
    "change), design.json and design.html into --out.\n"
    "\n"
    "Contrast-to-noise: the peak of one isolated trial's response above baseline\n"
    "divided by the noise's standard deviation, both in percent signal change; the\n"
    "noise is AR(1) (white with --ar1 0). --noise-from BOLD --mask MASK estimates\n"
    "both from your data: per mask voxel a least-squares fit of the series (percent\n"
    "of its mean) with each condition's canonical responses and a quadratic trend;\n"
    "contrast-to-noise = the condition's coefficient / the residuals' SD, AR(1) =\n"
    "their lag-1 autocorrelation; the medians over the mask are used.\n"
    "Exit status: 0 done, 1 an output could not be written, 2 bad input.\n";

// Standard output gets the table, while runDesign is given standard error as its stream;
// redirecting the table to a file therefore keeps the two apart.
int runDesignCommand(const design::DesignRequest& request)
{
    // Installed before the simulation starts, so that the handlers are in place for its whole
    // length.
    installInterruptHandlers();
    try {
        const design::DesignResult result = design::runDesign(request, std::cerr);
        design::printDesignTable(std::cout, result, request);
        return 0;
    } catch (const InputError& e) {
        // This handler has to stand before the general one. Handlers are tried in order, and the
        // one for std::exception would take an InputError too and return 1 instead of
        // kExitBadInput.
        std::cerr << "velmora: " << e.what() << "\n";
        return kExitBadInput;
    } catch (const std::exception& e) {
        // Whatever is not bad input ends here with status 1, which the usage text gives to an
        // output that could not be written.
        std::cerr << "velmora: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

Command addDesignCommand(CLI::App& app)
{
    auto options = std::make_shared<design::DesignRequest>();
    // Shorthand for the bindings below. The action captures the shared_ptr and not this reference,
    // because a reference would not keep the request alive after this function returns.
    design::DesignRequest& o = *options;
    CLI::App* cmd = app.add_subcommand("design", "What your trial schedule can resolve: simulate, map, measure power");
    // The schedule has two sources: events files given here, once per run, or a participant's runs
    // in a BIDS dataset, picked with the three flags that follow.
    cmd->add_option("--events", o.events, "BIDS events.tsv, once per run")->type_name("FILE")->group("Schedule");
    cmd->add_option("--bids", o.bids, "a BIDS dataset: the schedule of --participant-label's runs")
        ->type_name("DIR")
        ->group("Schedule");
    cmd->add_option("--participant-label", o.participant, "the participant of --bids")
        ->type_name("L")
        ->group("Schedule");
    cmd->add_option("--task", o.task, "the task of --bids (needed when there are several)")
        ->type_name("T")
        ->group("Schedule");
    cmd->add_option("--bold", o.bold, "a 4D series to take the TR and the volumes per run from")
        ->type_name("FILE")
        ->group("Schedule");
    // Mind the units: a TR of 2 s is 2000 here, whereas --response-step and the onset and duration
    // changes of --shift are in seconds.
    cmd->add_option("--tr", o.trMs, "repetition time in msec (overrides the series' header and sidecar)")
        ->type_name("MS")
        ->group("Schedule");
    cmd->add_option("--volumes", o.volumes, "volumes per run (without --bold)")->type_name("N")->group("Schedule");

    // Added ahead of the simulation flags, since CLI11 lists groups in its help in the order in
    // which they first appear.
    addAnswerFlags(cmd, o.answerFlags, false);
    addPreparationFlags(cmd, o.preparation, false);
    // The std::string is needed for the joining: two plain character pointers cannot be added.
    cmd->footer(std::string(kDesignUsage) +
                "The dialog flags take comma-separated lists (all but --condition); --mode is 3.\n");

    cmd->add_option("--response", o.response,
                    "response shape: TSV with columns time (s) and response, or a curve file of an earlier run "
                    "(.dat, with --response-step); default: canonical double-gamma")
        ->type_name("FILE")
        ->group("Simulation");
    // A curve file's rows carry no times, so the spacing has to come from here. A run with a TR of
    // 2 s and factor 4 has rows 2 / 4 = 0.5 s apart.
    cmd->add_option("--response-step", o.responseStepS,
                    "seconds between a curve file's rows (its run's TR / factor)")
        ->type_name("S")
        ->group("Simulation");
    cmd->add_option("--amplitude", o.amplitude, "peak of one trial's response in percent signal change (default 1)")
        ->type_name("PSC")
        ->group("Simulation");
    // Together with --amplitude this sets the noise, as contrast-to-noise is the peak divided by
    // the noise's standard deviation: a peak of 1 % at level 2 means a deviation of 0.5 %. The
    // delimiter splits "0.5,1,2" into three levels.
    cmd->add_option("--cnr", o.cnr, "contrast-to-noise levels, comma-separated (default 1)")
        ->delimiter(',')
        ->type_name("LIST")
        ->group("Simulation");
    cmd->add_option("--ar1", o.ar1, "AR(1) coefficient of the noise, 0 to below 1 (default 0: white)")
        ->type_name("R")
        ->group("Simulation");
    // Goes with the next two flags: the series, the voxels to estimate over, and the events that
    // tell the fit when the trials were.
    cmd->add_option("--noise-from", o.noiseFrom, "estimate contrast-to-noise and AR(1) from this 4D series")
        ->type_name("BOLD")
        ->group("Simulation");
    cmd->add_option("--mask", o.mask, "the voxels of --noise-from to estimate over")->type_name("MASK")->group(
        "Simulation");
    cmd->add_option("--noise-events", o.noiseEvents, "events of --noise-from (default: the first run's --events)")
        ->type_name("FILE")
        ->group("Simulation");
    // One list serves parameters with different units: 0.5 plants half a second into onset and
    // duration, but 0.5 percent signal change into amplitude. --change narrows which parameters
    // are meant.
    cmd->add_option("--shift", o.shifts,
                    "changes to plant, comma-separated: seconds of onset and duration, percent signal change of "
                    "amplitude (default 0.5,1,2)")
        ->delimiter(',')
        ->type_name("LIST")
        ->group("Simulation");
    cmd->add_option("--change", o.changes, "the parameters to change (default onset,duration,amplitude)")
        ->delimiter(',')
        ->type_name("LIST")
        ->group("Simulation");
    // Turns the design into a contrast: the change goes into this condition alone, --condition
    // stays as the reference, and the printed figures describe the difference of the two.
    cmd->add_option("--change-condition", o.changeCondition,
                    "a contrast: plant the changes into this condition and estimate it beside --condition (the "
                    "reference, default the first) in the same voxels; the figures are of the difference")
        ->type_name("NAME")
        ->group("Simulation");
    // Counts for each change and each contrast-to-noise level, so longer lists there multiply the
    // voxels to simulate.
    cmd->add_option("--voxels", o.voxels, "simulated voxels per change and contrast-to-noise level (default 500)")
        ->type_name("N")
        ->group("Simulation");
    cmd->add_option("--seed", o.seed, "seed of the noise and of the contrast test's resampling (default 1)")
        ->type_name("N")
        ->group("Simulation");
    // Reverses the question: without it the result is the number of participants that reaches
    // --power, with it the power that this number reaches.
    cmd->add_option("--participants", o.participants,
                    "the power at this many participants (default: the participants needed)")
        ->type_name("N")
        ->group("Power");
    cmd->add_option("--alpha", o.alpha, "two-sided level of the t test (default 0.05)")->type_name("A")->group("Power");
    // Takes a count or the word none. The help text is built from the constant, so it follows when
    // the default changes.
    cmd->add_option("--intervals", o.intervals,
                    "a contrast design: permutations of the contrast test in every simulated voxel (that of velmora "
                    "run --contrast), or none (default " +
                        std::to_string(kVoxelContrastResamplesDefault) + ")")
        ->type_name("B|none")
        ->group("Power");
    cmd->add_option("--power", o.power, "target power for the participants needed (default 0.8)")
        ->type_name("P")
        ->group("Power");
    // The one flag bound directly in this function that has a range check at parsing, 0 and
    // kMaxThreads included. The values of the others go to runDesign as parsed.
    cmd->add_option("--threads", o.threads,
                    "threads of the simulation and the plug-in's estimation; 0: every hardware thread (default: "
                    "VELMORA_THREADS, else 0); the results do not depend on it")
        ->type_name("N")
        ->check(CLI::Range(0, kMaxThreads))
        ->group("Output");
    cmd->add_option("--out", o.outDir, "folder for the tables, design.json and design.html (default: design)")
        ->type_name("DIR")
        ->group("Output");
    cmd->add_option("--plugin", o.pluginPath, "plug-in library (default: the one built beside velmora)")
        ->type_name("FILE")
        ->group("Output");
    return {cmd, [options] { return runDesignCommand(*options); }};
}

}  // namespace velmora::cli
