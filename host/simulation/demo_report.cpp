// The demo's comparison of planted and recovered measures.
#include "host/simulation/demo_report.h"

#include <cmath>
#include <cstdio>
#include <ostream>

#include "host/report/report.h"

namespace velmora::cli {

// Lines up each planted region with what the run recovered and prints the pair as a table.
// collectDemoRegions() turns a region's first corner into a voxel index, reads the run's maps
// there and adds the half-widths of the single-trial report, with NaN for an average or half-width
// that is missing. The resulting DemoRegion then goes to recovered() for a yes or no and to
// printDemoRegion() for the rows. Both compare against the same expected measures, so all three
// need the same stepS.
std::vector<DemoRegion> collectDemoRegions(const StudyDesign& design, const host::Workspace& ws,
                                           const std::vector<report::SingleTrialSummary>& reports, double stepS)
{
    std::vector<DemoRegion> regions;
    for (size_t r = 0; r < design.responses.size(); r++) {
        DemoRegion d;
        d.planted = design.responses[r];
        d.voxels = d.planted.sx * d.planted.sy * d.planted.sz;
        d.expected = plantedMeasures(d.planted, stepS);
        const size_t voxel = size_t(d.planted.x0 + design.nx * (d.planted.y0 + design.ny * d.planted.z0));
        for (size_t f = 0; f < 4; f++) {
            d.average[f] =
                f < ws.maps.size() && voxel < ws.maps[f].values.size() ? ws.maps[f].values[voxel] : std::nan("");
            if (ws.maps.size() >= 8 && voxel < ws.maps[f + 4].values.size()) {
                d.singleMean[f] = ws.maps[f + 4].values[voxel];
                d.haveSingle = true;
            }
        }
        // The VOIs are the regions in label order, so region r is unit r + 1.
        for (size_t f = 0; f < 4; f++)
            d.halfWidth[f] = r < reports.size() && reports[r].hasHalfWidth ? reports[r].halfWidth[f] : std::nan("");
        regions.push_back(d);
    }
    return regions;
}

// Duration, index 1, takes no part in the verdict. A NaN average makes its comparison false, so a
// region without map values counts as not recovered.
bool recovered(const DemoRegion& region, double stepS)
{
    // The slack lets a difference of exactly one step pass despite rounding. The amplitude limit
    // is relative instead: a planted 3.0 % passes from 2.7 to 3.3.
    const double slack = 1e-4;
    return std::fabs(region.average[0] - region.expected.onsetS) <= stepS + slack &&
           std::fabs(region.average[2] - region.expected.timeToPeakS) <= stepS + slack &&
           std::fabs(region.average[3] - region.expected.amplitudePsc) <= 0.1 * region.expected.amplitudePsc;
}

void printDemoRegion(std::ostream& out, const DemoRegion& region, double stepS, double confidence)
{
    const PlantedResponse& p = region.planted;
    char line[256];
    std::snprintf(line, sizeof(line),
                  "Region %d \"%s\" (%d voxels): rise from %.1f s over %.1f s, plateau %.1f s, fall %.1f s, %.2f %%\n",
                  p.label, p.name.c_str(), region.voxels, p.riseStartS, p.riseS, p.plateauS, p.fallS,
                  p.amplitudePercent);
    out << line;
    std::snprintf(line, sizeof(line), "  %-18s %8s %10s   %-26s %s\n", "", "planted", "average", "single trials", "");
    out << line;
    // The plug-in's half-width is t(p/2) times the standard error with a
    // two-sided t quantile, so the interval's nominal coverage is 1 - p/2.
    char coverage[64];
    // A confidence of 0.05 gives (1 - 0.025) * 100 and prints as 97.5 %.
    std::snprintf(coverage, sizeof(coverage), "mean +- half-width (%g %%)", (1.0 - confidence / 2.0) * 100.0);
    std::snprintf(line, sizeof(line), "  %-18s %8s %10s   %-26s\n", "", "", "trial", coverage);
    out << line;
    const char* names[4] = {"onset [s]", "duration [s]", "time-to-peak [s]", "amplitude [psc]"};
    const double planted[4] = {region.expected.onsetS, region.expected.durationS, region.expected.timeToPeakS,
                               region.expected.amplitudePsc};
    for (size_t f = 0; f < 4; f++) {
        // The dash stays when the run left no single-trial maps for this region.
        char single[64] = "-";
        if (region.haveSingle)
            std::snprintf(single, sizeof(single), "%8.2f +- %-6.2f", region.singleMean[f], region.halfWidth[f]);
        // These limits mirror recovered() and have to change together with it, or the marks would
        // contradict its verdict. A NaN average fails the comparison and shows as OFF; duration
        // gets no mark.
        const double tolerance = f == 3 ? 0.1 * planted[f] : stepS;
        const char* mark = f == 1 ? "" : (std::fabs(region.average[f] - planted[f]) <= tolerance + 1e-4 ? "ok" : "OFF");
        std::snprintf(line, sizeof(line), "  %-18s %8.2f %10.2f   %-26s %s\n", names[f], planted[f], region.average[f],
                      single, mark);
        out << line;
    }
}

}  // namespace velmora::cli
