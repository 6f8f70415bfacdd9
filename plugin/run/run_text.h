// Bounded texts of the run: log lines and file names.
//
// Every log line and file name of the run is formatted into a buffer of a
// fixed size. A text that does not fit is never written past its buffer:
//  - a log line that is too long is cut and ends in "..." so that the user
//    sees that it was shortened;
//  - a file name keeps its fixed suffix (e.g. "_VTC1_sig.dat"); a region name
//    that is too long is shortened and tagged with "~" and its unit number,
//    so that two long names with the same beginning still give two files.
// Region names are made safe before they enter a file name (safeNamePart).
#ifndef VELMORA_PLUGIN_RUN_RUN_TEXT_H
#define VELMORA_PLUGIN_RUN_RUN_TEXT_H

#include <cstddef>
#include <string>

namespace velmora::run {

/// Buffer sizes (bytes, including the NUL).
constexpr std::size_t kChoiceLineBuffer = 301;  ///< VTC choice loop, trial lines
constexpr std::size_t kCountLineBuffer = 256;   ///< counts and pass lines
constexpr std::size_t kReportLineBuffer = 255;  ///< region reports
constexpr std::size_t kFileNameBuffer = 100;    ///< output file names

/// printf-style text formatted into a buffer of `capacity` bytes; a text
/// that does not fit is cut to capacity - 1 bytes whose last three are "...".
std::string boundedText(std::size_t capacity, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/// Formats like boundedText and logs the result with zrLogText.
void logLine(std::size_t capacity, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// The region name made safe for a file name in the current directory:
/// path separators ('/', '\\'), the drive separator ':' and control
/// characters (below 0x20 and 0x7F) become '_', and every run of two or more
/// dots becomes as many '_'. Letters, digits, '_', '-', single dots, spaces
/// and all other bytes stay unchanged.
std::string safeNamePart(const char* name);

/// The file name safeNamePart(name) + suffix, at most kFileNameBuffer - 1
/// bytes. When it would be longer, the name part is shortened (never inside
/// a UTF-8 sequence) and "~<unit>" is appended to it, the suffix is kept.
std::string regionFileName(const char* name, int unit, const std::string& suffix);

}  // namespace velmora::run

#endif
