// A team of threads.
#include "common/thread_team.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

namespace {

/// Runs work(i, worker) for i = 0 .. count - 1 on at most `threads`
/// threads; the exception of the lowest-numbered failed i is rethrown once
/// all have run.
void runNumbered(int64_t count, int threads, const std::function<void(int64_t i, int worker)>& work)
{
    if (count <= 0)
        return;
    std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
    std::atomic<int64_t> next{0};
    ThreadTeam(int(std::min<int64_t>(threads, count))).runEach([&](int worker) {
        for (int64_t i = next++; i < count; i = next++) {
            try {
                work(i, worker);
            } catch (...) {
                failures[size_t(i)] = std::current_exception();
            }
        }
    });
    for (const std::exception_ptr& f : failures)
        if (f)
            std::rethrow_exception(f);
}

}  // namespace

ThreadTeam::ThreadTeam(int threads) : threads_(std::max(threads, 1)) {}

int64_t ThreadTeam::chunkFor(int64_t count, int64_t most) const
{
    return std::clamp<int64_t>(count / (int64_t(threads_) * 16), 1, std::max<int64_t>(most, 1));
}

void ThreadTeam::runTasks(int64_t count, const std::function<void(int64_t task)>& task) const
{
    runNumbered(count, threads_, [&](int64_t i, int) { task(i); });
}

void ThreadTeam::forEachChunk(int64_t count, int64_t chunk,
                              const std::function<void(int64_t first, int64_t last, int worker)>& body) const
{
    if (count <= 0)
        return;
    chunk = std::max<int64_t>(1, chunk);
    const int64_t chunks = (count + chunk - 1) / chunk;
    runNumbered(chunks, threads_,
                [&](int64_t c, int worker) { body(c * chunk, std::min(count, (c + 1) * chunk), worker); });
}

int ThreadTeam::runEach(const std::function<void(int worker)>& body) const
{
    std::vector<std::thread> team;
    team.reserve(size_t(threads_ - 1));
    for (int w = 1; w < threads_; w++) {
        try {
            // A lambda, not body itself: the thread's state is then of a
            // type of this file, which the plug-in does not export.
            team.emplace_back([&body, w] { body(w); });
        } catch (const std::system_error&) {
            break;  // the running ones share the rest
        }
    }
    body(0);
    for (std::thread& t : team)
        t.join();
    return int(team.size()) + 1;
}

}  // namespace velmora
