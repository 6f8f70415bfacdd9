// How many threads the voxel estimation uses: one rule for the plug-in,
// which reads it when a pass starts, and the host, which sets it and says
// how many threads a run used.
#ifndef VELMORA_COMMON_THREAD_COUNT_H
#define VELMORA_COMMON_THREAD_COUNT_H

namespace velmora {

/// Environment variable that sets the thread count: a whole number, 0 for
/// every hardware thread of the machine, 1 for the one-thread loop.
constexpr const char* kThreadsVariable = "VELMORA_THREADS";

/// Most threads a run starts, whatever the variable asks for.
constexpr int kMaxThreads = 256;

/// The thread count that `text` asks for (the variable's value; null when
/// it is unset): unset, empty, 0 or not a whole number >= 0 give the
/// hardware's thread count (1 when the hardware does not tell); larger
/// values are capped at kMaxThreads.
int threadCountFromText(const char* text);

/// threadCountFromText of the VELMORA_THREADS variable of this process.
int configuredThreadCount();

}  // namespace velmora

#endif
