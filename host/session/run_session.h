// One run of the plug-in over a loaded study: the workspace, the answerer,
// the output folder and the hooks that show the log, the messages and the
// busy spinner and save the maps. Shared by `velmora run` and `velmora demo`.
#ifndef VELMORA_HOST_CLI_RUN_SESSION_H
#define VELMORA_HOST_CLI_RUN_SESSION_H

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/analysis/series_preparation.h"
#include "host/answers/answers.h"
#include "host/answers/cli_answerer.h"
#include "host/inputs/study.h"
#include "host/outputs/map_writer.h"
#include "host/outputs/output_plan.h"
#include "host/session/run_record.h"
#include "host/standin/workspace.h"

namespace velmora::cli {

/// Default maps file name inside the output folder.
extern const char* const kDefaultMapsName;
/// The file inside the output folder that holds the plug-in's whole log
/// (velmora run, velmora demo), written once the run has ended.
extern const char* const kLogFileName;

struct SessionOptions {
    std::string pluginPath;    ///< empty: the plug-in built beside the program
    std::string outDir = ".";  ///< the plug-in's tables and curve files land here
    int glmFirBins = 0;
    std::ostream* log = nullptr;     ///< the log pane (standard output); null: not shown
    std::ostream* report = nullptr;  ///< dialogs, messages, warnings (standard error); null: not shown
    /// Each dialog and its answer ("velmora: ? ..."); null: in `report`.
    std::ostream* dialogs = nullptr;
    bool spinner = false;            ///< draw the busy spinner on standard error
    Prompter* prompter = nullptr;    ///< ask unanswered dialogs; null: take defaults
    nlohmann::json inputs;           ///< the inputs, recorded in the maps' sidecar
    /// Lines for `report` once every input is accepted, just before the
    /// plug-in starts (a bad input stays a single line).
    std::vector<std::string> notes;
    bool datasetDescription = true;  ///< write dataset_description.json beside the maps
    /// Every input file, checked against every output before the run (an
    /// output never replaces an input).
    std::vector<NamedInput> inputFiles;
    /// The region files come from this table (for messages about clashes).
    std::string regionsSource;
    bool reportPlanned = false;  ///< report.html will be written into the output folder
    /// How the series are prepared before the plug-in reads them (each part
    /// not given: the answers file's record, else the default).
    PreparationRequest preparation;
    /// Reads a confounds file; null: from disk.
    std::function<std::string(const std::string& path)> readText;
};


/// The context the up-front answer checks need, from a loaded study.
DialogContext dialogContext(const Study& study, int glmFirBins, bool canPrompt);

/// The checks `velmora run` makes once the study is loaded, before the
/// plug-in starts: the deconvolution design (glmFirBins > 0) and every
/// answer against its dialog's bounds. Throws InputError; returns the
/// warnings, the study loader's first.
std::vector<std::string> checkBeforeRun(const Study& study, const AnswerSet& answers, int glmFirBins, bool canPrompt);

/// One note per run saying which TR is used and where it came from (TR unit
/// mix-ups are common).
std::vector<std::string> repetitionTimeNotes(const Study& study);

/// Runs the plug-in once. Throws InputError, before anything is written,
/// when the plug-in cannot be loaded, the output folder cannot be created or
/// the outputs fail checkOutputPlan (a maps path chosen in the dialog is
/// checked when it is chosen: a clash is then bad input found during the run).
/// The study's time courses are moved into the workspace.
/// The plug-in writes its tables and curve files into a working folder
/// inside the output folder (".velmora-work-<pid>"); after the run each
/// complete file is moved to the output folder (replacing what is there,
/// never writing through a symbolic link), each file the plug-in could not
/// write completely is removed and reported in writeErrors.
/// The record holds the answers, conditions, access mode, regions, grid,
/// workspace, the preparation and maps stage times and the files written;
/// runRequest adds the host's statistics and the later stages.
RunRecord runSession(Study& study, const AnswerSet& answers, const SessionOptions& options);

/// The settings a run's report shows: the run's inputs (`inputs`, as the
/// maps' sidecars hold them) and, under "preparation", the line of what the
/// series went through (filter, detrending, the confound columns regressed).
nlohmann::json reportSettings(const nlohmann::json& inputs, const RunRecord& record);

/// The one line that tells about outputs that could not be written: the
/// first of `writeErrors` and how many more there were.
std::string incompleteOutputsLine(const std::vector<std::string>& writeErrors);

/// A log line for a UTF-8 terminal: valid UTF-8 is kept, anything else is
/// taken as Latin-1 (the plug-in's own texts, e.g. its 0xB1 plus-minus sign).
std::string logLineForTerminal(const std::string& line);

}  // namespace velmora::cli

#endif
