// Numbers in the host's texts.
#include "host/common/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace velmora::cli {

// Converts between doubles and text with functions that keep no state between calls, tableNumber
// going through appendTableNumber so that both give the same characters.
std::optional<double> parseNumber(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod does not reset errno on success, so an ERANGE left by an earlier call would reject a
    // good number.
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end != begin + text.size() || errno == ERANGE || !std::isfinite(value))
        return std::nullopt;
    // strtod also takes hexadecimal floats and "infinity"; only plain decimals are numbers here.
    if (text.find_first_of("xXnN") != std::string::npos)
        return std::nullopt;
    return value;
}

std::string numberText(double value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string decimalText(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    std::string out = text;
    // The point stops the stripping, so 16000.000000 becomes "16000." and then "16000", with its
    // own zeros kept.
    out.erase(out.find_last_not_of('0') + 1);
    if (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

void appendTableNumber(std::string& out, double value, int digits)
{
    char text[40];
    // n is the full length even if text were too small, so digits must keep the result under 40
    // characters.
    const int n = std::snprintf(text, sizeof(text), "%.*g", digits, value);
    out.append(text, size_t(n));
}

std::string tableNumber(double value, int digits)
{
    std::string text;
    appendTableNumber(text, value, digits);
    return text;
}

}  // namespace velmora::cli
