// velmora simulate: a synthetic study with planted responses.
#include <iostream>
#include <memory>

#include "host/cli/commands.h"

namespace velmora::cli {

Command addSimulateCommand(CLI::App& app)
{
    CLI::App* cmd = app.add_subcommand("simulate", "Write a synthetic study with planted, known responses");
    return {cmd, [] {
                std::cerr << "velmora simulate: not available yet\n";
                return 1;
            }};
}

}  // namespace velmora::cli
