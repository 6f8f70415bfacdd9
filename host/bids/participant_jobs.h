// Participants as separate processes (`--n-jobs N`): each participant is
// one run of this program as `velmora bids BIDS_DIR OUTPUT_DIR participant
// --participant-label L [the same options]`, started with posix_spawn (no
// shell: the arguments are passed as they are), at most N at a time. The
// plug-in's run owns process-wide host state, so one run per process. A
// participant that fails does not stop the others; one whose process ends
// without writing its status file is recorded as failed with the reason.
// On an interrupt the command stops the running processes through
// stopParticipantProcesses (from its signal handler).
#ifndef VELMORA_HOST_BIDS_PARTICIPANT_JOBS_H
#define VELMORA_HOST_BIDS_PARTICIPANT_JOBS_H

#include <iosfwd>
#include <string>
#include <vector>

#include "host/bids/participant_status.h"

namespace velmora::bids {

/// Progress over participants: a line as each starts and ends (with its
/// time), and on a terminal a bar below them.
class ParticipantProgress {
public:
    ParticipantProgress(std::ostream& out, int total, bool bar);
    /// A line shown before the first line of progress (none when the
    /// command ends before any participant starts).
    void setHeader(const std::string& line) { header_ = line; }
    void started(const std::string& label);
    /// withRuns: also a line per run left out (for a participant whose
    /// messages went to its log file only).
    void finished(const ParticipantStatus& status, bool withRuns = false);
    /// Removes the bar (before the summary).
    void close();

private:
    void line(const std::string& text);
    void drawBar();
    std::ostream& out_;
    int total_, finished_ = 0;
    bool bar_;
    std::string header_;
};

/// The path of the running program (to start it again).
std::string selfProgram();

/// Most participant processes running at once, whatever --n-jobs asks.
constexpr int kMaxParticipantProcesses = 256;

/// The option that gives a participant's process its label (velmora bids's
/// own option, which the launchers below add to each process).
constexpr const char* kParticipantLabelFlag = "--participant-label";

/// Runs each label as `program args... --participant-label L`, at most
/// `jobs` (and kMaxParticipantProcesses) at once; standard input from
/// /dev/null, standard output dropped, standard error to
/// logs/sub-L.stderr.txt (removed when the process wrote its status).
/// Reports progress; returns when every process has ended.
void runParticipantProcesses(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& labels, int jobs, const std::string& outputDir,
                             ParticipantProgress& progress);

/// Sends `signal` to every participant process that runParticipantProcesses
/// has running, waits until they have ended (each removes its own temporary
/// files; one still running after 10 seconds is killed), and removes their
/// logs/sub-L.stderr.txt. Async-signal-safe: for the interrupt handler.
void stopParticipantProcesses(int signal);

}  // namespace velmora::bids

#endif
