// A team of threads, for the plug-in's estimation loop and the host alike:
// work split into numbered tasks or into chunks of a range, done by the
// calling thread and up to size() - 1 more.
//
// A team is a thread count, not a pool: each operation starts its threads
// and joins them before it returns, so no thread outlives the call that
// started it and nothing runs between operations.
//
// Nothing here decides an order of arithmetic: each task or chunk is done
// whole by one thread, and where its result goes is the caller's (its own
// slot of an array, its own file), so results do not depend on the thread
// count. Tasks and chunks are handed out in increasing order from a shared
// counter.
#ifndef VELMORA_COMMON_THREAD_TEAM_H
#define VELMORA_COMMON_THREAD_TEAM_H

#include <cstdint>
#include <functional>

namespace velmora {

/// Most items a loop over units hands a thread at a time.
constexpr int64_t kMostUnitsPerChunk = 64;

class ThreadTeam {
public:
    /// A team of `threads` threads, the calling thread among them; fewer
    /// than 1 make a team of 1.
    explicit ThreadTeam(int threads);

    /// The team's thread count (at least 1): the worker numbers that
    /// forEachChunk and runEach hand out are 0 .. size() - 1, so storage
    /// for each worker has size() entries.
    int size() const { return threads_; }

    /// The chunk of a loop over `count` items on this team: about 16
    /// chunks per thread, so that the threads finish close together, at
    /// least 1 and at most `most` items.
    int64_t chunkFor(int64_t count, int64_t most = kMostUnitsPerChunk) const;

    /// Runs task(0) .. task(count - 1), each once, on at most size()
    /// threads. An exception of a task does not stop the others; once all
    /// have run, that of the lowest-numbered failed task is rethrown, the
    /// one a loop over the tasks in order would have met first.
    void runTasks(int64_t count, const std::function<void(int64_t task)>& task) const;

    /// Runs body(first, last, worker) over [0, count) in chunks of `chunk`
    /// items (the last one shorter; fewer than 1 is 1) on at most size()
    /// threads; worker (0 .. size() - 1) names the thread, for storage of
    /// its own that it reuses. Exceptions as in runTasks, by chunk.
    void forEachChunk(int64_t count, int64_t chunk,
                      const std::function<void(int64_t first, int64_t last, int worker)>& body) const;

    /// Runs body(0) on the calling thread and body(1) .. body(size() - 1)
    /// on new threads, and returns when every call has returned. A thread
    /// that cannot be started is not retried, and body(0) runs after every
    /// start was tried: body must take its work from a shared counter, so
    /// that the others do that share. body must not throw (runTasks and
    /// forEachChunk catch for their tasks). Returns the number of calls
    /// that ran (at least 1).
    int runEach(const std::function<void(int worker)>& body) const;

private:
    int threads_;
};

}  // namespace velmora

#endif
