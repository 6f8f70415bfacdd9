// viewer.html: one self-contained page that opens from disk with no server
// and no network. NiiVue (inlined) draws the maps over the anatomy or mean
// BOLD in three planes and a 3-D render; the page's own script shows, for
// a clicked voxel, its coordinates, the value of every map, and its
// responses with their trapezoid fits.
//
// What the page embeds:
// - every 3-D map the run saved beside its maps (<prefix>_*map.nii.gz: the
//   latency maps, the statistics, any map added later), as the file's bytes
//   with its JSON sidecar; so the values shown are the files' float32;
// - the background on the BOLD grid, quantised to 8 bits over the 2nd..98th
//   percentile of its positive values (display only);
// - the analysed voxels (voxel modes) or the region labels (region mode);
// - voxel modes: per embedded voxel and run, the average response, its fit,
//   the fit's breakpoints and every trial's window, in percent signal change
//   as float16 (relative error at most 2^-11 of the value, absolute at most
//   2^-25 % near 0). The curves of a whole brain are capped (kCurveBudgetBytes):
//   the voxels that pass the run's threshold (without one, response q <= 0.05),
//   strongest first, then an evenly spread sample of the others; the page says
//   how many voxels have curves and why;
// - region mode: each region's response and fit plots and table row (the
//   report's own plots).
// A group's page (GroupViewer) embeds the group maps found the same way
// (<prefix>_*map.nii.gz of group/), the group background, and per voxel
// some participant analysed every participant's value of every measure as
// float32, which a click lists.
// Binary arrays are zlib-deflated and base64-encoded inside one JSON block
// (text escaped for the script context); the page decodes them with the
// browser's DecompressionStream.
#ifndef VELMORA_HOST_VIEWER_VIEWER_H
#define VELMORA_HOST_VIEWER_VIEWER_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/analysis/voxel_results.h"
#include "host/inputs/study.h"
#include "host/nifti/nifti_io.h"
#include "host/outputs/map_writer.h"
#include "host/report/report.h"
#include "host/report/report_parts.h"
#include "host/standin/workspace.h"

namespace velmora::viewer {

/// Most bytes of float16 curve data a page embeds (16 MiB, about 22 MiB of
/// page text after base64).
constexpr size_t kCurveBudgetBytes = size_t(16) << 20;

/// The file name of the page in the output folder.
extern const char* const kViewerFileName;

/// What the page is made of.
struct ViewerRun {
    const host::Workspace* workspace = nullptr;       ///< the finished run
    const analysis::VoxelResults* results = nullptr;  ///< voxel modes: the host's statistics (with the run's threshold)
    const std::vector<cli::StudyRoi>* regions = nullptr;  ///< region mode: the regions in VOI order
    image::Grid grid;                                 ///< the BOLD grid and affine
    /// Region mode: the plug-in's average-trial estimates per region and run;
    /// null: read from outDir's table.
    const std::vector<report::RegionTableEntry>* unitEstimates = nullptr;
    /// Region mode: the regions' curve files and trial tables as the run
    /// read them once (RunRecord::regionFiles); null: read from outDir.
    const report::RegionFiles* regionFiles = nullptr;
    nlohmann::json answers;                           ///< the dialog answers used
    std::string mapsPrefix;                           ///< the saved maps' path without .nii.gz
    /// The maps held in memory (the per-measure maps and statistics), in
    /// place of the files saved under mapsPrefix: each embedded as the file
    /// <mapsPrefix>_<name>.nii.gz writeMapWithSidecar makes of it. Null: the
    /// files.
    const std::vector<cli::MapImage>* images = nullptr;
    std::string outDir;                               ///< the run's output folder: the page goes here
    std::string pagePath;                             ///< the page's file instead (empty: outDir/viewer.html)
    std::string title = "Velmora latency maps";
    int threads = 1;                                  ///< for the curves' recomputation
    size_t curveBudgetBytes = kCurveBudgetBytes;
};

/// A group's page: the group maps over the group background, and per
/// clicked voxel every participant's value of every measure.
struct GroupViewer {
    std::string title;
    image::Grid grid;                     ///< the group maps' grid
    std::vector<float> background;           ///< on the grid (x fastest); empty: none
    std::string backgroundLabel;             ///< what it is
    std::string mapsPrefix;                  ///< the group maps' path without _desc-...: every <prefix>_*map.nii.gz is an overlay
    std::vector<std::string> mapOrder;       ///< desc labels listed first, in this order (the rest by name)
    std::vector<std::string> participants;   ///< "sub-L", in the order of the values
    std::vector<int64_t> voxels;             ///< voxels some participant analysed (0-based, x fastest), increasing
    struct Measure {
        std::string name, units;  ///< the map's desc label and units
        /// values[u * participants + p]: participant p's value at voxels[u]
        /// (its sessions' mean, float; NaN: no estimate there).
        std::vector<float> values;
    };
    std::vector<Measure> measures;
    std::string note;                        ///< how a participant's value is formed, for the panel
    std::string path;                        ///< the page's file
};

/// The units whose curves a page embeds, in increasing unit order: all of
/// them when their curves fit `budgetBytes` (recordBytes each), else the
/// priority units (in the order given) up to three quarters of the budget,
/// then every k-th of the others, evenly spread, to fill it.
std::vector<int> curveUnits(int units, const std::vector<int>& priority, size_t recordBytes, size_t budgetBytes);

/// Writes <outDir>/viewer.html or pagePath (under a temporary name, renamed when
/// complete) and says on `messages` "velmora: viewer written: PATH (SIZE)"
/// or "velmora: viewer not written: REASON". Returns true when written.
bool writeViewer(const ViewerRun& run, std::ostream& messages);

/// Writes the group's page to group.path, with the messages of writeViewer.
bool writeGroupViewer(const GroupViewer& group, std::ostream& messages);

}  // namespace velmora::viewer

#endif
