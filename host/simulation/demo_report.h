// What `velmora demo` reports: per region the planted measures next to the
// recovered ones, read from the run's maps and region reports.
#ifndef VELMORA_HOST_CLI_DEMO_REPORT_H
#define VELMORA_HOST_CLI_DEMO_REPORT_H

#include <array>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/report/report.h"
#include "host/simulation/simulate.h"
#include "host/standin/workspace.h"

namespace velmora::cli {

/// One region's row group of the demo table.
struct DemoRegion {
    PlantedResponse planted;
    int voxels = 0;
    PlantedMeasures expected;            ///< planted, in the plug-in's definitions
    std::array<double, 4> average{};     ///< maps 0-3 (average trial, mean over runs)
    std::array<double, 4> singleMean{};  ///< maps 4-7 (pooled single trials)
    std::array<double, 4> halfWidth{};   ///< from the single-trial report
    bool haveSingle = false;
};

/// The regions of `design` with the values the run left in `ws` (its maps)
/// and its single-trial reports (per region in label order, as the run
/// record holds them; a region without one has no half-widths); the
/// region's value is taken at its first voxel.
std::vector<DemoRegion> collectDemoRegions(const StudyDesign& design, const host::Workspace& ws,
                                           const std::vector<report::SingleTrialSummary>& reports, double stepS);

/// True when the average-trial onset and time-to-peak lie within one step
/// of the planted values and the amplitude within 10 %.
bool recovered(const DemoRegion& region, double stepS);

/// Prints the table of one region.
void printDemoRegion(std::ostream& out, const DemoRegion& region, double stepS, double confidence);

}  // namespace velmora::cli

#endif
