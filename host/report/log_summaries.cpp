// Single-trial means and confidence half-widths from the run's log lines:
// the one reader of the region report (common/region_report.h).
#include "host/report/report.h"

#include <cstdlib>
#include <cstring>

#include "common/measures.h"
#include "common/region_report.h"

namespace velmora::report {

namespace {

// Strips leading tabs and blanks.
const char* skipBlanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// "<label>: <mean> (<sign><half>)": mean after the last ':' before the last
// '(', half-width after the '(' and the sign byte(s). Returns false when the
// line does not have that shape.
bool parseMeanAndHalf(const std::string& line, double& mean, double& half)
{
    const size_t open = line.rfind('(');
    if (open == std::string::npos)
        return false;
    const size_t colon = line.rfind(':', open);
    if (colon == std::string::npos)
        return false;
    const std::string meanText = line.substr(colon + 1, open - colon - 1);
    char* end = nullptr;
    mean = std::strtod(meanText.c_str(), &end);
    if (end == meanText.c_str())
        return false;
    size_t k = open + 1;
    // The sign is one Latin-1 byte or a two-byte UTF-8 sequence.
    while (k < line.size() && (static_cast<unsigned char>(line[k]) >= 0x80 || line[k] == '+'))
        ++k;
    const char* h = line.c_str() + k;
    half = std::strtod(h, &end);
    return end != h;
}

}  // namespace

std::vector<SingleTrialSummary> singleTrialSummariesFromLog(const std::vector<std::string>& logLines, int regionCount)
{
    std::vector<SingleTrialSummary> out(size_t(regionCount > 0 ? regionCount : 0));
    const size_t headingLength = std::strlen(kRegionHeadingStart);
    int unit = 0;  // region of the last region report, 1-based; 0 none
    bool inBlock = false;
    int seen = 0;
    SingleTrialSummary current;
    for (const std::string& line : logLines) {
        const char* p = skipBlanks(line.c_str());
        if (std::strncmp(p, kRegionHeadingStart, headingLength) == 0) {
            unit = std::atoi(p + headingLength);
            inBlock = false;
            continue;
        }
        if (std::strncmp(p, kSingleTrialHeadingStart, std::strlen(kSingleTrialHeadingStart)) == 0) {
            inBlock = unit >= 1 && unit <= regionCount;
            seen = 0;
            current = SingleTrialSummary{};
            continue;
        }
        if (!inBlock)
            continue;
        for (int f = 0; f < kMeasureCount; ++f) {
            const char* label = kMeasures[f].singleTrialLogLabel;
            const size_t length = std::strlen(label);
            if (std::strncmp(p, label, length) != 0 || p[length] != ':')
                continue;
            double mean = 0.0, half = 0.0;
            if (parseMeanAndHalf(line, mean, half)) {
                current.mean[f] = mean;
                current.halfWidth[f] = half;
                seen |= 1 << f;
            }
        }
        if (seen == (1 << kMeasureCount) - 1) {
            current.hasHalfWidth = true;
            out[size_t(unit - 1)] = current;
            inBlock = false;
        }
    }
    return out;
}

}  // namespace velmora::report
