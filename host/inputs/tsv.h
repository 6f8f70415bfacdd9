// Tab-separated tables with a header row (BIDS .tsv files).
#ifndef VELMORA_HOST_CLI_TSV_H
#define VELMORA_HOST_CLI_TSV_H

#include <optional>
#include <string>
#include <vector>

namespace velmora::cli {

struct TsvRow {
    int line = 0;                     ///< 1-based line number in the file
    std::vector<std::string> fields;  ///< one per header column
};

struct TsvTable {
    std::string path;
    std::vector<std::string> columns;
    std::vector<TsvRow> rows;

    /// Index of the column named `name`, if present.
    std::optional<size_t> column(const std::string& name) const;
};

/// Parses `text` (the contents of `path`): the first line holds the column
/// names; every further non-empty line one row with exactly as many
/// tab-separated fields. A UTF-8 byte-order mark and CR line ends are
/// accepted. Throws InputError naming `path` (and the line) for an empty
/// file, a line that is not valid UTF-8 or holds a NUL byte, duplicate
/// column names or a row of the wrong width.
TsvTable parseTsv(const std::string& path, const std::string& text);

/// Reads the file and parses it; InputError when it cannot be read.
TsvTable readTsv(const std::string& path);

}  // namespace velmora::cli

#endif
