// Log lines formatted into fixed buffers.
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "plugin/host_binding.h"
#include "plugin/run/run_text.h"

namespace velmora::run {

namespace {

// The capacity includes the terminating zero: with capacity 8, "abcdefghij" comes back as
// "abcd...". A capacity of 0 still gets one byte, which yields an empty string.
std::string formatInto(std::size_t capacity, const char* format, va_list args)
{
    std::vector<char> buffer(capacity > 0 ? capacity : 1, '\0');
    const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    // vsnprintf returns the length the whole text needs without its terminator, so a value equal
    // to the buffer size already means a cut. Buffers under 4 bytes have no room for the dots.
    if (needed >= 0 && std::size_t(needed) >= buffer.size() && buffer.size() >= 4) {
        // Cut: the last three characters that fit become "...".
        const std::size_t end = buffer.size() - 1;
        buffer[end - 3] = '.';
        buffer[end - 2] = '.';
        buffer[end - 1] = '.';
    }
    buffer.back() = '\0';
    return std::string(buffer.data());
}

}  // namespace

std::string boundedText(std::size_t capacity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatInto(capacity, format, args);
    va_end(args);
    return text;
}

void logLine(std::size_t capacity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = formatInto(capacity, format, args);
    va_end(args);
    host().zrLogText(text.c_str());
}

}  // namespace velmora::run
