// Stopping cleanly on SIGINT and SIGTERM.
#include "host/commands/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "host/common/temporary_file.h"

namespace velmora::cli {

namespace {

// The handler stops the child processes, removes temporary files, reports on standard error and
// ends the process, in that order. Installation fills the two variables here before it registers
// the handler, so a signal finds them set. SIGINT and SIGTERM share the handler and hold each
// other back while it runs.
bool stderrIsTerminal = false;
void (*volatile childStopper)(int) = nullptr;

void writeAll(const char* text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, text, left);
        // An error ends the message early; a short write moves on by the n bytes written.
        if (n <= 0)
            return;
        text += n;
        left -= size_t(n);
    }
}

void onInterrupt(int signal)
{
    if (childStopper != nullptr)
        childStopper(signal);
    host::removeRegisteredTemporaries();
    if (stderrIsTerminal)
        writeAll("\r\033[K");  // over a busy spinner or a half-typed answer
    writeAll(signal == SIGINT ? "velmora: interrupted (SIGINT): the run was stopped and its temporary files removed\n"
                              : "velmora: terminated (SIGTERM): the run was stopped and its temporary files removed\n");
    // _exit skips static destructors and atexit functions, which must not run inside a signal
    // handler.
    _exit(128 + signal);
}

}  // namespace

void installInterruptHandlers(void (*stopChildren)(int signal))
{
    childStopper = stopChildren;
    stderrIsTerminal = isatty(STDERR_FILENO) != 0;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace velmora::cli
