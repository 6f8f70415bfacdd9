// What became of each participant, kept in OUTPUT_DIR/logs/ so that the
// summary of a participant level can be drawn from the output folder alone,
// however the participants were run (one process, --n-jobs, a scheduler):
// logs/sub-<L>_status.json per participant, and the summary of a
// participant level as logs/participants_summary.tsv.
#ifndef VELMORA_HOST_BIDS_PARTICIPANT_STATUS_H
#define VELMORA_HOST_BIDS_PARTICIPANT_STATUS_H

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::bids {

/// "done", "skipped" or "failed".
struct ParticipantStatus {
    std::string label;                                  ///< without "sub-"
    std::string status;                                 ///< done | skipped | failed
    std::string reason;                                 ///< one line: why skipped or failed ("" when done)
    std::string condition;                              ///< the trial_type mapped ("" not known)
    double seconds = 0;                                 ///< wall time of the participant
    nlohmann::json analyses = nlohmann::json::array();  ///< per session: status, reason, outputs, skipped runs
};

/// OUTPUT_DIR/logs.
std::string logsFolder(const std::string& outputDir);
/// OUTPUT_DIR/logs/sub-<L>_status.json.
std::string statusPath(const std::string& outputDir, const std::string& label);
/// OUTPUT_DIR/logs/sub-<L>.log: the participant's messages.
std::string participantLogPath(const std::string& outputDir, const std::string& label);

/// Writes the status file (temporary name, renamed); throws
/// std::runtime_error naming the file when it cannot be written.
void writeStatus(const std::string& outputDir, const ParticipantStatus& status);

/// Reads a participant's status file; nothing when it is missing or unreadable.
std::optional<ParticipantStatus> readStatus(const std::string& outputDir, const std::string& label);

/// Removes a participant's status file (before it is run again).
void clearStatus(const std::string& outputDir, const std::string& label);

struct ParticipantSummary {
    std::vector<ParticipantStatus> participants;  ///< in label order
    int done = 0, skipped = 0, failed = 0;
    /// 0 when none failed, 1 when some did.
    int exitStatus() const { return failed > 0 ? 1 : 0; }
};

/// The summary of `labels` from their status files in OUTPUT_DIR/logs; a
/// participant without one counts as failed ("no status file: it did not
/// finish").
ParticipantSummary summarise(const std::string& outputDir, const std::vector<std::string>& labels);

/// Writes logs/participants_summary.tsv (participant_id, status, reason,
/// condition, seconds) and prints the summary: a count line, then one line per
/// participant skipped or failed with its reason.
void reportSummary(const std::string& outputDir, const ParticipantSummary& summary, std::ostream& out);

}  // namespace velmora::bids

#endif
