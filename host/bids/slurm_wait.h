// Following a submitted SLURM job until every task has ended, and what each
// task's end means for its participant.
//
// The job is polled with `scontrol show job --oneliner ID`, which every
// cluster answers (no accounting database needed) while the controller still
// holds the job; a task that has left the controller's memory before its end
// was seen is looked up with sacct, where the cluster keeps accounting.
// Array task indices count from 0; times are in seconds.
#ifndef VELMORA_HOST_BIDS_SLURM_WAIT_H
#define VELMORA_HOST_BIDS_SLURM_WAIT_H

#include <functional>
#include <string>
#include <vector>

namespace velmora::bids {

/// One task of a job as the scheduler reports it.
struct TaskRecord {
    size_t index = 0;     ///< array task index (0 for a job that is no array)
    std::string state;    ///< SLURM job state: PENDING, RUNNING, COMPLETED, FAILED, TIMEOUT, ...
    std::string reason;   ///< the scheduler's reason field ("None", "TimeLimit", ...)
    int exitCode = 0;     ///< the task's exit status
    int signal = 0;       ///< the signal that ended it, or 0
    double seconds = -1;  ///< its run time so far, or -1 when not reported
};

/// The task records in the output of `scontrol show job --oneliner JOBID`
/// for job `jobId`: one per task with a record of its own; tasks still
/// pending under one record (ArrayTaskId=1-3,5 or 0-9%2) are listed one by
/// one with that record's state. Lines of other jobs are ignored.
std::vector<TaskRecord> parseScontrolJobs(const std::string& text, const std::string& jobId);

/// The task records in the output of
/// `sacct --jobs JOBID --allocations --noheader --parsable2 --format=JobID,State,ExitCode,ElapsedRaw`
/// (JobID "ID_INDEX", "ID_[1-3]" for pending tasks, or "ID" for a single job).
std::vector<TaskRecord> parseSacctJobs(const std::string& text, const std::string& jobId);

/// True for a state in which a task will not run again (COMPLETED, FAILED,
/// TIMEOUT, OUT_OF_MEMORY, CANCELLED, NODE_FAIL, PREEMPTED, BOOT_FAIL,
/// DEADLINE); a state suffix such as "CANCELLED by 0" is allowed.
bool isFinalState(const std::string& state);

/// When the scheduler, not the program, ended the task: one line saying so
/// and why ("killed by the scheduler: time limit reached", ... "out of
/// memory", "cancelled", "node failure", ...); "" for a task that ran to its
/// own end (COMPLETED or FAILED).
std::string schedulerEnd(const TaskRecord& task);

/// True when job `jobId` still has a task that is queued or running (one
/// poll of scontrol); false when every task has ended or the controller no
/// longer knows the job. Throws SlurmError when scontrol cannot be run or
/// the controller cannot be reached.
bool jobQueued(const std::string& jobId);

/// How waitForJob polls and what it tells as it goes.
struct WaitOptions {
    double firstInterval = 0.5;  ///< seconds between the first polls
    double maxInterval = 10;     ///< the interval grows by half each poll up to this
    int maxFailedPolls = 60;     ///< consecutive failed polls before giving up
    /// Called once for each task when it is first seen running.
    std::function<void(const TaskRecord&)> onStart;
    /// Called once for each task when its end is first seen.
    std::function<void(const TaskRecord&)> onEnd;
    /// Called when a task seen running is queued again (the scheduler
    /// requeued it: its node went down, or an administrator); the task is
    /// then followed to its next start and end.
    std::function<void(const TaskRecord&)> onRequeue;
    /// Called once, with one line, when scontrol answers with text in which
    /// no record of the job can be read; the job is then followed by sacct
    /// (where the cluster keeps accounting) until scontrol reads again.
    std::function<void(const std::string&)> onUnreadable;
};

/// Polls job `jobId` (an array of `tasks` tasks, or a single job with
/// `tasks` 1) until every task has ended; returns one record per task,
/// index i at position i. A task whose end the scheduler no longer knows
/// (neither scontrol nor sacct) gets the state UNKNOWN. Throws SlurmWaitError
/// when the controller stays unreachable, or its answers unreadable with
/// sacct no help, for maxFailedPolls polls in a row: the wait always ends.
/// When the calling thread holds SIGINT and SIGTERM back
/// (host::InterruptsBlocked) and one of them comes while it waits, the job is
/// cancelled (scancel; a line on standard error when that fails) and the
/// signal is let through to the process's handler: the call does not return.
std::vector<TaskRecord> waitForJob(const std::string& jobId, size_t tasks, const WaitOptions& options);

}  // namespace velmora::bids

#endif
