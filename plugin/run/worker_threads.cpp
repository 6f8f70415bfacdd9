#include "plugin/run/worker_threads.h"

#include <system_error>
#include <thread>
#include <vector>

namespace velmora::run {

int runOnThreads(int threads, const std::function<void(int thread)>& body)
{
    std::vector<std::thread> team;
    if (threads > 1)
        team.reserve(size_t(threads - 1));
    for (int t = 1; t < threads; t++) {
        try {
            team.emplace_back([&body, t] { body(t); });
        } catch (const std::system_error&) {
            break;  // no more threads: the started ones and this one share the work
        }
    }
    body(0);
    for (std::thread& worker : team)
        worker.join();
    return int(team.size()) + 1;
}

}  // namespace velmora::run
