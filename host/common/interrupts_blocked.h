// Holding SIGINT and SIGTERM back on one thread for a while.
#ifndef VELMORA_HOST_COMMON_INTERRUPTS_BLOCKED_H
#define VELMORA_HOST_COMMON_INTERRUPTS_BLOCKED_H

#include <pthread.h>
#include <signal.h>

namespace velmora::host {

/// The two signals that interrupt the velmora command: SIGINT and SIGTERM.
inline sigset_t interruptSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

/// Blocks SIGINT and SIGTERM on the calling thread for its lifetime and then
/// restores the thread's mask (a signal that came meanwhile is delivered
/// then). `previous` is the mask before.
class InterruptsBlocked {
public:
    InterruptsBlocked()
    {
        const sigset_t block = interruptSignals();
        pthread_sigmask(SIG_BLOCK, &block, &previous);
    }
    ~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;
    sigset_t previous;
};

}  // namespace velmora::host

#endif
