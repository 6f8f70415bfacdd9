// Work on several threads, for the plug-in's estimation loop and the host
// alike: a team of threads for one parallel stretch, work split into
// numbered tasks or into chunks of a range.
//
// Nothing here decides an order of arithmetic: each task or chunk is done
// whole by one thread, and where its result goes is the caller's (its own
// slot of an array, its own file), so results do not depend on the thread
// count. Tasks and chunks are handed out in increasing order from a shared
// counter.
#ifndef VELMORA_COMMON_PARALLEL_TASKS_H
#define VELMORA_COMMON_PARALLEL_TASKS_H

#include <cstdint>
#include <functional>

namespace velmora {

/// Runs body(0) on the calling thread and body(1) .. body(workers - 1) on
/// new threads, and returns when every call has returned. A thread that
/// cannot be started is not retried: body must take its work from a shared
/// counter, so that the others do that share. Returns the number of calls
/// that ran (at least 1).
int runTeam(int workers, const std::function<void(int worker)>& body);

/// Most items a loop over units hands a thread at a time.
constexpr int64_t kMostUnitsPerChunk = 64;

/// The chunk of a loop over `count` items on `threads` threads: about 16
/// chunks per thread, so that the threads finish close together, at least 1
/// and at most `most` items.
int64_t chunkSize(int64_t count, int threads, int64_t most = kMostUnitsPerChunk);

/// Runs task(0) .. task(count - 1), each once, on at most `threads` threads
/// (the calling thread among them). An exception of a task does not stop
/// the others; once all have run, that of the lowest-numbered failed task
/// is rethrown, the one a loop over the tasks in order would have met
/// first.
void runTasks(int64_t count, int threads, const std::function<void(int64_t task)>& task);

/// Runs body(first, last, worker) over [0, count) in chunks of `chunk`
/// (the last one shorter) on at most `threads` threads; worker (0 ..
/// threads - 1) names the thread, for storage of its own that it reuses.
/// Exceptions as in runTasks, by chunk.
void forEachChunk(int64_t count, int threads, int64_t chunk,
                  const std::function<void(int64_t first, int64_t last, int worker)>& body);

}  // namespace velmora

#endif
