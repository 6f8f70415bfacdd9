// Running another program and collecting what it prints: the scheduler's
// command-line tools (sbatch, scontrol, sacct) are called this way. The
// program is started directly from an argument vector (searched on PATH),
// never through a shell, so no argument is ever parsed as shell syntax.
#ifndef VELMORA_HOST_COMMON_PROGRAM_H
#define VELMORA_HOST_COMMON_PROGRAM_H

#include <string>
#include <vector>

namespace velmora::host {

/// What a finished program left behind.
struct ProgramResult {
    bool started = false;    ///< false: it could not be executed (see startError)
    std::string startError;  ///< why it could not be executed, e.g. "not found on PATH"
    int exitStatus = -1;     ///< its exit status, or -1 when it was ended by a signal
    int signal = 0;          ///< the signal that ended it, or 0
    std::string out;         ///< everything it wrote to standard output
    std::string err;         ///< everything it wrote to standard error

    /// True when it ran and exited with status 0.
    bool succeeded() const { return started && exitStatus == 0; }
};

/// Runs argv[0] (looked up on PATH when it holds no slash) with the
/// arguments argv[1..], standard input from /dev/null, and waits for it.
/// Both output streams are read concurrently, so a program that writes a lot
/// to either never blocks.
ProgramResult runProgram(const std::vector<std::string>& argv);

/// True when `name` (without a slash) is an executable file in a folder of
/// PATH, or (with a slash) is an executable file: what runProgram can start.
bool programOnPath(const std::string& name);

/// The first line of `text` that is not blank, without its line end; "" when
/// there is none. Used to quote a tool's error message in one line.
std::string firstLine(const std::string& text);

}  // namespace velmora::host

#endif
