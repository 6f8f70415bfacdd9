// Participants in separate processes.
#include "host/bids/participant_jobs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

#include "host/common/files.h"

extern char** environ;

namespace velmora::bids {

namespace {

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", seconds);
    return text;
}

std::string stderrPath(const std::string& outputDir, const std::string& label)
{
    return logsFolder(outputDir) + "/sub-" + label + ".stderr.txt";
}

struct Running {
    std::string label;
    std::chrono::steady_clock::time_point started;
};

pid_t spawnParticipant(const std::string& program, const std::vector<std::string>& args, const std::string& label,
                       const std::string& outputDir)
{
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--participant-label");
    all.push_back(label);
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errors = stderrPath(outputDir, label);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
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
    } catch (const std::exception&) {
        // The summary still counts it as failed: it has no status file.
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
    std::map<pid_t, Running> running;
    size_t next = 0;
    while (next < labels.size() || !running.empty()) {
        while (next < labels.size() && int(running.size()) < jobs) {
            const std::string& label = labels[next++];
            clearStatus(outputDir, label);
            progress.started(label);
            const auto started = std::chrono::steady_clock::now();
            const pid_t pid = spawnParticipant(program, args, label, outputDir);
            if (pid < 0) {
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
            running[pid] = {label, started};
        }
        if (running.empty())
            continue;
        int waitStatus = 0;
        const pid_t done = waitpid(-1, &waitStatus, 0);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            break;  // no child left (cannot happen while `running` holds some)
        }
        const auto it = running.find(done);
        if (it == running.end())
            continue;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second.started).count();
        progress.finished(endedStatus(outputDir, it->second.label, waitStatus, seconds), true);
        running.erase(it);
    }
}

}  // namespace velmora::bids
