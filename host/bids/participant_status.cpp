// Participant status files.
#include "host/bids/participant_status.h"

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "host/common/files.h"
#include "host/common/output_file.h"

namespace velmora::bids {

// Keeps one JSON record per participant under the logs folder and builds the summary of a set of
// participants from those records alone. The writer, the reader and the removal share one path
// function, so they agree on where a record lies. Reading gives nothing for a record that cannot
// be used, and the summary turns that nothing into a failure. The report then writes the collected
// entries as a table and prints the counts, so it has to be given a finished summary.
std::string logsFolder(const std::string& outputDir) { return outputDir + "/logs"; }

std::string statusPath(const std::string& outputDir, const std::string& label)
{
    return logsFolder(outputDir) + "/sub-" + label + "_status.json";
}

std::string participantLogPath(const std::string& outputDir, const std::string& label)
{
    return logsFolder(outputDir) + "/sub-" + label + ".log";
}

void writeStatus(const std::string& outputDir, const ParticipantStatus& s)
{
    if (!cli::makeDirectories(logsFolder(outputDir)))
        throw std::runtime_error(logsFolder(outputDir) + ": cannot create the folder");
    cli::writeJsonFile(statusPath(outputDir, s.label), {{"participant_id", "sub-" + s.label},
                                                        {"status", s.status},
                                                        {"reason", s.reason},
                                                        {"condition", s.condition},
                                                        {"seconds", s.seconds},
                                                        {"analyses", s.analyses}});
}

std::optional<ParticipantStatus> readStatus(const std::string& outputDir, const std::string& label)
{
    std::ifstream in(statusPath(outputDir, label));
    if (!in)
        return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value. That is not an object,
    // so the check below covers broken JSON as well as a top-level array or number.
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    ParticipantStatus s;
    s.label = label;
    // A missing key takes its default, but a key holding the wrong type throws: "status": 3 ends
    // in the handler, not as an empty string.
    try {
        s.status = json.value("status", "");
        s.reason = json.value("reason", "");
        s.condition = json.value("condition", "");
        s.seconds = json.value("seconds", 0.0);
        s.analyses = json.value("analyses", nlohmann::json::array());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // A record without a status has "" here and is refused, so callers see just the three known
    // words.
    if (s.status != "done" && s.status != "skipped" && s.status != "failed")
        return std::nullopt;
    return s;
}

void clearStatus(const std::string& outputDir, const std::string& label)
{
    // The result is ignored because a participant who has not run before has no file to remove.
    std::remove(statusPath(outputDir, label).c_str());
}

ParticipantSummary summarise(const std::string& outputDir, const std::vector<std::string>& labels)
{
    ParticipantSummary summary;
    for (const std::string& label : labels) {
        std::optional<ParticipantStatus> s = readStatus(outputDir, label);
        // Each label gets an entry whatever was found: for labels 01 and 02 with a "done" record
        // for 01 alone, the counts are 1 done and 1 failed.
        if (!s) {
            s = ParticipantStatus{};
            s->label = label;
            s->status = "failed";
            s->reason = "no status file (" + statusPath(outputDir, label) + "): it did not finish";
        }
        (s->status == "done" ? summary.done : s->status == "skipped" ? summary.skipped : summary.failed)++;
        summary.participants.push_back(*s);
    }
    return summary;
}

void reportSummary(const std::string& outputDir, const ParticipantSummary& summary, std::ostream& out)
{
    std::ostringstream tsv;
    tsv << "participant_id\tstatus\treason\tcondition\tseconds\n";
    for (const ParticipantStatus& s : summary.participants) {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%.1f", s.seconds);
        std::string reason = s.reason.empty() ? "n/a" : s.reason;
        // A tab or line break inside the reason would start a new column or row in the table, so
        // each becomes a space.
        for (char& c : reason)
            if (c == '\t' || c == '\n' || c == '\r')
                c = ' ';
        tsv << "sub-" << s.label << "\t" << s.status << "\t" << reason << "\t"
            << (s.condition.empty() ? "n/a" : s.condition) << "\t" << seconds << "\n";
    }
    const std::string path = logsFolder(outputDir) + "/participants_summary.tsv";
    // A failed write is reported but does not stop the counts and reasons from being printed.
    if (!host::writeFileAtomically(path, tsv.str()))
        out << "velmora: " << path << ": cannot write the file\n";
    out << "velmora: participants: " << summary.done << " done, " << summary.skipped << " skipped, " << summary.failed
        << " failed (" << path << ")\n";
    for (const ParticipantStatus& s : summary.participants)
        if (s.status != "done")
            out << "velmora:   sub-" << s.label << " " << s.status << ": " << s.reason << "\n";
}

}  // namespace velmora::bids
