// Polling a SLURM job until its tasks have ended.
#include "host/bids/slurm_wait.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "host/bids/slurm_submit.h"
#include "host/common/interrupts_blocked.h"
#include "host/common/program.h"

namespace velmora::bids {

namespace {

/// Sleeps `seconds`; returns early with the signal when SIGINT or SIGTERM
/// comes while this thread holds them back (InterruptsBlocked), else 0.
int sleepUnlessInterrupted(double seconds)
{
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    if (sigismember(&current, SIGINT) != 1 || sigismember(&current, SIGTERM) != 1) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return 0;
    }
    const sigset_t interrupts = host::interruptSignals();
    const double whole = std::floor(seconds);
    const timespec timeout{time_t(whole), long((seconds - whole) * 1e9)};
    const int signal = sigtimedwait(&interrupts, nullptr, &timeout);
    return signal > 0 ? signal : 0;  // EAGAIN: the time is up; EINTR: another signal, poll again
}

/// Cancels job `jobId` after the interrupt `signal` came, then lets the
/// signal through to the process's handler (which ends the process).
[[noreturn]] void cancelAndPassOn(const std::string& jobId, int signal)
{
    const host::ProgramResult r = host::runProgram({"scancel", jobId});
    if (!r.succeeded()) {
        const std::string why = !r.started ? r.startError : host::firstLine(r.err);
        std::cerr << "velmora: scancel " << jobId << " failed" << (why.empty() ? "" : " (" + why + ")")
                  << "; its tasks may still be queued or running\n"
                  << std::flush;
    }
    const sigset_t interrupts = host::interruptSignals();
    pthread_sigmask(SIG_UNBLOCK, &interrupts, nullptr);
    raise(signal);
    // No handler ended the process: end it as the signal does by default.
    ::signal(signal, SIG_DFL);
    raise(signal);
    _exit(128 + signal);
}

// The "Key=Value" fields of one scontrol --oneliner line. Values with spaces
// (paths of the command or the logs) come after the fields read here and may
// be cut; only the first occurrence of each key counts.
std::map<std::string, std::string> fields(const std::string& line)
{
    std::map<std::string, std::string> f;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos && eq > 0)
            f.emplace(word.substr(0, eq), word.substr(eq + 1));
    }
    return f;
}

bool isDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Task indices of a SLURM index list: "3", "1-3", "1,4-6", "0-9%2", "0-9:2"
// (a step). Empty when the text is not such a list.
std::vector<size_t> indexList(std::string text)
{
    std::vector<size_t> out;
    const size_t percent = text.find('%');
    if (percent != std::string::npos)
        text = text.substr(0, percent);
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        size_t step = 1;
        const size_t colon = part.find(':');
        if (colon != std::string::npos) {
            const std::string s = part.substr(colon + 1);
            if (!isDigits(s) || std::stoul(s) == 0)
                return {};
            step = std::stoul(s);
            part = part.substr(0, colon);
        }
        const size_t dash = part.find('-');
        const std::string first = part.substr(0, dash);
        const std::string last = dash == std::string::npos ? first : part.substr(dash + 1);
        // SLURM arrays end below 4000001 (the largest MaxArraySize).
        if (!isDigits(first) || !isDigits(last) || first.size() > 7 || last.size() > 7 || std::stoul(last) > 4000000)
            return {};
        for (size_t i = std::stoul(first); i <= std::stoul(last); i += step)
            out.push_back(i);
    }
    return out;
}

// "E:S" -> exit code E, signal S.
void parseExitCode(const std::string& text, TaskRecord& task)
{
    const size_t colon = text.find(':');
    const std::string code = text.substr(0, colon);
    const std::string sig = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (isDigits(code))
        task.exitCode = std::atoi(code.c_str());
    if (isDigits(sig))
        task.signal = std::atoi(sig.c_str());
}

// "[D-]HH:MM:SS" or "MM:SS" -> seconds; -1 when not such a time.
double parseDuration(const std::string& text)
{
    long days = 0;
    std::string rest = text;
    const size_t dash = text.find('-');
    if (dash != std::string::npos) {
        if (!isDigits(text.substr(0, dash)))
            return -1;
        days = std::atol(text.substr(0, dash).c_str());
        rest = text.substr(dash + 1);
    }
    double seconds = 0;
    std::istringstream in(rest);
    std::string part;
    int parts = 0;
    while (std::getline(in, part, ':')) {
        if (!isDigits(part))
            return -1;
        seconds = seconds * 60 + std::atof(part.c_str());
        ++parts;
    }
    if (parts < 2 || parts > 3)
        return -1;
    return double(days) * 86400 + seconds;
}

// The state word without a suffix such as " by 0" or a trailing "+".
std::string baseState(const std::string& state)
{
    std::string s = state.substr(0, state.find(' '));
    while (!s.empty() && s.back() == '+')
        s.pop_back();
    return s;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

}  // namespace

std::vector<TaskRecord> parseScontrolJobs(const std::string& text, const std::string& jobId)
{
    std::vector<TaskRecord> out;
    for (const std::string& line : lines(text)) {
        const std::map<std::string, std::string> f = fields(line);
        const auto get = [&](const char* key) {
            const auto it = f.find(key);
            return it == f.end() ? std::string() : it->second;
        };
        const std::string arrayJob = get("ArrayJobId");
        if (arrayJob.empty() ? get("JobId") != jobId : arrayJob != jobId)
            continue;
        TaskRecord task;
        task.state = get("JobState");
        task.reason = get("Reason");
        parseExitCode(get("ExitCode"), task);
        task.seconds = parseDuration(get("RunTime"));
        if (arrayJob.empty()) {
            out.push_back(task);
            continue;
        }
        for (size_t index : indexList(get("ArrayTaskId"))) {
            task.index = index;
            out.push_back(task);
        }
    }
    return out;
}

std::vector<TaskRecord> parseSacctJobs(const std::string& text, const std::string& jobId)
{
    std::vector<TaskRecord> out;
    for (const std::string& line : lines(text)) {
        std::vector<std::string> col;
        std::istringstream in(line);
        std::string c;
        while (std::getline(in, c, '|'))
            col.push_back(c);
        if (col.size() < 4)
            continue;
        TaskRecord task;
        task.state = col[1];
        parseExitCode(col[2], task);
        task.seconds = isDigits(col[3]) ? std::atof(col[3].c_str()) : -1;
        const std::string& id = col[0];
        if (id == jobId) {
            out.push_back(task);
            continue;
        }
        if (id.compare(0, jobId.size() + 1, jobId + "_") != 0)
            continue;
        std::string indices = id.substr(jobId.size() + 1);
        if (indices.size() >= 2 && indices.front() == '[' && indices.back() == ']')
            indices = indices.substr(1, indices.size() - 2);
        for (size_t index : indexList(indices)) {
            task.index = index;
            out.push_back(task);
        }
    }
    return out;
}

bool isFinalState(const std::string& state)
{
    static const char* const final[] = {"COMPLETED", "FAILED",    "TIMEOUT",   "OUT_OF_MEMORY", "CANCELLED",
                                        "NODE_FAIL", "PREEMPTED", "BOOT_FAIL", "DEADLINE"};
    const std::string s = baseState(state);
    return std::find(std::begin(final), std::end(final), s) != std::end(final);
}

std::string schedulerEnd(const TaskRecord& task)
{
    const std::string s = baseState(task.state);
    if (s == "TIMEOUT")
        return "killed by the scheduler: time limit reached";
    if (s == "OUT_OF_MEMORY")
        return "killed by the scheduler: out of memory (memory limit reached)";
    if (s == "DEADLINE")
        return "killed by the scheduler: deadline reached";
    if (s == "CANCELLED")
        return "cancelled (by the scheduler or a user)";
    if (s == "NODE_FAIL")
        return "killed by the scheduler: its node failed";
    if (s == "PREEMPTED")
        return "killed by the scheduler: preempted";
    if (s == "BOOT_FAIL")
        return "killed by the scheduler: its node failed to boot";
    if (s == "UNKNOWN")
        return "its end is unknown: the scheduler no longer holds a record of it";
    return "";
}

namespace {

// `scontrol show job --oneliner ID`; an empty answer when the controller no
// longer knows the job. Sets `failure` (and returns nothing) when scontrol
// cannot be run or reach the controller.
std::optional<std::string> scontrolJob(const std::string& jobId, std::string& failure)
{
    const host::ProgramResult r = host::runProgram({"scontrol", "show", "job", "--oneliner", jobId});
    if (r.succeeded())
        return r.out;
    if (r.started && r.err.find("Invalid job id") != std::string::npos)
        return std::string();
    failure = r.started ? host::firstLine(r.err) : "scontrol " + r.startError;
    if (failure.empty())
        failure = "scontrol exit status " + std::to_string(r.exitStatus);
    return std::nullopt;
}

/// The job's tasks as the accounting records them; none when sacct cannot
/// be run or keeps no record.
std::vector<TaskRecord> sacctJob(const std::string& jobId)
{
    const host::ProgramResult r = host::runProgram({"sacct", "--jobs", jobId, "--allocations", "--noheader",
                                                    "--parsable2", "--format=JobID,State,ExitCode,ElapsedRaw"});
    return r.succeeded() ? parseSacctJobs(r.out, jobId) : std::vector<TaskRecord>{};
}

}  // namespace

bool jobQueued(const std::string& jobId)
{
    std::string failure;
    const std::optional<std::string> text = scontrolJob(jobId, failure);
    if (!text)
        throw SlurmError("cannot ask SLURM about job " + jobId + ": " + failure);
    for (const TaskRecord& t : parseScontrolJobs(*text, jobId))
        if (!isFinalState(t.state))
            return true;
    return false;
}

std::vector<TaskRecord> waitForJob(const std::string& jobId, size_t tasks, const WaitOptions& options)
{
    std::vector<TaskRecord> result(tasks);
    std::vector<bool> started(tasks, false), ended(tasks, false);
    size_t endedCount = 0;
    const auto take = [&](std::vector<TaskRecord> records) {
        std::sort(records.begin(), records.end(),
                  [](const TaskRecord& a, const TaskRecord& b) { return a.index < b.index; });
        for (const TaskRecord& r : records) {
            if (r.index >= tasks || ended[r.index])
                continue;
            result[r.index] = r;
            const std::string state = baseState(r.state);
            if (isFinalState(r.state)) {
                ended[r.index] = true;
                ++endedCount;
                if (options.onEnd)
                    options.onEnd(r);
            } else if (state == "RUNNING" && !started[r.index]) {
                started[r.index] = true;
                if (options.onStart)
                    options.onStart(r);
            } else if (started[r.index] && (state == "PENDING" || state.rfind("REQUEUE", 0) == 0)) {
                started[r.index] = false;  // it runs again from the start
                if (options.onRequeue)
                    options.onRequeue(r);
            }
        }
    };

    double interval = options.firstInterval;
    int failedPolls = 0;
    bool unreadableSaid = false;
    while (endedCount < tasks) {
        std::string failure;
        const std::optional<std::string> text = scontrolJob(jobId, failure);
        std::vector<TaskRecord> records;
        if (text && !text->empty())
            records = parseScontrolJobs(*text, jobId);
        // A record without a state is a line broken inside (a job name with
        // a line break): none of the answer can be trusted.
        if (std::any_of(records.begin(), records.end(), [](const TaskRecord& r) { return r.state.empty(); }))
            records.clear();
        if (text && text->empty()) {
            break;  // the controller has let go of the job: ask the accounting
        } else if (text && !records.empty()) {
            failedPolls = 0;
            take(records);
        } else if (text) {
            // An answer without a record of the job that can be read: one
            // line, then the accounting's view while it lasts.
            if (!unreadableSaid && options.onUnreadable)
                options.onUnreadable("cannot read the state of job " + jobId + " in scontrol's answer ('" +
                                     host::firstLine(*text).substr(0, 80) + "'); following it by sacct");
            unreadableSaid = true;
            const std::vector<TaskRecord> accounted = sacctJob(jobId);
            if (!accounted.empty()) {
                failedPolls = 0;
                take(accounted);
            } else if (++failedPolls >= options.maxFailedPolls) {
                throw SlurmWaitError("cannot read the state of job " + jobId + " from SLURM; it goes on, unwatched");
            }
        } else if (++failedPolls >= options.maxFailedPolls) {
            throw SlurmWaitError("lost contact with SLURM while waiting for job " + jobId + ": " + failure);
        }
        if (endedCount == tasks)
            break;
        if (const int signal = sleepUnlessInterrupted(interval))
            cancelAndPassOn(jobId, signal);
        interval = std::min(interval * 1.5, options.maxInterval);
    }

    if (endedCount < tasks) {
        take(sacctJob(jobId));
        for (size_t i = 0; i < tasks; ++i) {
            if (ended[i])
                continue;
            result[i].index = i;
            result[i].state = "UNKNOWN";
            ended[i] = true;
            if (options.onEnd)
                options.onEnd(result[i]);
        }
    }
    return result;
}

}  // namespace velmora::bids
