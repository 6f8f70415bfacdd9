// Participants in separate processes.
#include "host/bids/participant_jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

#include "host/common/files.h"
#include "host/common/interrupts_blocked.h"

extern char** environ;

namespace velmora::bids {

namespace {

using host::InterruptsBlocked;

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", seconds);
    return text;
}

std::string stderrName(const std::string& label) { return "sub-" + label + ".stderr.txt"; }

std::string stderrPath(const std::string& outputDir, const std::string& label)
{
    return logsFolder(outputDir) + "/" + stderrName(label);
}

struct Running {
    std::string label;
    std::chrono::steady_clock::time_point started;
    int slot = -1;
};

// The running participant processes, for the interrupt handler. The main
// thread changes a slot only while SIGINT and SIGTERM are blocked, so the
// handler never sees a process that is started but not yet recorded, nor a
// process id that was already reaped (and might be reused).
constexpr std::size_t kCaptureNameBytes = 256;
struct ChildSlot {
    std::atomic<pid_t> pid{0};          ///< not yet reaped; 0: none
    std::atomic<bool> capture{false};   ///< `name` is a stderr capture still in use
    char name[kCaptureNameBytes] = {};  ///< in the logs folder
};
ChildSlot childSlots[kMaxParticipantProcesses];
std::atomic<int> logsFolderFd{-1};

/// Starts the participant's process and records it in a free slot (the
/// return value; -1 when it could not be started).
int spawnParticipant(const std::string& program, const std::vector<std::string>& args, const std::string& label,
                     const std::string& outputDir)
{
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(kParticipantLabelFlag);
    all.push_back(label);
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errors = stderrPath(outputDir, label);
    const std::string name = stderrName(label);

    const InterruptsBlocked blocked;
    int slot = -1;
    for (int k = 0; k < kMaxParticipantProcesses && slot < 0; k++)
        if (childSlots[k].pid.load() == 0 && !childSlots[k].capture.load())
            slot = k;
    if (slot < 0)
        return -1;
    ChildSlot& s = childSlots[slot];
    const bool named = name.size() < kCaptureNameBytes;
    if (named)
        std::memcpy(s.name, name.c_str(), name.size() + 1);
    s.capture.store(named);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child starts with the signal mask from before the block.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &blocked.previous);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        s.capture.store(false);
        return -1;
    }
    s.pid.store(pid);
    return slot;
}

/// Waits until a participant process ends and reaps it; its pid, or -1
/// when there is no child left. The slot is cleared in the same step.
pid_t reapParticipant(int& waitStatus)
{
    for (;;) {
        // Learn which child ended without reaping it, so that its pid stays
        // valid (and recorded) until the slot is cleared.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        const pid_t pid = info.si_pid;
        const InterruptsBlocked blocked;
        if (waitpid(pid, &waitStatus, 0) != pid)
            continue;
        for (ChildSlot& s : childSlots)
            if (s.pid.load() == pid)
                s.pid.store(0);
        return pid;
    }
}

/// The participant's stderr capture is settled (removed or kept as the
/// record of a failure): an interrupt no longer removes it.
void releaseCapture(int slot)
{
    const InterruptsBlocked blocked;
    if (slot >= 0)
        childSlots[slot].capture.store(false);
}

/// The status of a participant whose process has ended.
ParticipantStatus endedStatus(const std::string& outputDir, const std::string& label, int waitStatus, double seconds)
{
    const std::string errors = stderrPath(outputDir, label);
    if (std::optional<ParticipantStatus> s = readStatus(outputDir, label)) {
        std::remove(errors.c_str());
        return *s;
    }
    ParticipantStatus s;
    s.label = label;
    s.status = "failed";
    s.seconds = seconds;
    if (WIFSIGNALED(waitStatus))
        s.reason = "its process was ended by signal " + std::to_string(WTERMSIG(waitStatus));
    else
        s.reason = "its process ended with status " + std::to_string(WEXITSTATUS(waitStatus)) + " and no status file";
    const std::string last = cli::lastNonBlankLine(errors);
    if (!last.empty())
        s.reason += " (" + last + ")";
    try {
        writeStatus(outputDir, s);
        // The capture stays as the record of the failure, unless it is empty.
        if (last.empty())
            std::remove(errors.c_str());
    } catch (const std::exception&) {
        // The summary still counts it as failed: it has no status file. The
        // capture could not be trusted to be whole either (a full disk).
        std::remove(errors.c_str());
    }
    return s;
}

}  // namespace

ParticipantProgress::ParticipantProgress(std::ostream& out, int total, bool bar) : out_(out), total_(total), bar_(bar)
{
}

void ParticipantProgress::line(const std::string& text)
{
    if (bar_)
        out_ << "\r\033[K";
    if (!header_.empty())
        out_ << header_ << "\n";
    header_.clear();
    out_ << text << "\n";
    drawBar();
    out_ << std::flush;
}

void ParticipantProgress::drawBar()
{
    if (!bar_)
        return;
    const int width = 30;
    const int filled = total_ > 0 ? finished_ * width / total_ : width;
    out_ << "[" << std::string(size_t(filled), '#') << std::string(size_t(width - filled), '.') << "] " << finished_
         << "/" << total_ << " participants";
}

void ParticipantProgress::started(const std::string& label) { line("velmora: sub-" + label + ": started"); }

void ParticipantProgress::finished(const ParticipantStatus& s, bool withRuns)
{
    finished_++;
    if (withRuns && s.analyses.is_array())
        for (const nlohmann::json& a : s.analyses)
            if (a.is_object() && a.contains("skipped_runs") && a["skipped_runs"].is_array())
                for (const nlohmann::json& run : a["skipped_runs"])
                    line("velmora: sub-" + s.label + ": run " + run.value("run", "?") +
                         " left out: " + run.value("reason", "?"));
    std::string text = "velmora: sub-" + s.label + ": " + s.status + " in " + secondsText(s.seconds);
    if (!s.reason.empty())
        text += ": " + s.reason;
    line(text);
}

void ParticipantProgress::close()
{
    if (bar_)
        out_ << "\r\033[K" << std::flush;
}

std::string selfProgram()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return "";
    buffer[n] = '\0';
    return buffer;
}

void runParticipantProcesses(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& labels, int jobs, const std::string& outputDir,
                             ParticipantProgress& progress)
{
    cli::makeDirectories(logsFolder(outputDir));
    {
        const InterruptsBlocked blocked;
        const int fd = open(logsFolder(outputDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int before = logsFolderFd.exchange(fd);
        if (before >= 0)
            close(before);
    }
    const int atOnce = std::min(jobs, kMaxParticipantProcesses);
    std::map<pid_t, Running> running;
    size_t next = 0;
    while (next < labels.size() || !running.empty()) {
        while (next < labels.size() && int(running.size()) < atOnce) {
            const std::string& label = labels[next++];
            clearStatus(outputDir, label);
            progress.started(label);
            const auto started = std::chrono::steady_clock::now();
            const int slot = spawnParticipant(program, args, label, outputDir);
            if (slot < 0) {
                ParticipantStatus s;
                s.label = label;
                s.status = "failed";
                s.reason = "cannot start " + program;
                try {
                    writeStatus(outputDir, s);
                } catch (const std::exception&) {
                }
                progress.finished(s);
                continue;
            }
            running[childSlots[slot].pid.load()] = {label, started, slot};
        }
        if (running.empty())
            continue;
        int waitStatus = 0;
        const pid_t done = reapParticipant(waitStatus);
        if (done < 0)
            break;  // no child left (cannot happen while `running` holds some)
        const auto it = running.find(done);
        if (it == running.end())
            continue;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second.started).count();
        const ParticipantStatus status = endedStatus(outputDir, it->second.label, waitStatus, seconds);
        releaseCapture(it->second.slot);
        progress.finished(status, true);
        running.erase(it);
    }
}

void stopParticipantProcesses(int signal)
{
    const int savedErrno = errno;
    for (ChildSlot& s : childSlots)
        if (const pid_t pid = s.pid.load(); pid > 0)
            kill(pid, signal);
    // Each stops at its own interrupt handler; wait for them, then kill
    // whatever is still running.
    for (int step = 0; step < 1000; step++) {
        int left = 0;
        for (ChildSlot& s : childSlots) {
            const pid_t pid = s.pid.load();
            if (pid <= 0)
                continue;
            int status = 0;
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR))
                s.pid.store(0);
            else
                left++;
        }
        if (left == 0)
            break;
        poll(nullptr, 0, 10);
    }
    for (ChildSlot& s : childSlots)
        if (const pid_t pid = s.pid.load(); pid > 0) {
            kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            s.pid.store(0);
        }
    const int fd = logsFolderFd.load();
    for (ChildSlot& s : childSlots)
        if (s.capture.load()) {
            if (fd >= 0)
                unlinkat(fd, s.name, 0);
            s.capture.store(false);
        }
    errno = savedErrno;
}

}  // namespace velmora::bids
