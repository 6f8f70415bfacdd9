// BIDS events files.
#include "host/inputs/events.h"
#include "host/common/display_text.h"

#include <algorithm>
#include <cmath>

#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/inputs/tsv.h"

namespace velmora::cli {

// Turns the text of an events table into checked trials and derives from them what a run needs per
// condition. parseEvents stops at the first bad cell, so a returned RunEvents has at least one
// event and each has a trial type. conditionNames then fixes the order of the conditions over all
// runs, and conditionOnsetsMs picks the onsets of one of them.
const char* const kDefaultCondition = "event";

RunEvents parseEvents(const std::string& path, const std::string& text)
{
    const TsvTable table = parseTsv(path, text);
    const auto onset = table.column("onset");
    const auto duration = table.column("duration");
    const auto trialType = table.column("trial_type");
    if (!onset)
        throw InputError(path, "no 'onset' column");
    if (!duration)
        throw InputError(path, "no 'duration' column");

    RunEvents run;
    run.path = path;
    for (const TsvRow& row : table.rows) {
        const std::string where = "line " + std::to_string(row.line) + ": ";
        Event e;
        e.line = row.line;
        const std::string& onsetText = row.fields[*onset];
        if (onsetText == "n/a")
            throw InputError(path, where + "onset is n/a");
        const std::optional<double> onsetS = parseNumber(onsetText);
        if (!onsetS)
            throw InputError(path, where + "onset " + host::quoted(onsetText) + " is not a number");
        if (*onsetS < 0)
            throw InputError(path, where + "onset " + onsetText + " is negative");
        e.onsetS = *onsetS;
        // Checked before the conversion, since a larger value would not fit the 32-bit field. The
        // limit is 2147483.647 s.
        if (e.onsetS * 1000.0 > 2147483647.0)
            throw InputError(path, where + "onset " + onsetText + " s is too large");
        // Rounded to the nearest millisecond: 12.3456 s becomes 12346.
        e.onsetMs = int32_t(std::lround(e.onsetS * 1000.0));

        const std::string& durationText = row.fields[*duration];
        // With "n/a" durationS stays empty, which keeps an unknown duration apart from a given 0.
        if (durationText != "n/a") {
            e.durationS = parseNumber(durationText);
            if (!e.durationS)
                throw InputError(path, where + "duration " + host::quoted(durationText) + " is not a number");
            if (*e.durationS < 0)
                throw InputError(path, where + "duration " + durationText + " is negative");
        }
        if (trialType) {
            e.trialType = row.fields[*trialType];
            if (e.trialType.empty() || e.trialType == "n/a")
                throw InputError(path, where + "trial_type is empty or n/a");
        } else {
            e.trialType = kDefaultCondition;
        }
        run.events.push_back(e);
    }
    // Reached with no events when the table has a header but no rows.
    if (run.events.empty())
        throw InputError(path, "no events");
    return run;
}

RunEvents readEvents(const std::string& path) { return parseEvents(path, readTextFile(path)); }

std::vector<std::string> conditionNames(const std::vector<RunEvents>& runs)
{
    // The linear search keeps the order of first appearance: runs with B, A and then A, C give B,
    // A, C.
    std::vector<std::string> names;
    for (const RunEvents& run : runs)
        for (const Event& e : run.events)
            if (std::find(names.begin(), names.end(), e.trialType) == names.end())
                names.push_back(e.trialType);
    return names;
}

std::vector<int32_t> conditionOnsetsMs(const RunEvents& run, const std::string& condition)
{
    std::vector<int32_t> onsets;
    for (const Event& e : run.events)
        if (e.trialType == condition)
            onsets.push_back(e.onsetMs);
    // The rows of the file may be in any order. Equal onsets are all kept, and a condition absent
    // from this run gives an empty list.
    std::stable_sort(onsets.begin(), onsets.end());
    return onsets;
}

}  // namespace velmora::cli
