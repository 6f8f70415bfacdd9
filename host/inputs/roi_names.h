// Names of labelled regions: a BIDS dseg.tsv (columns `index` and `name`).
#ifndef VELMORA_HOST_CLI_ROI_NAMES_H
#define VELMORA_HOST_CLI_ROI_NAMES_H

#include <map>
#include <string>

namespace velmora::cli {

/// Parses a segmentation table (`text` is the content of `path`): one row
/// per label, `index` a whole number of at least 1, `name` a non-empty text
/// that can be used in a file name (no '/', no control characters, not "." or
/// "..", at most 64 characters). Other columns are ignored. Throws InputError naming the
/// file and line for a missing column, a bad or repeated index or a bad name.
std::map<int, std::string> parseRoiNames(const std::string& path, const std::string& text);

/// Reads the file and parses it; InputError when it cannot be read.
std::map<int, std::string> readRoiNames(const std::string& path);

/// The name a label gets without a names table: "label-N".
std::string defaultRoiName(int label);

}  // namespace velmora::cli

#endif
