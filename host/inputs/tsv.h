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
/// file, duplicate column names or a row of the wrong width.
TsvTable parseTsv(const std::string& path, const std::string& text);

/// Reads the file and parses it; InputError when it cannot be read.
TsvTable readTsv(const std::string& path);

/// Reads a whole file; InputError naming `path` when it cannot be read.
std::string readTextFile(const std::string& path);

/// Parses a decimal number that fills `text` completely ("1.5", "-2e3");
/// nothing for anything else, including "n/a", empty text, inf and nan.
std::optional<double> parseNumber(const std::string& text);

/// A number as the command's messages show it: the stream's default format
/// (at most six significant digits: "2", "0.05", "1e+06").
std::string numberText(double value);

}  // namespace velmora::cli

#endif
