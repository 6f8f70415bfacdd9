// Readers of the region table and of the per-region trial tables.
#include "host/report/report_parts.h"

#include <cstdlib>
#include <fstream>

namespace velmora::report {

namespace {

std::string withoutTrailingBlanks(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t'))
        s.pop_back();
    return s;
}

}  // namespace

// Succeeds only when the text holds exactly `count` numbers: asking for 2 of "1 2 3" fails because
// "3" is left over. On failure `out` may already be partly overwritten.
bool parseNumbers(const std::string& line, double* out, int count)
{
    const char* p = line.c_str();
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        out[i] = std::strtod(p, &end);
        // strtod leaves `end` at `p` when it finds no number, which also catches a line with too
        // few of them.
        if (end == p)
            return false;
        p = end;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    return *p == '\0';
}

// Reads line by line with `field` as the state: the index of the measure whose values are being
// collected, or -1 when no heading is in force. A failure after opening leaves the entries read so
// far in `entries`.
bool readRegionTable(const std::string& path, std::vector<RegionTableEntry>& entries, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    entries.clear();
    int field = -1;
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        // Only the end is trimmed, because the region line is recognised by its leading blank.
        const std::string line = withoutTrailingBlanks(raw);
        if (line.compare(0, 8, " Region ") == 0) {
            double unit = 0.0;
            if (!parseNumbers(line.substr(8), &unit, 1)) {
                error = path + " line " + std::to_string(lineNo) + ": bad region line";
                return false;
            }
            entries.push_back(RegionTableEntry{});
            entries.back().unit = int(unit);
            field = -1;
            continue;
        }
        // A blank line closes the block of values, so a number after it is an error until another
        // heading comes.
        if (line.empty()) {
            field = -1;
            continue;
        }
        int heading = -1;
        for (int f = 0; f < kMeasureCount; ++f)
            if (line == kMeasures[f].regionTableHeading)
                heading = f;
        if (heading >= 0) {
            if (entries.empty()) {
                error = path + " line " + std::to_string(lineNo) + ": heading before a region line";
                return false;
            }
            field = heading;
            continue;
        }
        double value = 0.0;
        if (field < 0 || !parseNumbers(line, &value, 1)) {
            error = path + " line " + std::to_string(lineNo) + ": unexpected \"" + line + "\"";
            return false;
        }
        // Values keep their file order; a heading repeated within one region appends to the same
        // list.
        entries.back().fields[size_t(field)].push_back(value);
    }
    return true;
}

bool readTrialTable(const std::string& path, TrialTable& table, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    // Reset only once the file is open, so a failed open leaves the caller's table as it was.
    table = TrialTable{};
    std::string columns;  // the plug-in's column line: the measures' headings
    for (const Measure& m : kMeasures)
        columns += (columns.empty() ? "" : " ") + std::string(m.heading);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        const std::string line = withoutTrailingBlanks(raw);
        if (lineNo == 1) {
            table.vtcLine = line;
            continue;
        }
        if (lineNo == 2) {
            // Compared as a whole, so the headings must stand in the order of kMeasures, with one
            // space between them.
            if (line != columns) {
                error = path + " line 2: not the column line";
                return false;
            }
            continue;
        }
        if (line.empty())
            continue;
        std::array<double, kMeasureCount> row{};
        if (!parseNumbers(line, row.data(), kMeasureCount)) {
            error = path + " line " + std::to_string(lineNo) + ": not " + std::to_string(kMeasureCount) + " numbers";
            return false;
        }
        table.rows.push_back(row);
    }
    // An empty or one-line file ends up here; a table with its column line but no rows is
    // accepted.
    if (lineNo < 2) {
        error = path + ": no column line";
        return false;
    }
    return true;
}

}  // namespace velmora::report
