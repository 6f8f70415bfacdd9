// Interrupts of the velmora command.
//
// On SIGINT or SIGTERM the command stops at once: it removes its temporary
// files and the plug-in's working folder (host/common/temporary_file.h),
// writes one line on standard error and exits with 128 + the signal number
// (130 for SIGINT, 143 for SIGTERM). Files already under their final names
// are complete; nothing incomplete is left under a final name. A command
// with child processes (velmora bids --n-jobs) stops them first, through the
// function it gives, so that each removes its own temporary files.
#ifndef VELMORA_HOST_COMMANDS_INTERRUPTS_H
#define VELMORA_HOST_COMMANDS_INTERRUPTS_H

namespace velmora::cli {

/// Installs the handlers of SIGINT and SIGTERM (once per process).
///   stopChildren - if given, called first with the signal number from the
///                  handler: it must be async-signal-safe and return once the
///                  command's child processes have ended
void installInterruptHandlers(void (*stopChildren)(int signal) = nullptr);

}  // namespace velmora::cli

#endif
