// A fixed team of threads for one parallel stretch of the run.
#ifndef VELMORA_PLUGIN_RUN_WORKER_THREADS_H
#define VELMORA_PLUGIN_RUN_WORKER_THREADS_H

#include <functional>

namespace velmora::run {

/// Runs body(0) on the calling thread and body(1) .. body(threads - 1) on
/// new threads, and returns when every call has returned; no thread is left
/// behind. A thread that cannot be started is not retried: its share of the
/// work is left to the others (body must take work from a shared counter).
/// Returns the number of threads that ran body (at least 1).
int runOnThreads(int threads, const std::function<void(int thread)>& body);

}  // namespace velmora::run

#endif
