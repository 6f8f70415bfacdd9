// The page of a contrast run (velmora run --contrast A-B): per contrast the
// difference of the average-trial estimates A - B with its interval, its
// permutation p and its Benjamini-Hochberg q, per region (access mode 1) or
// summed up over the voxels (voxel modes), and links to each condition's
// own report. Self-contained like report.html (no script, no fetch).
#ifndef VELMORA_HOST_REPORT_CONTRAST_REPORT_H
#define VELMORA_HOST_REPORT_CONTRAST_REPORT_H

#include <array>
#include <string>
#include <vector>

#include "common/measures.h"

namespace velmora::report {

/// One unit's contrast, by measure place (common/measures.h): NaN where the
/// unit has no value (a bad fit of either condition, too few usable
/// resamples). Times in s, amplitudes in percent signal change.
struct ContrastUnit {
    std::string name;  ///< the region's name
    std::array<double, kMeasureCount> effect{}, lower{}, upper{}, p{}, q{};
};

struct ContrastPage {
    std::string a, b;       ///< the trial types: the contrast is a - b
    std::string table;      ///< its intervals table, as a link relative to the page
    int resamples = 0;      ///< resamples and permutations
    double level = 95.0;    ///< the intervals' confidence in percent
    bool regions = true;    ///< access mode 1: `units` are shown one by one
    std::vector<ContrastUnit> units;
};

/// The q at or below which a difference counts as found.
inline constexpr double kContrastQ = 0.05;

/// Writes <outDir>/report.html for the contrasts (in order), linking each
/// condition's report (relative links, e.g. "condition-congruent/report.html";
/// empty: none). False, with a one-line `error`, when it cannot be written
/// (nothing is left half-written).
bool writeContrastReport(const std::string& outDir, const std::vector<ContrastPage>& contrasts,
                         const std::vector<std::pair<std::string, std::string>>& conditionReports,
                         std::string& error);

}  // namespace velmora::report

#endif
