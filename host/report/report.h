// HTML report of one latency-mapping run.
//
// writeReport builds report.html in the run's output directory from what
// the run holds (its maps, the regions' curve files and trial tables read
// once, the region table, the single-trial summaries of its log; see the
// run record), or, where the input does not hold them, from the files the
// run wrote there. The page is a single
// self-contained file: plots are inline SVG, slice montages are PNG images
// embedded as data URIs, styles are inline, there is no script, and a
// Content-Security-Policy meta tag forbids every fetch except data: images,
// so a browser opening the file makes no network or file access at all.
#ifndef VELMORA_HOST_REPORT_REPORT_H
#define VELMORA_HOST_REPORT_REPORT_H

#include <nlohmann/json.hpp>

#include "host/report/report_parts.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/measures.h"

namespace velmora::report {

/// One saved map on the run's voxel grid.
struct MapVolume {
    std::string name;           ///< map name as the run gave it, e.g. "Onset (secs)"
    std::vector<float> values;  ///< dimX*dimY*dimZ values, index x + y*dimX + z*dimX*dimY;
                                ///< -1 = no estimate, 0 = voxel not selected
    float rangeMin = 0.0f;      ///< range the run set for the map (colour bar ends)
    float rangeMax = 0.0f;
    std::string units;  ///< label of the colour bar, e.g. "s" or "% signal change"
};

/// Pooled single-trial statistics of one region as the run reported them.
/// Measures in the places of common/measures.h.
struct SingleTrialSummary {
    std::array<double, kMeasureCount> mean = perMeasure(-1.0);
    std::array<double, kMeasureCount> halfWidth = perMeasure(0.0);  ///< confidence half-width (may be NaN)
    bool hasHalfWidth = false;                   ///< false: only the means are known
};

/// The average-trial intervals of the run's condition from resampling its
/// trials within each run (host/analysis/trial_resampling.h): per unit and
/// measure (common/measures.h places) the interval's ends, NaN where the
/// unit has none.
struct UnitIntervals {
    std::array<double, kMeasureCount> lower{}, upper{};
};
struct RunIntervals {
    int resamples = 0;    ///< 0: no intervals were computed
    double level = 95.0;  ///< confidence in percent
    /// Region mode: one per region (regionNames order); voxel modes: none
    /// (the voxel table holds them).
    std::vector<UnitIntervals> units;
};

/// A file of the run that the page shows, as read: its name in the output
/// folder and its contents, or the one-line reason it could not be read.
template <class Content>
struct ReadFile {
    std::string name;
    bool read = false;
    Content content;
    std::string error;  ///< when !read
};

/// The plug-in's files of one region and run (VTC) that the page shows.
struct RegionRunFiles {
    ReadFile<CurveFile> response;  ///< the average (or beta) response
    ReadFile<CurveFile> fit;       ///< its trapezoid fit
    ReadFile<TrialTable> trials;   ///< the single trials; read with single-trial analysis only
};

/// Per region (ReportInput::regionNames order) its runs' files, VTC n at
/// index n-1.
using RegionFiles = std::vector<std::vector<RegionRunFiles>>;

/// One analysed voxel of a voxel-mode run: the host's statistics of it as
/// its row of the voxel statistics table (<maps>_voxels.tsv) holds them.
struct VoxelRow {
    int i = 0, j = 0, k = 0;     ///< grid coordinates, 0-based
    std::array<double, 3> mm{};  ///< world coordinates (RAS+ mm)
    /// Average-trial estimates in the places of common/measures.h; -1 where
    /// the fit is bad.
    std::array<float, kMeasureCount> estimate = perMeasure(-1.0f);
    int goodFits = 0;      ///< good single-trial fits (with single-trial analysis)
    int fittedTrials = 0;  ///< of this many fitted trials, every run's pooled
    float responseT = 0.0f;  ///< one-sample t of the trial responses against 0
    float responseQ = 1.0f;  ///< its Benjamini-Hochberg q over the analysed voxels
    bool passes = false;     ///< passes the threshold (with one)
};

/// The host's voxel statistics of a voxel-mode run, in the order of its
/// table (response t descending).
struct VoxelTable {
    std::string file;            ///< the table's path; the page links its file name
    bool singleTrial = false;    ///< the rows hold good fits of fitted trials
    bool threshold = false;      ///< the rows say whether they pass a threshold
    std::vector<VoxelRow> rows;  ///< one per analysed voxel
};

/// Everything writeReport needs besides the files in outDir.
struct ReportInput {
    std::string outDir;  ///< directory holding the run's files; report.html is written here
    std::string title = "Velmora latency-mapping run";

    /// Voxel grid of the maps and of the background volume.
    int dimX = 0, dimY = 0, dimZ = 0;
    /// Background of the montages (anatomy or mean BOLD) on the same grid,
    /// dimX*dimY*dimZ values in map index order; empty: no background. A
    /// value that is not finite (NaN: outside the anatomy) is no background
    /// for that voxel.
    std::vector<float> background;
    std::string backgroundLabel = "mean BOLD";

    /// The saved maps in map order (4, or 8 with single-trial analysis).
    std::vector<MapVolume> maps;

    /// Access mode of the run (1 regions, 2 voxels in regions, 3 voxels in a mask).
    int accessMode = 1;
    /// Region names in VOI order (unit u = regionNames[u-1]); access mode 1 only.
    /// A region's files are looked up under the name the run gives them
    /// (regionFileName in common/region_file_name.h: e.g. "V1:left" -> "V1_left_VTC1_sig.dat").
    std::vector<std::string> regionNames;
    int vtcCount = 1;          ///< number of linked runs (VTC numbers 1..vtcCount)
    bool singleTrial = false;  ///< single-trial analysis was on
    bool glm = false;          ///< the deconvolution betas were fitted (_bet files)
    /// Time step of the curve files' samples in seconds: the resampled step
    /// (TR / interpolation factor), or TR with the GLM.
    double stepSeconds = 1.0;
    /// Zero rows the curve files carry before their first curve sample.
    int leadingZeroRows = 2;
    /// With the GLM: index of the first fitted beta; the latencies count from it.
    int firstBeta = 0;
    /// Single-trial means and half-widths per region (regionNames order), e.g.
    /// as the run record holds them; when empty the means are computed from
    /// the trial tables and no half-width is shown.
    std::vector<SingleTrialSummary> singleTrialSummaries;
    /// The average-trial intervals, drawn as bands in the curve plots.
    RunIntervals intervals;
    /// The band of each single-trial plot: false, the confidence half-width
    /// of the single-trial mean the run reported; true, the interval of the
    /// region's average-trial estimate (from `intervals`, when they exist).
    bool averageTrialBands = false;

    /// Voxel modes: the host's voxel statistics as the run holds them; none:
    /// no statistics. With them the page opens with a summary, shows the
    /// maps with their colour range from the data (only passing voxels with
    /// a threshold) and lists the voxels by coordinates.
    std::optional<VoxelTable> voxelTable;

    /// The grid's row-major voxel-to-world affine (RAS+ mm), for the
    /// montages' orientation letters; empty: none shown.
    std::optional<std::array<double, 16>> affine;

    /// The run's interactive viewer (viewer.html), as a link relative to the
    /// report; empty: the run wrote none.
    std::string viewerLink;

    /// The run's average-trial estimates per unit and run, as held by the
    /// run; null: read from outDir's AvgTrials_Results.txt.
    const std::vector<RegionTableEntry>* unitEstimates = nullptr;
    /// The regions' curve files and trial tables as read once for the run
    /// (readRegionFiles); none: writeReport reads them from outDir.
    std::optional<RegionFiles> regionFiles;

    nlohmann::json settings;  ///< the run's settings (any JSON; objects are shown as tables)
    nlohmann::json answers;   ///< the dialog answers used
};

/// Writes <outDir>/report.html, under a temporary name in outDir that is
/// renamed into place: a failed write leaves no partial page (and an earlier
/// report.html as it was).
///   input    - the run's description (see ReportInput)
///   error    - set to a one-line reason when the result is false
///   warnings - if given, receives one line per file that was missing or
///              unreadable; such a file is noted in the page instead of its plot
/// Returns true when the page was written. False for an inconsistent input
/// (map or background size not matching the grid) or an unwritable file.
bool writeReport(const ReportInput& input, std::string& error, std::vector<std::string>* warnings = nullptr);

/// Reads the plug-in's files of every region (access mode 1) and run from
/// in.outDir: per region and VTC 1..in.vtcCount the curve files (the
/// `_bet` ones with the GLM) and, with single-trial analysis, the trial
/// table, under the names the run gives them (regionFileName). The one
/// reader of these files for a page; a file that cannot be read keeps its
/// reason, which the page shows in its place. None outside access mode 1.
RegionFiles readRegionFiles(const ReportInput& in);

/// Extracts the single-trial reports from the run's log lines (the region
/// report of common/region_report.h: "VOI n.: <u> <name> (...)", later
/// "Single-trial (mean and ...)" and four lines "<label>: <mean>
/// (<sign><half-width>)"). The one reader of these lines: the run record
/// gathers the summaries with it when the run ends, and the report and the
/// demo take them from there.
///   logLines    - the log pane's lines in order
///   regionCount - number of regions; the result has this many entries
/// Returns one summary per region (unit u at index u-1); regions without a
/// single-trial report keep the defaults (hasHalfWidth false).
std::vector<SingleTrialSummary> singleTrialSummariesFromLog(const std::vector<std::string>& logLines, int regionCount);

}  // namespace velmora::report

#endif
