/*
 * Builds the name parts of derived images by plain string joining; statmapBase inserts its
 * arguments unchanged, so callers reduce free text to a label first.
 */
#include "host/outputs/output_names.h"

namespace velmora::cli {

std::string bidsLabel(const std::string& text) {
    std::string label;
    for (const char c : text) {
        // Spelled-out ranges ignore the locale, and each byte of a UTF-8 accented letter is
        // dropped.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || digit) label += c;
    }
    return label;
}

std::string contrastLabel(const std::string& a, const std::string& b) { return bidsLabel(a) + "Minus" + bidsLabel(b); }

std::string statmapBase(const std::string& prefix, const std::string& contrast, const std::string& stat,
                        const std::string& measure) {
    std::string base = prefix + "_contrast-" + contrast + "_stat-" + stat;
    if (!measure.empty()) base += "_desc-" + measure;
    return base + "_statmap";
}

}  // namespace velmora::cli
