// Text helpers of the host's pages: their style sheet, HTML escaping, base64, number formats and the page write.
#include "host/report/report_parts.h"

#include "host/common/output_file.h"

#include <cmath>
#include <cstdio>

namespace velmora::report {

// Turns a WriteError into a false return with a message; other exceptions pass through to the
// caller.
bool writePage(const std::string& path, const std::string& html, std::string& error)
{
    try {
        host::writeFileChecked(path, html);
    } catch (const host::WriteError& e) {
        error = std::string("report: ") + e.what();
        return false;
    }
    return true;
}

// Goes into a page's <style> element as it stands, without escaping, so it must not contain a
// closing style tag.
const char* const kPageStyle = R"(
body { font-family: sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.5em; } h2 { border-bottom: 1px solid #ccc; padding-bottom: .2em; margin-top: 1.8em; }
.plots { display: flex; flex-wrap: wrap; gap: 12px; }
.oriented-image { display: inline-grid; margin-right: 10px; grid-template-areas: ". t ." "l i r" ". b ."; align-items: center; justify-items: center; gap: 2px; }
.oriented-image img { grid-area: i; } .o-top { grid-area: t; } .o-bottom { grid-area: b; } .o-left { grid-area: l; } .o-right { grid-area: r; }
.oriented-image span { font: bold 12px sans-serif; color: #555; }
figure { margin: 0; background: #fff; border: 1px solid #ddd; padding: 6px; }
figcaption { font-size: .85em; color: #555; max-width: 560px; }
svg text { font-size: 11px; font-family: sans-serif; fill: #333; }
svg text.title { font-size: 13px; font-weight: bold; }
svg text.small { font-size: 10px; }
table { border-collapse: collapse; background: #fff; font-size: .9em; }
th, td { border: 1px solid #ccc; padding: 3px 7px; text-align: right; }
th { background: #eee; } td.name, th.name { text-align: left; }
.missing { color: #a33; }
img.montage, img.section { image-rendering: pixelated; background: #000; display: block; }
img.section { display: inline-block; margin: 4px 4px 0 0; }
)";

// Works in one pass over the original text, so the ampersands it adds are not escaped again. Both
// quote characters are covered, which makes the result fit for attribute values; UTF-8 bytes pass
// unchanged.
std::string htmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Three bytes form 24 bits, read as four 6-bit indices into the alphabet: 77, 97, 110 give 19, 22,
// 5, 46, which is "TWFu".
std::string base64(const std::vector<uint8_t>& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Dividing before multiplying rounds up to whole groups: 4 bytes reserve 6 / 3 * 4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for fewer than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left fills two characters and two bytes fill three, with zero bits at the end; "="
    // pads the group to four. The single byte 77 gives "TQ==".
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t v = uint32_t(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string formatNumber(double value)
{
    // printf may add a sign or more to a NaN, so the text is fixed here.
    if (std::isnan(value))
        return "nan";
    char buf[64];
    // %g keeps six significant digits: 0.1234567 becomes "0.123457".
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

// Nine significant digits keep 1234.56789 whole, where formatNumber would give "1234.57".
std::string formatCoordinate(double value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", value);
    return buf;
}

// Picks the segment between two anchors and blends by the distance into it: t = 0.125 gives pos
// 0.5, k 0 and w 0.5, so the colour is {20, 115, 210}.
std::array<uint8_t, 3> mapColour(double t)
{
    // Blue - cyan - green - yellow - red, linear between the anchors: every
    // step stands out against a grey background.
    static const double anchors[5][3] = {{40, 60, 200}, {0, 170, 220}, {80, 200, 80}, {250, 220, 40}, {230, 50, 30}};
    // Negated so that NaN, which fails every comparison, also ends at the first anchor.
    if (!(t > 0.0))
        t = 0.0;
    if (t > 1.0)
        t = 1.0;
    const double pos = t * 4.0;
    int k = int(pos);
    // At t = 1 pos is 4; holding k at 3 keeps k + 1 inside the table, and w = 1 then gives exactly
    // the last anchor.
    if (k > 3)
        k = 3;
    const double w = pos - k;
    std::array<uint8_t, 3> c{};
    for (int i = 0; i < 3; ++i)
        c[size_t(i)] = uint8_t(std::lround(anchors[k][i] * (1.0 - w) + anchors[k + 1][i] * w));
    return c;
}

}  // namespace velmora::report
