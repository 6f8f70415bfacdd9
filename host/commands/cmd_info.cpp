// velmora info [PLUGIN]: the plug-in's six texts.
#include <iostream>
#include <memory>
#include <string>

#include "host/commands/commands.h"
#include "host/common/input_error.h"
#include "host/standin/plugin_loader.h"

namespace velmora::cli {

namespace {

// Loads the plug-in library and prints the texts it reports about itself, without running an
// analysis. addInfoCommand takes the optional path and runInfo opens the library, ending with
// kExitBadInput when that fails.
const char* const kInfoUsage = "Print the six texts the plug-in library gives the host: name, description,\n"
                               "author, generic-loader registration, help file and interface script.\n"
                               "PLUGIN defaults to the libVelmoraMap.so built beside this program.\n";

struct InfoOptions {
    std::string plugin;
};

int runInfo(const InfoOptions& options)
{
    // The path is settled first, so that the error message and the output both name the library
    // really tried, the default one included.
    const std::string path = options.plugin.empty() ? host::defaultPluginPath() : options.plugin;
    std::string error;
    const std::unique_ptr<host::PluginLibrary> lib = host::PluginLibrary::open(path, error);
    // A null library signals failure; the reason is then in the error text that open was given to
    // fill.
    if (!lib) {
        std::cerr << "velmora: " << path << ": cannot load the plug-in (" << error << ")\n";
        return kExitBadInput;
    }
    // The quotes show where the script's text starts and ends, even when it is empty.
    std::cout << "Plug-in:       " << path << "\n"
              << "Name:          " << lib->name() << "\n"
              << "Description:   " << lib->description() << "\n"
              << "Author:        " << lib->author() << "\n"
              << "Registration:  " << lib->registration() << "\n"
              << "Help file:     " << lib->helpFile() << "\n"
              << "GUI script:    \"" << lib->guiScript() << "\"\n";
    return 0;
}

}  // namespace

Command addInfoCommand(CLI::App& app)
{
    auto options = std::make_shared<InfoOptions>();
    CLI::App* cmd = app.add_subcommand("info", "Show the plug-in's name, description and other texts");
    cmd->footer(kInfoUsage);
    // A name without dashes makes this a positional argument in CLI11, and it may be left out.
    cmd->add_option("plugin", options->plugin, "Plug-in library (default: the one built beside velmora)");
    return {cmd, [options] { return runInfo(*options); }};
}

}  // namespace velmora::cli
