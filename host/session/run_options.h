// The options of a run, declared once: the flag, its value's name, its help
// and help group, which commands take it, how it sets a RunRequest and how a
// request's value is written back as arguments. `velmora run` and `velmora
// bids` register their run options from this table, and the command line of
// each participant's process (local or a SLURM task) is generated from it,
// so a participant runs with exactly the options the dataset run was given,
// and so is the SLURM job of velmora bids's group level, from the options it
// reads. The Python module takes the options whose row says so as keywords
// of velmora.run, with the command's help unless the row states its own.
// The study's inputs (--bold, --events, --mask, --anat) and the dataset's
// selection are each command's own.
#ifndef VELMORA_HOST_SESSION_RUN_OPTIONS_H
#define VELMORA_HOST_SESSION_RUN_OPTIONS_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/session/run_command.h"

namespace velmora::cli {

/// The commands that take run options (a bit each).
enum RunSurface : unsigned {
    kRunCommand = 1u,   ///< velmora run
    kBidsCommand = 2u,  ///< velmora bids (participant level)
    kBidsGroup = 4u,    ///< read by velmora bids's group level too (with kBidsCommand), passed on to its job
};

/// An option as a keyword of the Python module's velmora.run.
struct PythonKeyword {
    bool taken = false;  ///< velmora.run takes the option
    /// The keyword's own help, stated only where its value differs from the
    /// flag's (its type, units, the values it takes or its default); empty:
    /// the command's help, word for word.
    std::string help;
    std::optional<long long> defaultValue;  ///< the default in the signature; none: None
};

struct RunOption {
    std::string flag;       ///< "--threshold"
    std::string valueName;  ///< "q=Q|p=P"; empty for a switch
    std::string group;      ///< help group
    unsigned surfaces = 0;  ///< RunSurface bits
    std::string help;       ///< velmora run's help
    std::string bidsHelp;   ///< velmora bids's help when it says more; empty: `help`
    std::string bidsGroup;  ///< velmora bids's help group when another; empty: `group`
    std::string bidsValueName;  ///< velmora bids's value name when another; empty: `valueName`
    /// Registers the option on `cmd`, storing into `request`, with `help`.
    std::function<CLI::Option*(CLI::App* cmd, RunRequest& request, const std::string& help)> add;
    /// The request's values as the option's arguments: each element one
    /// occurrence ("" for a switch); none when the option was not given or
    /// holds its default.
    std::function<std::vector<std::string>(const RunRequest& request)> values;
    PythonKeyword python;  ///< how velmora.run takes the option

    /// The option's Python keyword: the flag without dashes, '-' as '_'.
    std::string pythonKeyword() const;
    /// The keyword's help: its own (python.help), else the command's.
    const std::string& pythonHelp() const;
};

/// Every run option: within a help group in the order of the help, the
/// dialogs' answers last.
const std::vector<RunOption>& runOptions();

/// The options of `group` for `surface`, registered on `cmd` in table order.
void addRunOptions(CLI::App* cmd, RunRequest& request, RunSurface surface, const std::string& group);

/// The dialog-answer flags as run options (group "Dialog answers") for a
/// command with its own request (velmora design): each given flag appends
/// (key, text) to `flags`. withMapsOut: also --maps-out.
void addAnswerFlags(CLI::App* cmd, std::vector<std::pair<AnswerKey, std::string>>& flags, bool withMapsOut);

/// --high-pass and --detrend as run options (group "Preparation of the
/// series") for a command with its own request; withConfoundFiles: also
/// --confounds and --confound-columns.
void addPreparationFlags(CLI::App* cmd, PreparationRequest& preparation, bool withConfoundFiles);

/// The arguments that give `request`'s values of every option `surface`
/// takes, in table order: parsed by that command, they set the same values.
std::vector<std::string> runOptionArguments(const RunRequest& request, RunSurface surface);

}  // namespace velmora::cli

#endif
