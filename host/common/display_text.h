// Texts from the user's files in our one-line messages.
//
// A file name or a field value may hold anything: newlines, control bytes,
// a NUL, bytes that are not UTF-8. In a message each is written so that the
// message stays one line and shows every byte: control bytes, the quote and
// the backslash are escaped (\n, \t, \r, \\, \', \xNN), as is every byte that
// is not part of a valid UTF-8 sequence; valid UTF-8 stays as it is.
#ifndef VELMORA_HOST_COMMON_DISPLAY_TEXT_H
#define VELMORA_HOST_COMMON_DISPLAY_TEXT_H

#include <string>

namespace velmora::host {

/// True when `text` is valid UTF-8 (no overlong forms, no surrogates, at
/// most U+10FFFF). A NUL byte is valid UTF-8.
bool isValidUtf8(const std::string& text);

/// `text` with the escapes above, without quotes.
std::string escapedText(const std::string& text);

/// A field value for a message: always in single quotes, escaped.
std::string quoted(const std::string& text);

/// A path (or flag) for a message: as it is when no byte of it needs an
/// escape; otherwise quoted and escaped.
std::string displayPath(const std::string& path);

}  // namespace velmora::host

#endif
