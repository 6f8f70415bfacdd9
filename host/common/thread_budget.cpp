// The thread count of a run from what the process is allowed.
#include "host/common/thread_budget.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/thread_count.h"
#include "common/thread_team.h"

namespace velmora::host {

namespace {

/// A whole number above 0 that fills `text`.
std::optional<int> positiveCount(const char* text)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    // strtol skips leading blanks and stops at the first character that is no digit, so " 8" gives
    // 8, while "8 " and "1.5" leave `end` short of the terminator and are refused.
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0)
        return std::nullopt;
    // A number too large for long arrives here as LONG_MAX and becomes kMaxThreads; the minimum is
    // taken in long, before the cast could cut the value.
    return int(std::min<long>(value, kMaxThreads));
}

std::optional<std::string> firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    // An unreadable file and an empty one both give nothing, which the quota readers take as no
    // limit in that folder.
    if (!in || !std::getline(in, line))
        return std::nullopt;
    return line;
}

/// The lowest quota on the path from `cgroup` (a path below `root`) up to
/// the root, read by `read` from one folder; `file` gets where it was read.
template <typename Read>
std::optional<double> lowestQuota(const std::string& root, std::string cgroup, Read read, std::string& file)
{
    std::optional<double> lowest;
    // A limit on a parent folder also binds the groups below it, so the walk goes on after a hit.
    // "/a/b" is read as "/a/b", "/a" and "" (the root itself); with quotas of 2, 1.5 and none the
    // result is 1.5 and `file` names the one in "/a". On a tie the deeper folder stays.
    while (true) {
        std::string at;
        if (const std::optional<double> q = read(root + cgroup, at))
            if (!lowest || *q < *lowest) {
                lowest = q;
                file = at;
            }
        if (cgroup.empty() || cgroup == "/")
            break;
        const size_t slash = cgroup.find_last_of('/');
        cgroup = slash == std::string::npos || slash == 0 ? std::string() : cgroup.substr(0, slash);
    }
    return lowest;
}

/// The CPU quota of this process's cgroup, v2 or v1.
std::optional<double> cgroupQuota(std::string& file)
{
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::optional<double> quota;
    while (std::getline(in, line)) {
        // "hierarchy-ID:controllers:path"
        const size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        // The path is all that follows the second colon, so a colon within it does no harm.
        const std::string path = line.substr(b + 1);
        std::optional<double> q;
        std::string at;
        // The v2 entry has the form "0::/path": hierarchy 0 and no controllers.
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            q = lowestQuota(
                "/sys/fs/cgroup", path,
                [](const std::string& dir, std::string& where) -> std::optional<double> {
                    where = dir + (dir.back() == '/' ? "" : "/") + "cpu.max";
                    const std::optional<std::string> text = firstLine(where);
                    return text ? parseCpuMax(*text) : std::nullopt;
                },
                at);
        } else {
            // A v1 line counts when one entry of its list is exactly "cpu"; "cpuset" or "cpuacct"
            // alone must not match, hence the split instead of a substring search.
            std::stringstream list(controllers);
            bool cpu = false;
            for (std::string c; std::getline(list, c, ',');)
                cpu = cpu || c == "cpu";
            if (!cpu)
                continue;
            // The controller may be mounted under either name; the second is tried when the first
            // yields no quota.
            for (const std::string mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                q = lowestQuota(
                    mount, path,
                    [](const std::string& dir, std::string& where) -> std::optional<double> {
                        const std::string base = dir + (dir.back() == '/' ? "" : "/");
                        where = base + "cpu.cfs_quota_us";
                        const std::optional<std::string> quota = firstLine(where);
                        const std::optional<std::string> period = firstLine(base + "cpu.cfs_period_us");
                        return quota && period ? parseCfsQuota(*quota, *period) : std::nullopt;
                    },
                    at);
                if (q)
                    break;
            }
        }
        // With v1 and v2 mounted side by side several lines can carry a quota, and the lowest one
        // binds.
        if (q && (!quota || *q < *quota)) {
            quota = q;
            file = at;
        }
    }
    return quota;
}

std::string cpusText(double cpus)
{
    std::ostringstream s;
    s << cpus << (cpus == 1 ? " CPU" : " CPUs");
    return s.str();
}

std::string threadsText(int n) { return std::to_string(n) + (n == 1 ? " thread" : " threads"); }

}  // namespace

std::optional<double> parseCpuMax(const std::string& text)
{
    std::istringstream in(text);
    std::string quota;
    double period = 0;
    // The quota is read as a word because it may be "max"; the period must be above 0 since it is
    // the divisor below.
    if (!(in >> quota >> period) || quota == "max" || period <= 0)
        return std::nullopt;
    char* end = nullptr;
    const double q = std::strtod(quota.c_str(), &end);
    if (*end != '\0' || q <= 0)
        return std::nullopt;
    return q / period;
}

std::optional<double> parseCfsQuota(const std::string& quota, const std::string& period)
{
    char* end = nullptr;
    const double q = std::strtod(quota.c_str(), &end);
    // No digits at all, or the -1 of an unlimited group, means no quota. Unlike parseCpuMax, text
    // after the number is tolerated.
    if (end == quota.c_str() || q <= 0)
        return std::nullopt;
    const double p = std::strtod(period.c_str(), &end);
    if (end == period.c_str() || p <= 0)
        return std::nullopt;
    return q / p;
}

CpuLimits processCpuLimits()
{
    CpuLimits limits;
    if (std::getenv("SLURM_JOB_ID") != nullptr)
        limits.slurmCpusPerTask = positiveCount(std::getenv("SLURM_CPUS_PER_TASK"));
    cpu_set_t set;
    CPU_ZERO(&set);
    // When the call fails, for instance because the kernel's mask is larger than cpu_set_t, the
    // affinity stays unset and does not bound the count.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        limits.affinity = CPU_COUNT(&set);
    limits.quota = cgroupQuota(limits.quotaFile);
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 for "unknown"; that becomes 1.
    limits.hardware = hardware == 0 ? 1 : int(std::min<unsigned>(hardware, unsigned(kMaxThreads)));
    return limits;
}

ThreadChoice defaultThreads(const CpuLimits& limits)
{
    ThreadChoice choice;
    bool bounded = false;
    auto consider = [&](int n, const std::string& source) {
        n = std::clamp(n, 1, kMaxThreads);
        // Strictly less, so on a tie the source considered first is the one reported: SLURM, then
        // affinity, then quota.
        if (!bounded || n < choice.threads) {
            choice = {n, source};
            bounded = true;
        }
    };
    if (limits.slurmCpusPerTask)
        consider(*limits.slurmCpusPerTask, "SLURM_CPUS_PER_TASK");
    if (limits.affinity)
        consider(*limits.affinity, "the " + cpusText(*limits.affinity) + " of the affinity mask");
    if (limits.quota)
        consider(int(std::ceil(*limits.quota - 1e-9)),
                 "the cgroup CPU quota of " + cpusText(*limits.quota) + ", rounded up (" + limits.quotaFile + ")");
    if (!bounded)
        choice = {std::clamp(limits.hardware, 1, kMaxThreads), "every hardware thread"};
    return choice;
}

ThreadChoice chooseThreads(std::optional<int> flag, const std::string& flagName)
{
    // A count asked for here or by the variable is capped at kMaxThreads but not by the CPU
    // limits, so it may exceed the affinity mask.
    if (flag && *flag > 0)
        return {std::min(*flag, kMaxThreads), flagName};
    if (const std::optional<int> n = positiveCount(std::getenv(kThreadsVariable)))
        return {*n, kThreadsVariable};
    return defaultThreads(processCpuLimits());
}

int startableThreads(int wanted)
{
    // The workers wait until the calling thread, which runs after every
    // start was tried, lets them go.
    std::mutex mutex;
    std::condition_variable tried;
    bool release = false;
    return ThreadTeam(wanted).runEach([&](int worker) {
        std::unique_lock<std::mutex> lock(mutex);
        if (worker == 0) {
            // Set under the mutex, so that a worker between testing `release` and falling asleep
            // cannot miss the notification.
            release = true;
            lock.unlock();
            tried.notify_all();
            return;
        }
        // Without this wait an early worker could end before a later one is started, and the count
        // would include threads that never ran at the same time. The predicate lets a worker that
        // arrives after the notification pass at once.
        tried.wait(lock, [&] { return release; });
    });
}

std::string ThreadPlan::text() const
{
    if (choice.threads < asked)
        return threadsText(choice.threads) + " (" + std::to_string(asked) + " asked by " + choice.source + "; only " +
               std::to_string(choice.threads) + " could be started)";
    return threadsText(choice.threads) + " (" + choice.source + ")";
}

ThreadPlan planThreads(std::optional<int> flag, const std::string& flagName)
{
    ThreadPlan plan;
    plan.choice = chooseThreads(flag, flagName);
    plan.asked = plan.choice.threads;
    // `asked` must be saved before this line overwrites the count; text() compares the two to
    // report a shortfall.
    plan.choice.threads = startableThreads(plan.asked);
    return plan;
}

}  // namespace velmora::host
