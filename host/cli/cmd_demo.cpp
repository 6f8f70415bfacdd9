// velmora demo: simulate, map and compare.
#include <iostream>
#include <memory>

#include "host/cli/commands.h"

namespace velmora::cli {

// Registers the demo subcommand on the app and pairs it with a handler that prints one notice to
// standard error and returns 1.
Command addDemoCommand(CLI::App& app)
{
    CLI::App* cmd = app.add_subcommand("demo", "Simulate a small study, map it and compare planted with found");
    return {cmd, [] {
                std::cerr << "velmora demo: not available yet\n";
                return 1;
            }};
}

}  // namespace velmora::cli
