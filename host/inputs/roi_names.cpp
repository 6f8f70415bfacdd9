// Region names from a segmentation table.
#include "host/inputs/roi_names.h"
#include "host/common/display_text.h"

#include <cmath>

#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/inputs/tsv.h"

namespace velmora::cli {

// Turns a segmentation table into a map from label to region name, stopping with an InputError at
// the first bad row. Both columns are looked up before the rows, so the loop can dereference their
// indices. loadRegions calls the parser with text it has already obtained, so a table held in
// memory meets the same checks as one that readRoiNames takes from disk.
std::map<int, std::string> parseRoiNames(const std::string& path, const std::string& text)
{
    const TsvTable table = parseTsv(path, text);
    const auto index = table.column("index");
    const auto name = table.column("name");
    if (!index)
        throw InputError(path, "no 'index' column");
    if (!name)
        throw InputError(path, "no 'name' column");
    std::map<int, std::string> names;
    for (const TsvRow& row : table.rows) {
        const std::string where = "line " + std::to_string(row.line) + ": ";
        const std::optional<double> value = parseNumber(row.fields[*index]);
        // The upper bound keeps the cast to int in range. A value of 3 passes, while 2.5, 0 and
        // NaN (which is unequal to its own floor) are refused.
        if (!value || *value != std::floor(*value) || *value < 1 || *value > 1e9)
            throw InputError(path, where + "index " + host::quoted(row.fields[*index]) + " is not a whole number >= 1");
        const int label = int(*value);
        const std::string& n = row.fields[*name];
        if (n.empty() || n == "n/a")
            throw InputError(path, where + "name is empty or n/a");
        if (n.size() > 64)
            throw InputError(path, where + "name is longer than 64 characters");
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not negative and taken for
        // control characters.
        for (unsigned char c : n)
            if (c < 0x20 || c == 0x7f || c == '/')
                throw InputError(path, where + "name " + host::quoted(n) + " contains '/' or a control character");
        if (n == "." || n == "..")
            throw InputError(path, where + "name " + host::quoted(n) + " is a folder name, not a region name");
        if (!names.emplace(label, n).second)
            throw InputError(path, where + "index " + std::to_string(label) + " appears twice");
    }
    return names;
}

std::map<int, std::string> readRoiNames(const std::string& path) { return parseRoiNames(path, readTextFile(path)); }

std::string defaultRoiName(int label) { return "label-" + std::to_string(label); }

}  // namespace velmora::cli
