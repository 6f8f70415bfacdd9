// velmora demo: simulate a study, map it and compare planted with recovered.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/commands/commands.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/tee_stream.h"
#include "host/report/run_report.h"
#include "host/outputs/map_writer.h"
#include "host/session/run_session.h"
#include "host/simulation/demo_report.h"
#include "host/simulation/simulate.h"
#include "host/viewer/viewer.h"
#include "host/viewer/viewer_assets.h"

namespace velmora::cli {

namespace {

// Simulates a study whose responses are known, maps it with the plug-in and checks whether the
// planted values come back. addDemoCommand binds the flags to a shared DemoOptions, and runDemo
// does the work once the command's action is called: write the study, load it again, answer the
// dialogs, run the session, compare region by region, then write the optional pages. Both pages
// draw on the one RunRecord of the session, so they come after it has succeeded. The exit status
// doubles as the verdict: 0 means that the planted values were recovered.
const char* const kDemoUsage = "Simulates a small study with known responses (velmora simulate), runs the\n"
                               "full VOI-based analysis with single-trial statistics on it without asking\n"
                               "anything, and prints per region the planted onset, duration, time-to-peak\n"
                               "and amplitude next to those recovered. Takes a few seconds. Without --out\n"
                               "the files go to a new folder under the temporary folder (its path is shown).\n";

// The defaults hold for flags that are not given. An empty outDir makes runDemo create a temporary
// folder; pluginPath goes to the session as it is, empty included.
struct DemoOptions {
    std::string outDir;
    std::string pluginPath;
    int factor = 2;
    bool verbose = false;
    bool report = false;  ///< --report: write report.html beside the results
    bool viewer = false;  ///< --viewer: write viewer.html beside the results
};

// Kept in milliseconds because the window answer is given in them; the introduction divides by
// 1000 and prints 14 s.
constexpr double kWindowMs = 14000;
// Used for the printed texts only. The answer given to the run is the separate text "0.05" in
// runDemo, so the two have to be changed together.
constexpr double kConfidence = 0.05;

// mkdtemp needs a writable buffer ending in six X characters. It replaces them in place and
// creates the folder, so the pattern holds the real path on return. The folder is left in place
// when the demo ends, since its results are for the user.
std::string newTemporaryFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-demo-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(pattern + ": cannot create a temporary folder");
    return pattern;
}

// Returns 0 when the planted values were recovered, 1 when one was not or the viewer could not be
// written, the session's own status when that is not 0, and kExitBadInput for an exception that
// reaches the outer handler.
int runDemo(const DemoOptions& options)
{
    try {
        // Tested before the folder is made and the study simulated, so that a request that cannot
        // be met costs no run and leaves nothing behind.
        if (options.viewer && !viewer::niivueBuiltIn())
            throw InputError("--viewer", viewer::kNoNiivueReason);
        // A steady clock is not moved by changes of the system time. The span covers simulation,
        // mapping and comparison, but not the report and the viewer, which are written after it is
        // printed.
        const auto started = std::chrono::steady_clock::now();
        const std::string root = options.outDir.empty() ? newTemporaryFolder() : options.outDir;
        const StudyDesign design = demoSimulation();
        // Seconds between two resampled samples: a TR of 2000 ms with factor 2 gives 2000 / 1000.0
        // / 2 = 1 s. The comparison with the planted values uses the same step, so it must follow
        // the factor given to the run.
        const double stepS = design.trMs / 1000.0 / options.factor;

        std::cout << "Velmora demo: a simulated study with planted responses, mapped by the plug-in.\n\n"
                  << "Study: " << design.nx << "x" << design.ny << "x" << design.nz << " voxels of " << design.voxelMm
                  << " mm, " << design.runs << " runs at TR " << design.trMs << " ms, " << design.trialsPerRun
                  << " trials per run " << design.gapMinS << "-" << design.gapMaxS << " s apart, noise "
                  << design.noisePercent << " % per voxel;\n       " << design.responses.size()
                  << " regions with trapezoid responses (rise, plateau, fall).\n"
                  << "Analysis: access mode 1 (one unit per region), interpolation factor " << options.factor
                  << " (step " << stepS << " s), " << kWindowMs / 1000 << " s window, return to baseline,\n"
                  << "       single-trial statistics at the " << kConfidence << " level.\n\n"
                  << std::flush;

        // The study goes to disk and comes back through loadStudy, so the demo takes the path of a
        // study given as files. The mask is not passed on, because the analysis here is by region
        // (mode 1).
        const SimulatedStudy files = writeSimulation(design, root + "/study");
        StudyInputs inputs;
        inputs.bold = files.bold;
        inputs.events = files.events;
        inputs.rois = files.rois;
        inputs.roiNames = files.roiNames;
        Study study = loadStudy(inputs);

        const std::string results = root + "/results";
        AnswerSet answers;
        // Answers to the dialogs, as text. The window is cast to int first because std::to_string
        // of a double would give "14000.000000" instead of "14000".
        const std::pair<AnswerKey, std::string> given[] = {
            {AnswerKey::Mode, "1"},
            {AnswerKey::Condition, design.condition},
            {AnswerKey::Factor, std::to_string(options.factor)},
            {AnswerKey::Interpolate, "yes"},
            {AnswerKey::Window, std::to_string(int(kWindowMs))},
            {AnswerKey::SingleTrial, "yes"},
            {AnswerKey::Confidence, "0.05"},
            {AnswerKey::ReturnToBaseline, "yes"},
            {AnswerKey::MapsOut, results + "/" + kDefaultMapsName},
        };
        for (const auto& [key, text] : given)
            answers.setFromFlag(key, text, "demo");
        // Needs the loaded study for its context, and comes before the results folder is made, so
        // a rejected answer ends the demo before the session starts.
        validateAnswers(answers, dialogContext(study, 0, false));

        // Must precede the opening of the log: an ofstream creates a file but not the folder it
        // lies in.
        if (!makeDirectories(results))
            throw InputError(results, "cannot create the folder");
        // The log file holds the log, the dialogs and the messages either
        // way; -v shows them on the terminal too.
        std::ofstream logFile(results + "/" + kLogFileName);
        // Both tees write to the one log file and differ in their terminal side: the log goes to
        // standard output, messages to standard error. The session holds plain pointers to these
        // locals, so they have to live until runSession returns.
        host::TeeStream logShown(logFile, &std::cout), reportShown(logFile, &std::cerr);
        SessionOptions session;
        session.pluginPath = options.pluginPath;
        session.outDir = results;
        // The cast gives both branches of the conditional one type; pointers to a TeeStream and to
        // an ofstream have no common type the compiler would pick by itself.
        session.log = options.verbose ? static_cast<std::ostream*>(&logShown) : &logFile;
        session.report = options.verbose ? static_cast<std::ostream*>(&reportShown) : &logFile;
        // Paths under their flag names; the report's settings are built from this same list
        // further down.
        session.inputs = {
            {"bold", inputs.bold}, {"events", inputs.events}, {"rois", inputs.rois}, {"roi-names", inputs.roiNames}};
        const RunRecord result = runSession(study, answers, session);
        // Leaves before the workspace is dereferenced for the comparison. Outputs that could not
        // be written get their own message; otherwise the user is pointed to the log.
        if (result.exitStatus != 0) {
            for (const std::string& e : result.errors)
                std::cerr << "velmora: " << e << "\n";
            if (!result.writeErrors.empty())
                std::cerr << "velmora: " << incompleteOutputsLine(result.writeErrors) << "\n";
            else
                std::cerr << "velmora: the run ended early; its log is in " << results << "/" << kLogFileName << "\n";
            return result.exitStatus;
        }

        bool allRecovered = true;
        for (const DemoRegion& region :
             collectDemoRegions(design, *result.workspace, result.singleTrialSummaries, stepS)) {
            printDemoRegion(std::cout, region, stepS, kConfidence);
            std::cout << "\n";
            // Unlike a short-circuiting &&, this judges each region, and a single miss keeps the
            // verdict false for the rest of the loop.
            allRecovered &= recovered(region, stepS);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << "Planted values follow the plug-in's definitions: times are counted in samples of\n"
                  << stepS << " s after the trial onset and 0.1 s is added to each. Onset = the last baseline\n"
                  << "sample; duration = from it to the end of the plateau, both counted; time-to-peak =\n"
                  << "from it to the peak (the plateau's middle); amplitude = plateau height in percent\n"
                  << "signal change. 'ok': the average-trial value is within one sample (times) or 10 %\n"
                  << "(amplitude) of the planted one.\n\n"
                  << (allRecovered ? "All planted onsets, times-to-peak and amplitudes were recovered"
                                   : "Some planted values were NOT recovered")
                  << " (in " << std::fixed << std::setprecision(1) << seconds << " s).\n"
                  << "Study:   " << root << "/study\n"
                  << "Results: " << results << " (maps " << kDefaultMapsName << ", tables, curve files, " << kLogFileName << ")\n";
        if (options.report) {
            report::ReportInput page = result.reportInput(results);
            page.settings = reportSettings(session.inputs, result);
            // The report is written before the viewer, so the link follows the flag and not a
            // finished file.
            page.viewerLink = options.viewer ? viewer::kViewerFileName : "";
            page.affine = study.grid.affine();
            report::writeRunReport(page, std::cout);
        }
        if (options.viewer && result.maps) {
            viewer::ViewerRun page;
            // The page borrows the workspace, the regions and the tables by pointer. Their owners,
            // result and study, live to the end of the try block and so outlast writeViewer.
            page.workspace = result.workspace.get();
            page.grid = study.grid;
            page.answers = result.answers;
            page.mapsPrefix = mapsPrefix(result.maps->all);
            page.outDir = results;
            page.regions = &study.rois;
            try {
                page.unitEstimates = &result.unitEstimates();
            } catch (const std::exception&) {
                // A run without the table: the page shows no region rows.
            }
            page.regionFiles = &result.regionFiles();
            page.title = "Velmora demo: planted responses, recovered";
            // Comes before the verdict: a viewer that cannot be written gives 1 even when the
            // planted values were recovered.
            if (!viewer::writeViewer(page, std::cout))
                return 1;
        }
        return allRecovered ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "velmora: " << e.what() << "\n";
        return kExitBadInput;
    }
}

}  // namespace

Command addDemoCommand(CLI::App& app)
{
    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned. The lambda's copy of the shared_ptr keeps the struct alive until then.
    auto options = std::make_shared<DemoOptions>();
    CLI::App* cmd = app.add_subcommand("demo", "Simulate a small study, map it and compare planted with recovered");
    cmd->footer(kDemoUsage);
    cmd->add_option("--out", options->outDir, "folder for the study and the results (default: a new temporary one)")
        ->type_name("DIR");
    // The range includes both ends, so 1 (no finer step than the TR) is accepted.
    cmd->add_option("--factor", options->factor, "interpolation factor (default 2)")
        ->type_name("F")
        ->check(CLI::Range(1, 4));
    cmd->add_option("--plugin", options->pluginPath, "plug-in library (default: the one built beside velmora)")
        ->type_name("FILE");
    cmd->add_flag("-v,--verbose", options->verbose,
                  "show the plug-in's log and the dialogs on the terminal (they are in RESULTS/velmora.log either way)");
    cmd->add_flag("--report", options->report, "also write report.html (plots, tables, map montages) into the results");
    cmd->add_flag("--viewer", options->viewer, "also write viewer.html (the maps in an interactive viewer) into the results");
    return {cmd, [options] { return runDemo(*options); }};
}

}  // namespace velmora::cli
