// Building blocks of the HTML report: readers of the run's text files, the
// SVG plots, the PNG slice montage and small HTML helpers. Used by
// writeReport and by the tests; not part of the command's interface.
#ifndef VELMORA_HOST_REPORT_REPORT_PARTS_H
#define VELMORA_HOST_REPORT_REPORT_PARTS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/measures.h"

namespace velmora::report {

// ---------------------------------------------------------------- files

/// A curve plot file: header values and the data rows between the two
/// "<data>" lines (leading zero rows included, in file order, 0-based).
struct CurveFile {
    int declaredPoints = 0;                ///< NrOfCurveDataPoints
    std::array<int, 3> colour{{0, 0, 0}};  ///< TimeCourseColorR/G/B
    std::vector<double> values;            ///< first column of each data row (percent)
    std::vector<double> errors;            ///< second column
};

/// Reads a curve plot file.
///   path  - file to read
///   curve - filled on success
///   error - one-line reason on failure (missing file, no data block, a row
///           that is not two numbers, a row count that differs from the header)
/// Returns true on success.
bool readCurveFile(const std::string& path, CurveFile& curve, std::string& error);

/// The region table: per unit (1-based number) the four fields, each with
/// one value per VTC (-1 = bad fit).
struct RegionTableEntry {
    int unit = 0;
    std::array<std::vector<double>, kMeasureCount> fields;  ///< per measure (common/measures.h)
};

/// The run's region table file in its output folder.
inline constexpr const char* kRegionTableFile = "AvgTrials_Results.txt";

/// Reads "AvgTrials_Results.txt" (blocks " Region u", then per field its
/// heading line, the per-VTC values and an empty line).
/// Returns true on success; error names the first line that does not fit.
bool readRegionTable(const std::string& path, std::vector<RegionTableEntry>& entries, std::string& error);

struct ReportInput;

/// One region's response and fit plots as report.html shows them, one
/// figure per run, from the curve files the input holds (regionFiles), else
/// from those in its outDir; the measures marked from `table`. A file that cannot be read is noted in the markup and in
/// `warnings`. unit: 1-based, within in.regionNames.
std::string regionCurvesHtml(const ReportInput& in, int unit, const std::vector<RegionTableEntry>& table,
                             std::vector<std::string>* warnings = nullptr);

/// A per-region trial table: line 1 names the VTC, line 2 the columns, then
/// one row of four values per trial.
struct TrialTable {
    std::string vtcLine;                      ///< line 1 as written
    std::vector<std::array<double, kMeasureCount>> rows;  ///< per measure (common/measures.h)
};

/// Reads a per-region trial table. Returns true on success.
bool readTrialTable(const std::string& path, TrialTable& table, std::string& error);

/// Parses a line that is exactly `count` numbers separated by blanks
/// (trailing blanks allowed) into out[0 .. count-1]. Returns false, with
/// `out` partly written, for anything else.
bool parseNumbers(const std::string& line, double* out, int count);

// ---------------------------------------------------------------- plots

/// A shaded interval of time in a curve plot: class "band <cls>", its
/// <title> the tooltip.
struct TimeBand {
    std::string cls, title, colour;
    double lo = 0.0, hi = 0.0;  ///< s on the plot's time axis
};

/// What one curve plot shows: the response and its fit, sampled on a regular
/// time grid, and the latency marks (seconds, negative = not available).
struct CurvePlotData {
    std::string title;
    const CurveFile* response = nullptr;  ///< may be null (file missing)
    const CurveFile* fit = nullptr;       ///< may be null
    std::string responseLabel, fitLabel;
    double stepSeconds = 1.0;  ///< time between rows
    int leadingZeroRows = 2;   ///< rows before the first curve sample (plotted at t < 0)
    double markOrigin = 0.0;   ///< time (s) from which the latencies count
    /// The fit's measures by place (common/measures.h); -1: not available.
    std::array<double, kMeasureCount> measures = perMeasure(-1.0);
    /// Intervals drawn behind the curves, on the plot's time axis (s).
    std::vector<TimeBand> bands;
};

/// Inline SVG of a response and its fit. Each curve is one <path
/// class="curve ..."> whose points are the rows' (time in seconds, value in
/// percent) pairs in data coordinates, written with 9 significant digits,
/// inside a group that maps data to pixels; the onset, peak and end of the
/// response are marked when the measures are available, and the bands are
/// shaded behind the curves. A fit whose every
/// sample is not a number is not drawn: its legend entry and the measures
/// line say that the fit failed.
std::string curvePlotSvg(const CurvePlotData& data);

/// Single-trial values of one measure across regions: per region the usable
/// trial values (bad fits left out), the mean and the half-width (NaN or
/// negative: not shown).
struct TrialPlotData {
    std::string title;
    std::string units;
    std::vector<std::string> regionNames;
    std::vector<std::vector<double>> values;
    std::vector<double> means;
    std::vector<double> halfWidths;
    /// Optional, per region: the band's ends in place of mean +- half-width
    /// (not finite: no band), and a dashed line across the column (negative
    /// or not finite: none), e.g. an average-trial estimate and its interval.
    std::vector<double> bandLower, bandUpper, marks;
    std::vector<int> badCounts;  ///< bad fits per region, shown in the labels
    /// Optional, per region one label per value: each dot's <title> (its
    /// tooltip), e.g. the participant it stands for.
    std::vector<std::vector<std::string>> dotLabels;
};

/// Inline SVG strip plot of single-trial values with mean and confidence band.
std::string trialPlotSvg(const TrialPlotData& data);

/// Points with error bars against a planted value: one series per line,
/// each point at (x, y) with a bar of +- err (NaN: no point), optionally
/// with the line y = x (what a faithful estimate follows).
struct PointSeries {
    std::string label;
    std::vector<double> x, y, err;
};
struct PointPlotData {
    std::string title, xTitle, yTitle;
    std::vector<PointSeries> series;
    bool identityLine = false;
};

/// Inline SVG of the series: markers joined by lines, error bars, a legend.
std::string pointPlotSvg(const PointPlotData& data);

/// The anatomical direction (R, L, A, P, S or I) in which voxel axis `axis`
/// (0 x, 1 y, 2 z) points on the row-major voxel-to-world affine (RAS+
/// world), towards increasing (positive) or decreasing indices: the world
/// axis the voxel axis follows most.
std::string orientationLetter(const std::array<double, 16>& affine, int axis, bool positive);

/// An image (markup) framed by the orientation letters of its four sides:
/// voxel axis rightAxis runs to the right, upAxis upward. Without an affine
/// the image as it is.
std::string orientedImage(const std::string& img, const std::array<double, 16>* affine, int rightAxis, int upAxis);

/// Inline SVG colour bar from lo to hi labelled with the two values and
/// units; with ticks > 0 also about that many ticks at round values between
/// them, labelled, and the units below.
std::string colourBarSvg(double lo, double hi, const std::string& units, int ticks = 0);

/// Colour of the map scale at position t in [0, 1] (clamped), 8-bit RGB.
std::array<uint8_t, 3> mapColour(double t);

// ---------------------------------------------------------------- montage

/// Axial slice montage of a map over a background, as an RGBA image.
struct MontageImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  ///< row-major, top row first
    std::vector<int> slices;    ///< z of each tile, in tile order
    int columns = 0;
    int scale = 1;  ///< pixels per voxel
};

/// Grey window of a background: the 2nd and 98th percentile of its
/// positive finite values (0 and 1 without any; hi > lo always).
void greyWindow(const std::vector<float>& background, double& lo, double& hi);

/// Renders the montage: tiles of axial slices (z), x to the right and y
/// upward. Background voxels in grey, scaled between the 2nd and 98th
/// percentile of the background's positive values; voxels whose map value is
/// positive and finite get the map colour of (v - lo) / (hi - lo) (the top
/// colour when hi <= lo); all others stay transparent (alpha 0 without a
/// background, and where the background is not finite: no anatomy there).
/// At most maxTiles slices are shown, evenly spread, preferring slices that
/// hold values.
///   values, background - dimX*dimY*dimZ values each (background may be empty)
MontageImage renderMontage(const std::vector<float>& values, const std::vector<float>& background, int dimX, int dimY,
                           int dimZ, double lo, double hi, int maxTiles = 24);

/// Plane of a single section: coronal holds y fixed (x to the right, z
/// upward), sagittal holds x fixed (y to the right, z upward).
enum class SectionView { Coronal, Sagittal };

/// Renders one coronal or sagittal section through 0-based grid index
/// `index` (y for coronal, x for sagittal), coloured as renderMontage does;
/// slices holds {index}. Empty image when the grid is empty or index is off
/// the grid.
MontageImage renderSection(const std::vector<float>& values, const std::vector<float>& background, int dimX, int dimY,
                           int dimZ, double lo, double hi, SectionView view, int index);

/// Encodes an RGBA image as PNG bytes with libpng. Returns false on failure.
bool encodePng(const MontageImage& image, std::vector<uint8_t>& png, std::string& error);

// ---------------------------------------------------------------- html

/// Writes a page whole or not at all (never half a page under its name);
/// on failure false and `error` "report: <why>".
bool writePage(const std::string& path, const std::string& html, std::string& error);

/// Escapes &, <, >, " and ' for use in HTML text and attribute values.
std::string htmlEscape(const std::string& text);

/// The style sheet of the host's pages (report.html, group.html): text,
/// figures, plots, tables and map images.
extern const char* const kPageStyle;

/// Base64 of bytes (standard alphabet, padded).
std::string base64(const std::vector<uint8_t>& bytes);

/// A number for display: general format, 6 significant digits, "nan" for NaN.
std::string formatNumber(double value);

/// A number for SVG coordinates: 9 significant digits (round-trips a float).
std::string formatCoordinate(double value);

}  // namespace velmora::report

#endif
