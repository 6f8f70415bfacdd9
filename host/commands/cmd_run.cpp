// velmora run: the plug-in's run on a study in open formats.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "common/thread_count.h"
#include "host/bids/auto_mask.h"
#include "host/commands/commands.h"
#include "host/commands/interrupts.h"
#include "host/common/display_text.h"
#include "host/common/input_error.h"
#include "host/nifti/image_formats.h"
#include "host/session/run_command.h"
#include "host/session/run_options.h"

namespace velmora::cli {

namespace {

// Takes a study from the command line to runRequest, which does the analysis. addRunCommand binds
// the flags to a RunRequest; runRun then checks that the named files exist, replaces --mask auto
// by a mask made in memory, and chooses where log, messages and dialogs go. The order matters: the
// existence check knows the word "auto" but not the name that useAutoMask puts in its place.
// Values that need the files' contents are left to the run itself.
const char* const kRunUsage =
    "Runs one latency-mapping analysis. Inputs (each checked before the plug-in\n"
    "starts; a bad one stops with a one-line message and exit status 2):\n"
    "  --bold FILE      4D NIfTI-1/2 series (.nii, .nii.gz), repeat per run in linking order;\n"
    "                   TR from --tr, else the BIDS sidecar's RepetitionTime, else pixdim[4]\n"
    "                   in the header's time unit (s, ms or us)\n"
    "  --events FILE    BIDS events.tsv per --bold (onset, duration in s, trial_type)\n"
    "  --rois FILE      3D label image on the BOLD grid: each label is one region\n"
    "  --roi-names FILE dseg.tsv with index and name columns (default names label-N)\n"
    "  --mask FILE      3D mask on the BOLD grid for access mode 3 (auto: from the mean BOLD)\n"
    "  --anat FILE      3D anatomical volume on any grid (the current VMR); the report's\n"
    "                   map montages lie over it, sampled at the BOLD voxel centres\n"
    "The plug-in's dialogs are answered by the flags below, then by --answers FILE,\n"
    "then on the terminal (when standard input is one), else by their defaults.\n"
    "An answer outside a dialog's bounds is an error. Tables and curve files go to\n"
    "--out; the maps to --maps-out (default OUT/latency.nii.gz) with JSON sidecars;\n"
    "the answers used are saved beside them for repeating the run with --answers.\n"
    "The plug-in's log goes to OUT/velmora.log (with -v also to standard output),\n"
    "messages to standard error (with -v also each dialog and its answer).\n"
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

/// The name the mask of `--mask auto` goes by in messages and sidecars.
const char* const kAutoMaskName = "auto (from the mean BOLD)";

/// `--mask auto`: the brain mask of the BOLD series themselves, made as
/// velmora bids makes it (host/bids/auto_mask.h; a voxel in every run's
/// mask), handed to the run in memory. A series that cannot be read is
/// left for the run's own checks to report.
void useAutoMask(RunRequest& request)
{
    // Empty until the first series has been read; that series gives the mask its grid and its
    // first values.
    std::optional<image::Image> mask;
    int64_t voxels = 0;
    for (const std::string& path : request.inputs.bold) {
        image::Image series;
        try {
            series = image::readImage(path);
        } catch (const std::exception&) {
            // Nothing in the request has changed yet at this point, so the mask is still the word
            // "auto" and no reader is installed.
            return;
        }
        // One value per voxel, nonzero inside the brain.
        const std::vector<uint8_t> one = bids::autoMask(series);
        if (!mask) {
            mask.emplace();
            mask->path = kAutoMaskName;
            mask->grid = series.grid;
            mask->values.assign(one.begin(), one.end());
        } else if (mask->values.size() == one.size()) {
            // Keeps a voxel only if it is in the mask so far and in this run's: 1 1 0 combined
            // with 1 0 1 becomes 1 0 0. The result can therefore only shrink from run to run. A
            // series with another number of voxels is not combined, as its positions would not
            // correspond.
            for (size_t v = 0; v < one.size(); v++)
                mask->values[v] = mask->values[v] != 0.0f && one[v] != 0 ? 1.0f : 0.0f;
        }
    }
    if (!mask)
        return;
    // Counted before the mask is moved into the reader below; afterwards its values are gone from
    // here.
    for (float v : mask->values)
        voxels += v != 0.0f;
    std::cerr << "velmora: --mask auto: " << voxels << " voxels in the mean BOLD's brain mask\n";
    // From here on this name stands for the mask and must equal the one the reader compares with,
    // or the mask would not be found in memory.
    request.inputs.mask = kAutoMaskName;
    // The closure owns the image, so it outlives this function. Each call returns a copy and the
    // stored mask stays whole for another read. Any other path gives nullopt, meaning that it is
    // not held in memory.
    request.inputs.readImage = [mask = std::move(*mask)](const std::string& path) -> std::optional<image::Image> {
        if (path == kAutoMaskName)
            return mask;
        return std::nullopt;
    };
}

/// The first input file, in the order of the flags' help (every --bold,
/// every --events, --rois, --roi-names, --mask, --anat, --answers), that does
/// not exist: bad input with one line that says where a study to try comes
/// from. Other problems of a file are the loader's to report.
void requireInputFiles(const RunRequest& r)
{
    // Pairs of flag and path in the order in which they are checked, so that the message names the
    // flag whose file is absent.
    std::vector<std::pair<const char*, std::string>> files;
    for (const std::string& b : r.inputs.bold)
        files.emplace_back("--bold", b);
    for (const std::string& e : r.inputs.events)
        files.emplace_back("--events", e);
    // Optional inputs: an empty path means that the flag was not given and is passed over. For
    // --mask the word "auto" is no file either, but the same word after another flag is treated as
    // a path.
    for (const auto& [flag, path] : {std::pair{"--rois", r.inputs.rois}, std::pair{"--roi-names", r.inputs.roiNames},
                                     std::pair{"--mask", r.inputs.mask}, std::pair{"--anat", r.inputs.anat},
                                     std::pair{"--answers", r.answersFile}})
        if (!path.empty() && !(std::string(flag) == "--mask" && path == "auto"))
            files.emplace_back(flag, path);
    // F_OK asks for existence alone. A file that exists but cannot be read or parsed passes here
    // and is reported by the loader. The first absent path throws, so a user sees one message even
    // when several are absent.
    for (const auto& [flag, path] : files)
        if (access(path.c_str(), F_OK) != 0)
            throw InputError(flag, host::displayPath(path) + ": no such file (velmora simulate --out DIR writes a study to try; "
                                          "velmora run --help lists the inputs)");
}

// Takes the request by value because useAutoMask changes it; the options held by the command stay
// as parsed.
int runRun(RunRequest request)
{
    installInterruptHandlers();
    try {
        // Has to run before useAutoMask: the display name set there is not a file and would be
        // refused here as absent. It also spares the reading of large series when another input is
        // absent.
        requireInputFiles(request);
    } catch (const InputError& e) {
        std::cerr << "velmora: " << e.what() << "\n";
        return kExitBadInput;
    }
    if (request.inputs.mask == "auto")
        useAutoMask(request);
    // The log goes to OUT/velmora.log; -v shows it as it comes, and the
    // dialogs beside the messages.
    std::ostream noDialogs(nullptr);
    // Without -v the log pointer is null, while the dialogs get a stream without a buffer, which
    // drops what is written to it. The two are not interchangeable: a null dialogs pointer is what
    // -v uses to show the dialogs beside the messages. noDialogs is a local and has to outlive
    // runRequest.
    RunChannels channels;
    channels.log = request.verbose ? &std::cout : nullptr;
    channels.messages = &std::cerr;
    channels.dialogs = request.verbose ? nullptr : &noDialogs;
    // Judged by separate streams: questions need a terminal to answer on, the spinner one to be
    // drawn on. With standard error sent to a file, questions can still be asked but no spinner
    // characters end up in that file.
    channels.interactive = isatty(STDIN_FILENO) != 0;
    channels.spinner = isatty(STDERR_FILENO) != 0;
    return runRequest(request, channels).exitStatus;
}

}  // namespace

Command addRunCommand(CLI::App& app)
{
    // Shared with the returned action, because the flags are filled in after this function has
    // returned.
    auto options = std::make_shared<RunRequest>();
    RunRequest& o = *options;
    CLI::App* cmd = app.add_subcommand("run", "Map the response timing of your own study (NIfTI + BIDS events)");
    cmd->footer(kRunUsage);
    // The only input bound here that parsing itself insists on; a call without it stops before
    // runRun.
    cmd->add_option("--bold", o.inputs.bold, "4D BOLD series, once per run in linking order")
        ->required()
        ->type_name("FILE")
        ->group("Inputs");
    cmd->add_option("--events", o.inputs.events, "BIDS events.tsv, once per --bold")
        ->type_name("FILE")
        ->group("Inputs");
    // Called once per help heading, this and the three calls further down. CLI11 shows flags and
    // headings in the order they were added, so moving a call moves its flags in the help.
    addRunOptions(cmd, o, kRunCommand, "Inputs");
    cmd->add_option("--mask", o.inputs.mask,
                    "3D mask on the BOLD grid (access mode 3); auto: the brain mask of the mean BOLD, as velmora "
                    "bids makes it")
        ->type_name("FILE|auto")
        ->group("Inputs");
    cmd->add_option("--anat", o.inputs.anat, "anatomical volume shown as the current VMR (under the report's maps)")
        ->type_name("FILE")
        ->group("Inputs");
    addRunOptions(cmd, o, kRunCommand, "Preparation of the series");
    addRunOptions(cmd, o, kRunCommand, "Dialog answers");
    addRunOptions(cmd, o, kRunCommand, "Output");
    return {cmd, [options] { return runRun(*options); }};
}

}  // namespace velmora::cli
