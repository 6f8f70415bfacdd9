// Tab-separated tables.
#include "host/inputs/tsv.h"
#include "host/common/display_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "host/common/files.h"
#include "host/common/input_error.h"

namespace velmora::cli {

namespace {

// Keeps empty pieces, so a line with n tabs gives n + 1 fields: "a\t\tb" becomes "a", "", "b", and
// an empty line gives one empty field. The width check in parseTsv depends on this count.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// Strips spaces and carriage returns but not tabs, so a line of nothing but tabs is not blank to
// parseTsv: it counts as a row of empty fields.
std::string trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \r");
    if (b == std::string::npos)
        return "";
    const size_t e = s.find_last_not_of(" \r");
    return s.substr(b, e - b + 1);
}

}  // namespace

// Exact, case-sensitive search. The stored names are trimmed, so a `name` with outer spaces finds
// nothing.
std::optional<size_t> TsvTable::column(const std::string& name) const
{
    for (size_t i = 0; i < columns.size(); i++)
        if (columns[i] == name)
            return i;
    return std::nullopt;
}

TsvTable parseTsv(const std::string& path, const std::string& text)
{
    TsvTable table;
    table.path = path;
    std::string body = text;
    // Left in place, the mark would become part of the first column's name and column() would miss
    // it.
    if (body.compare(0, 3, "\xEF\xBB\xBF") == 0)
        body.erase(0, 3);
    std::istringstream in(body);
    std::string line;
    int lineNumber = 0;
    bool haveHeader = false;
    while (std::getline(in, line)) {
        // Counted before blank lines are skipped, so messages and TsvRow::line match the file.
        lineNumber++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Text goes on into file names, JSON and messages: it must be
        // UTF-8 and free of NUL bytes (which would cut it short).
        if (line.find('\0') != std::string::npos)
            throw InputError(path, "line " + std::to_string(lineNumber) + ": holds a NUL byte: " + host::quoted(line));
        if (!host::isValidUtf8(line))
            throw InputError(path, "line " + std::to_string(lineNumber) + ": is not valid UTF-8 text: " +
                                       host::quoted(line) + " (save the file as UTF-8)");
        if (!haveHeader) {
            if (trim(line).empty())
                throw InputError(path, "line 1: header row is empty");
            std::set<std::string> seen;
            for (const std::string& f : splitTabs(line)) {
                const std::string name = trim(f);
                // Names are compared after trimming, so "age" and "age " clash, as do two empty
                // names.
                if (!seen.insert(name).second)
                    throw InputError(path, "line 1: column " + host::quoted(name) + " appears twice");
                table.columns.push_back(name);
            }
            haveHeader = true;
            continue;
        }
        if (trim(line).empty())
            continue;
        TsvRow row;
        row.line = lineNumber;
        for (const std::string& f : splitTabs(line))
            row.fields.push_back(trim(f));
        // Makes an index from column() valid in the fields of every row kept.
        if (row.fields.size() != table.columns.size())
            throw InputError(path, "line " + std::to_string(lineNumber) + ": " + std::to_string(row.fields.size()) +
                                       " fields, the header has " + std::to_string(table.columns.size()));
        table.rows.push_back(std::move(row));
    }
    // Reached when the loop saw no line: the text was empty or just the byte-order mark.
    if (!haveHeader)
        throw InputError(path, "empty file, expected a header row");
    return table;
}

TsvTable readTsv(const std::string& path) { return parseTsv(path, readTextFile(path)); }

}  // namespace velmora::cli
