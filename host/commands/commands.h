// The sub-commands of velmora. Each command file (cmd_*.cpp) holds its usage
// text, the options it registers with CLI11 and the function that runs it;
// velmora bids's own options are a table of their own (bids_options.h), from
// which its processes' command lines are generated too.
#ifndef VELMORA_HOST_CLI_COMMANDS_H
#define VELMORA_HOST_CLI_COMMANDS_H

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace velmora::cli {

/// A registered sub-command: its CLI11 node and the function that runs it
/// after parsing and returns the exit status.
struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;
};

/// Each registers its sub-command (usage, options) with `app` and returns it
/// with the function that runs it.
Command addInfoCommand(CLI::App& app);
Command addRunCommand(CLI::App& app);
Command addSimulateCommand(CLI::App& app);
Command addDemoCommand(CLI::App& app);
Command addBidsCommand(CLI::App& app);
Command addDesignCommand(CLI::App& app);

/// The program's arguments as given (set by main), for the records of the
/// outputs (the GeneratedBy of a derivative dataset).
void setCommandLine(int argc, char** argv);
const std::vector<std::string>& commandLine();

}  // namespace velmora::cli

#endif
