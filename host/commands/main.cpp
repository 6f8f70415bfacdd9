// velmora: the stand-in host as a command-line program.
#include <iostream>
#include <string>
#include <vector>

#include "host/commands/commands.h"
#include "host/common/input_error.h"

namespace {

// Builds the command line, parses it and hands over to the sub-command that was named. The list of
// registered commands drives what follows: the version flags, the help hint of a parse error and
// the final dispatch each walk it. What the chosen run function returns becomes the exit status.
const char* const kOverview = "velmora runs the Velmora latency-mapping plug-in (libVelmoraMap.so) on\n"
                              "fMRI data in open formats. It estimates, region by region or voxel by\n"
                              "voxel, the onset latency, duration, time-to-peak and amplitude of the\n"
                              "event-related BOLD response by fitting a piece-wise linear trapezoid.\n"
                              "\n"
                              "Start with `velmora demo`: it simulates a small study with known\n"
                              "responses, maps it and compares what was planted with what was found.\n"
                              "Then `velmora run --help` for your own data.";

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{kOverview, "velmora"};
    app.set_version_flag("--version", std::string("velmora ") + VELMORA_VERSION);
    // Zero sub-commands must be accepted, so that velmora alone reaches the help at the end.
    app.require_subcommand(0, 1);
    app.footer("Exit status: 0 success, 1 the run ended early, 2 bad input.");

    const std::vector<velmora::cli::Command> commands = {
        velmora::cli::addInfoCommand(app), velmora::cli::addRunCommand(app), velmora::cli::addSimulateCommand(app),
        velmora::cli::addDemoCommand(app), velmora::cli::addBidsCommand(app),
        velmora::cli::addDesignCommand(app)};
    velmora::cli::setCommandLine(argc, argv);
    // Every subcommand takes --version too, as BIDS Apps do.
    for (const velmora::cli::Command& command : commands)
        command.app->set_version_flag("--version", std::string("velmora ") + VELMORA_VERSION);

    // CLI11 throws help and version requests as types derived from ParseError, so their handlers
    // must stand before the general one; otherwise --help would end as bad input.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Unknown flags, missing values and the like are bad input too; point
        // to the help of the command that was being read.
        std::string help = "velmora --help";
        // A sub-command counts as parsed once its reading has begun, even if it then fails: an
        // unknown flag after velmora run gives the hint velmora run --help, while a mistake with
        // no sub-command keeps the general hint.
        for (const velmora::cli::Command& command : commands)
            if (command.app->parsed())
                help = "velmora " + command.app->get_name() + " --help";
        std::cerr << "velmora: " << e.what() << " (see " << help << ")\n";
        return velmora::cli::kExitBadInput;
    }

    for (const velmora::cli::Command& command : commands)
        if (command.app->parsed())
            return command.run();

    // Reached when no sub-command was given, which counts as success.
    std::cout << app.help();
    return 0;
}
