// BIDS events files: the trials of one run.
#ifndef VELMORA_HOST_CLI_EVENTS_H
#define VELMORA_HOST_CLI_EVENTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::cli {

/// Condition name given to every event of a file without a trial_type column.
extern const char* const kDefaultCondition;

struct Event {
    int line = 0;                     ///< 1-based line in the file
    double onsetS = 0;                ///< seconds from the first volume
    std::optional<double> durationS;  ///< seconds; empty for "n/a"
    std::string trialType;
    int32_t onsetMs = 0;  ///< onsetS in whole milliseconds, rounded half away from zero
};

struct RunEvents {
    std::string path;
    std::vector<Event> events;  ///< in file order
};

/// Parses a BIDS events.tsv (`text` is the content of `path`): columns
/// `onset` and `duration` (seconds) are required, `trial_type` is optional
/// (without it every event belongs to kDefaultCondition). Throws InputError
/// naming the file and line for a missing column, an onset that is n/a, not
/// a number or negative, a duration that is negative or neither a number nor
/// n/a, an empty or n/a trial_type, or a file without any event.
RunEvents parseEvents(const std::string& path, const std::string& text);

/// Reads the file and parses it; InputError when it cannot be read.
RunEvents readEvents(const std::string& path);

/// The distinct trial types of all runs in order of first appearance (run
/// by run, row by row), so that a condition has the same number in every run.
std::vector<std::string> conditionNames(const std::vector<RunEvents>& runs);

/// Onsets (msec) of `condition` in `run`, in increasing order.
std::vector<int32_t> conditionOnsetsMs(const RunEvents& run, const std::string& condition);

}  // namespace velmora::cli

#endif
