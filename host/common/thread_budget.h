// How many threads a run of the host uses, and why: the count asked for
// (--threads, VELMORA_THREADS), else the CPUs this process may use (a SLURM
// task's CPUs, the affinity mask, the cgroup CPU quota), else the hardware's
// threads; and no more than can actually be started.
#ifndef VELMORA_HOST_COMMON_THREAD_BUDGET_H
#define VELMORA_HOST_COMMON_THREAD_BUDGET_H

#include <optional>
#include <string>

namespace velmora::host {

/// What bounds the CPUs of this process; each part unset when it says
/// nothing.
struct CpuLimits {
    std::optional<int> slurmCpusPerTask;  ///< SLURM_CPUS_PER_TASK, inside a SLURM job (SLURM_JOB_ID set)
    std::optional<int> affinity;          ///< CPUs of the affinity mask (sched_getaffinity)
    std::optional<double> quota;          ///< the cgroup's CPU quota in CPUs (quota / period)
    std::string quotaFile;                ///< the file the quota came from
    int hardware = 1;                     ///< the machine's hardware threads
};

/// The limits of this process: the environment, sched_getaffinity, and the
/// cgroup of /proc/self/cgroup under /sys/fs/cgroup (v2: cpu.max; v1:
/// cpu.cfs_quota_us / cpu.cfs_period_us), the lowest quota on the path up
/// from the process's cgroup.
CpuLimits processCpuLimits();

/// The quota of a cgroup v2 cpu.max ("150000 100000": 1.5 CPUs; "max
/// 100000": none).
std::optional<double> parseCpuMax(const std::string& text);
/// The quota of cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us (-1: none).
std::optional<double> parseCfsQuota(const std::string& quota, const std::string& period);

/// A thread count and where it came from, for the run's line.
struct ThreadChoice {
    int threads = 1;
    std::string source;  ///< "--threads", "VELMORA_THREADS", "the 2 CPUs of the affinity mask", ...
};

/// The default count under `limits`: the smallest of the SLURM task's
/// CPUs, the affinity mask's and the quota rounded up (1.5 CPUs: 2 threads,
/// which together get 1.5 CPUs' time), where each says something; else the
/// hardware's threads. At least 1, at most kMaxThreads.
ThreadChoice defaultThreads(const CpuLimits& limits);

/// The count of a run: `flag` (> 0; named `flagName`) wins, then a whole
/// VELMORA_THREADS above 0, else defaultThreads(processCpuLimits()). 0 or
/// unset asks for the default.
ThreadChoice chooseThreads(std::optional<int> flag, const std::string& flagName = "--threads");

/// How many threads can run at once, up to `wanted`: the calling one and
/// those that could be started now (each waits until every start was
/// tried, then all are joined). Where the system refuses new threads
/// (ulimit -u, a pids cgroup) fewer than `wanted`; at least 1.
int startableThreads(int wanted);

/// The run's thread count as the plug-in and the host's steps will use it:
/// chooseThreads, reduced to startableThreads; `asked` is the count before
/// that reduction.
struct ThreadPlan {
    ThreadChoice choice;
    int asked = 1;
    /// "2 threads (the 2 CPUs of the affinity mask)", and when fewer could
    /// start "1 thread (8 asked by --threads; only 1 could be started)".
    std::string text() const;
};
ThreadPlan planThreads(std::optional<int> flag, const std::string& flagName = "--threads");

}  // namespace velmora::host

#endif
