// Escaping texts for one-line messages.
#include "host/common/display_text.h"

#include <cstdio>
#include <cstring>

namespace velmora::host {

namespace {

/// Length of the valid UTF-8 sequence starting at text[i], 0 when there is
/// none (a stray or invalid byte).
std::size_t utf8Length(const std::string& text, std::size_t i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
        return 1;
    std::size_t extra = 0;
    unsigned long code = 0;
    // C0 and C1 could only begin overlong forms and F5 upwards would pass U+10FFFF, so they fall
    // to the last branch with the stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        code = c & 0x07;
    } else {
        return 0;
    }
    // The sequence's last byte is at i + extra. A three-byte lead at index 4 needs index 6, so a
    // text of 6 bytes is refused before the loop can read past its end.
    if (i + extra >= text.size())
        return 0;
    for (std::size_t k = 1; k <= extra; k++) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233,
        // U+00E9.
        code = (code << 6) | (b & 0x3F);
    }
    // Indexed by extra: the lowest code point that needs that many continuation bytes. E0 80 80
    // decodes to 0, below 0x800, and is refused as overlong.
    const unsigned long smallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return extra + 1;
}

}  // namespace

bool isValidUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8Length(text, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string escapedText(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t n = utf8Length(text, i);
        // Longer sequences are copied whole. ASCII and invalid bytes (n is 0) go on below and use
        // up one byte each, so the scan picks up again right after a bad byte.
        if (n > 1) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        i++;
        switch (c) {
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\\': out += "\\\\"; continue;
        case '\'': out += "\\'"; continue;
        default: break;
        }
        if (n == 1 && c >= 0x20 && c != 0x7F) {
            out += char(c);
        } else {
            // Room for a backslash, x, two digits and the final NUL: byte 7 becomes \x07.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(c));
            out += hex;
        }
    }
    return out;
}

// The escaping covers the single quote, so the text cannot close its own quotes.
std::string quoted(const std::string& text) { return "'" + escapedText(text) + "'"; }

std::string displayPath(const std::string& path)
{
    if (path.empty())
        return "''";
    // Quoted only when a byte needs an escape, so that ordinary names read
    // as they are typed.
    return escapedText(path) == path ? path : quoted(path);
}

}  // namespace velmora::host
