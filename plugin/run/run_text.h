// Bounded texts of the run: log lines and file names.
//
// Every log line and file name of the run is formatted into a buffer of a
// fixed size. A text that does not fit is never written past its buffer:
//  - a log line that is too long is cut and ends in "..." so that the user
//    sees that it was shortened;
//  - a file name keeps its fixed suffix (e.g. "_VTC1_sig.dat"); a region name
//    that is too long is shortened and tagged with "~" and its unit number,
//    so that two long names with the same beginning still give two files.
// Region names are made safe before they enter a file name (safeNamePart,
// regionFileName in common/region_file_name.h, which the host shares).
#ifndef VELMORA_PLUGIN_RUN_RUN_TEXT_H
#define VELMORA_PLUGIN_RUN_RUN_TEXT_H

#include <cstddef>
#include <fstream>
#include <string>

#include "common/region_file_name.h"

namespace velmora::run {

/// Buffer sizes (bytes, including the NUL).
constexpr std::size_t kChoiceLineBuffer = 301;  ///< VTC choice loop, trial lines
constexpr std::size_t kCountLineBuffer = 256;   ///< counts and pass lines
constexpr std::size_t kReportLineBuffer = 255;  ///< region reports
// Output file names: kFileNameBuffer (common/region_file_name.h).

/// printf-style text formatted into a buffer of `capacity` bytes; a text
/// that does not fit is cut to capacity - 1 bytes whose last three are "...".
std::string boundedText(std::size_t capacity, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Formats like boundedText and logs the result with zrLogText.
void logLine(std::size_t capacity, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Opens the text table `name` for writing (replacing it) in the classic
/// locale, so that its numbers are written in the standard notation
/// whatever global locale the host has set (no decimal comma, no digit
/// grouping), as the curve files are.
void openTable(std::ofstream& out, const std::string& name);

/// Closes the table `name` opened with openTable and checks it: when it
/// could not be created or a write to it failed (no space, a file-size
/// limit), logs kFileNotWrittenLine followed by the name. Nothing for an
/// empty name (no table was wanted).
void closeTable(std::ofstream& out, const std::string& name);

/// Logs kFileNotWrittenLine followed by `name`.
void logFileNotWritten(const std::string& name);

}  // namespace velmora::run

#endif
