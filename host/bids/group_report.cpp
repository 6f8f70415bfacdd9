// group.html: the group level's page, built from the report's parts.
#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

#include "host/bids/group_level.h"
#include "host/outputs/map_writer.h"
#include "host/report/report_parts.h"

namespace velmora::bids {

namespace {

using report::htmlEscape;

/// The anatomical direction (RAS+ world) of voxel axis `axis` of the grid,
/// by the affine's largest component of that axis: "R", "A" or "S" when
/// the index grows towards it, else "L", "P" or "I"; `opposite` gives the
/// other end. The world axis (0 x, 1 y, 2 z) in `world`.
std::string axisDirection(const image::Grid& grid, int axis, bool opposite, int* world = nullptr)
{
    const std::array<double, 16> a = grid.affine();
    if (world) {
        // The affine is row-major, so column `axis` holds the mm moved along x, y and z per voxel
        // step. The strict comparison keeps the lower world axis on a tie. A column of (0, 0.5,
        // 2.9) gives k = 2, so the slices are labelled by z.
        int k = 0;
        for (int r = 1; r < 3; r++)
            if (std::fabs(a[size_t(4 * r + axis)]) > std::fabs(a[size_t(4 * k + axis)]))
                k = r;
        *world = k;
    }
    // The flag is inverted because this call asks for the end the index grows towards, while
    // `opposite` asks for the other one.
    return report::orientationLetter(a, axis, !opposite);
}

/// World coordinate (mm) of slice z along its world axis, at the grid's centre.
double slicePosition(const image::Grid& grid, int z, int world)
{
    const std::array<double, 16> a = grid.affine();
    // On an oblique grid the world coordinate changes across a slice, so one number can stand for
    // the slice only at a fixed point, here the in-plane centre: nx = 64 gives cx = 31.5, between
    // two voxels.
    const double cx = double(grid.nx - 1) / 2.0, cy = double(grid.ny - 1) / 2.0;
    // This is row `world` of the affine times (cx, cy, z, 1). With a row of (0, 0, 3, -60), slice
    // 20 lies at 0 mm and slice 24 at 12 mm.
    return a[size_t(4 * world)] * cx + a[size_t(4 * world + 1)] * cy + a[size_t(4 * world + 2)] * double(z) +
           a[size_t(4 * world + 3)];
}

// mapFigure fills this three-column grid with nine cells in row order, with empty spans at the
// corners, so dropping one of them would shift every letter after it. The tiles box is positioned
// relative so that the absolute slice numbers count from the montage's own corner, not from the
// page's.
const char* const kGroupStyle = R"(
.oriented { display: inline-grid; grid-template-columns: auto auto auto; align-items: center; justify-items: center;
            gap: 2px; font-weight: bold; }
.oriented .tiles { position: relative; }
.oriented .slice { position: absolute; font: 10px sans-serif; color: #fff; text-shadow: 0 0 2px #000; }
.oriented .tiles img.montage { background: #fff; }
table.values td.outlier { color: #b03a2e; font-weight: bold; }
)";

std::string answersText(const nlohmann::json& answers)
{
    std::string text;
    // Strings are taken as they are because dump() would put quotes around them; numbers and
    // booleans go through dump(). An object with mode 1 and space "native" reads "mode 1, space
    // native". The text is not escaped here, the caller does that.
    for (const auto& [key, value] : answers.items())
        text += (text.empty() ? "" : ", ") + key + " " + (value.is_string() ? value.get<std::string>() : value.dump());
    return text;
}

/// The strip plot of one map: per region the participants' values, each dot named.
std::string stripPlot(const std::string& title, const std::string& measure, const std::vector<std::string>& regions,
                      const std::vector<GroupRegionValues>& values)
{
    report::TrialPlotData plot;
    plot.title = title;
    plot.units = cli::mapUnits(measure);
    plot.regionNames = regions;
    // Each pass adds one entry to every list, which keeps values, names and lines aligned with the
    // region names; `values` must therefore be in the order of `regions`.
    for (const GroupRegionValues& v : values) {
        plot.values.push_back(v.values);
        plot.dotLabels.push_back(v.who);
        // The plot's `means` receive the median, which is what the captions under the plots call
        // the line.
        plot.means.push_back(v.summary.median);
        plot.halfWidths.push_back(-1.0);
    }
    return report::trialPlotSvg(plot);
}

/// The table of the participants' values per region, outliers marked, and
/// the line naming them.
std::string valueTable(const std::string& measure, const std::vector<std::string>& regions,
                       const std::vector<GroupRegionValues>& values)
{
    // The rows are the union of the names over all regions, since a participant may have a value
    // in one region and none in another.
    std::vector<std::string> who;
    for (const GroupRegionValues& v : values)
        for (const std::string& w : v.who)
            if (std::find(who.begin(), who.end(), w) == who.end())
                who.push_back(w);
    // The order is that of text, so "sub-10" comes before "sub-2" unless the labels are padded
    // with zeros.
    std::sort(who.begin(), who.end());
    const std::string units = cli::mapUnits(measure);
    // One pass over the cells fills both streams: the table, and the list of outliers that is
    // printed below it.
    std::ostringstream html, outliers;
    html << "<table class=\"values\">\n<tr><th>participant</th>";
    for (const std::string& r : regions)
        html << "<th>" << htmlEscape(r) << "</th>";
    html << "</tr>\n";
    for (const std::string& w : who) {
        html << "<tr><td>" << htmlEscape(w) << "</td>";
        // The header has one column per region, and values[r] is read without a check, so `values`
        // needs an entry for every region.
        for (size_t r = 0; r < regions.size(); r++) {
            const GroupRegionValues& v = values[r];
            const auto at = std::find(v.who.begin(), v.who.end(), w);
            // A missing value still takes a cell, otherwise the later values of the row would
            // slide under the wrong region.
            if (at == v.who.end()) {
                html << "<td>n/a</td>";
                continue;
            }
            // `who` and `values` of a region run in parallel, so the position of the name is the
            // position of its number.
            const double value = v.values[size_t(at - v.who.begin())];
            const bool outlier = analysis::isOutlier(v.summary, value);
            html << "<td" << (outlier ? " class=\"outlier\"" : "") << ">" << report::formatNumber(value) << "</td>";
            // A positive write position means an outlier is already listed and a separator is due.
            // Names and regions go in raw here, and the whole list is escaped once when it is
            // printed.
            if (outlier)
                outliers << (outliers.tellp() > 0 ? "; " : "") << w << " (" << regions[r] << ": "
                         << report::formatNumber(value) << " " << units << ")";
        }
        html << "</tr>\n";
    }
    // The summary rows walk `values` instead of `regions`, so the two must have the same length
    // for the columns to line up.
    html << "<tr><th>N</th>";
    for (const GroupRegionValues& v : values)
        html << "<th>" << v.summary.n << "</th>";
    html << "</tr>\n<tr><th>mean ± SD</th>";
    for (const GroupRegionValues& v : values)
        html << "<th>" << report::formatNumber(v.summary.mean) << " ± " << report::formatNumber(v.summary.sd) << "</th>";
    html << "</tr>\n<tr><th>95 % interval of the mean</th>";
    for (const GroupRegionValues& v : values)
        html << "<th>" << report::formatNumber(v.summary.ciLower) << " to " << report::formatNumber(v.summary.ciUpper)
             << "</th>";
    html << "</tr>\n<tr><th>median (IQR)</th>";
    for (const GroupRegionValues& v : values)
        html << "<th>" << report::formatNumber(v.summary.median) << " (" << report::formatNumber(v.summary.iqr())
             << ")</th>";
    // Without any outlier the line says "none", so a reader can tell that the values were checked.
    html << "</tr>\n</table>\n<p class=\"outliers\">Outliers (beyond 1.5 IQR of the quartiles, with at least 4 "
            "participants): "
         << (outliers.tellp() > 0 ? htmlEscape(outliers.str()) : std::string("none")) << ".</p>\n";
    return html.str();
}

/// The montage of one group median map over the background, with the
/// orientation at its edges, each slice's index and position, and the
/// colour bar.
std::string mapFigure(const GroupPage& page, size_t m)
{
    // `page.maps` is dereferenced unchecked: the caller must have made sure that there are maps
    // and that m is one of their measures.
    const GroupMaps& maps = *page.maps;
    const image::Grid& g = maps.grid;
    const std::vector<float>& values = maps.measures[m].median;
    // The colour range spans only the positive finite medians, so zeros, negative values and NaN
    // cannot stretch it. Medians of 0, NaN, 1.5 and 4 give 1.5 to 4.
    double lo = INFINITY, hi = -INFINITY;
    for (float v : values)
        if (v > 0 && std::isfinite(v)) {
            lo = std::min(lo, double(v));
            hi = std::max(hi, double(v));
        }
    // With no positive median the limits are still +infinity and -infinity. The negated comparison
    // catches that, and the range becomes 0 to 0 before it reaches the renderer and the colour
    // bar.
    if (!(hi >= lo))
        lo = hi = 0;
    const report::MontageImage image =
        report::renderMontage(values, maps.background, int(g.nx), int(g.ny), int(g.nz), lo, hi);
    std::vector<uint8_t> png;
    std::string error;
    // A failed encoding costs only this figure: its message takes the figure's place and the rest
    // of the page is still built.
    if (!report::encodePng(image, png, error))
        return "<p class=\"missing\">" + htmlEscape(error) + "</p>\n";
    int world = 2;
    // Called only for the world axis it stores in `world`; the letter it returns is not used.
    axisDirection(g, 2, false, &world);
    static const char* const worldName[3] = {"x", "y", "z"};
    // The slice numbers are laid over the image by arithmetic, so the tile size and the gap of 2
    // pixels have to match the layout of the rendered montage.
    const int tileW = int(g.nx) * image.scale, tileH = int(g.ny) * image.scale, gap = 2;
    std::ostringstream html;
    const std::string measure = page.measures[m];
    // The top letter is the growing end of voxel axis 1 and the left letter the low end of axis 0.
    // A grid stored in RAS+ order thus shows A on top, P below, L on the left and R on the right.
    // The image is given its own pixel size, since any scaling would move the tiles away from
    // their numbers.
    html << "<figure><div class=\"oriented\"><span></span><span class=\"orientation top\">"
         << axisDirection(g, 1, false) << "</span><span></span><span class=\"orientation left\">"
         << axisDirection(g, 0, true) << "</span><div class=\"tiles\"><img class=\"montage\" width=\""
         << image.width << "\" height=\"" << image.height << "\" alt=\"group median " << htmlEscape(measure)
         << "\" src=\"data:image/png;base64," << report::base64(png) << "\">";
    std::string positions;
    for (size_t t = 0; t < image.slices.size(); t++) {
        const int z = image.slices[t];
        char mm[48];
        std::snprintf(mm, sizeof(mm), "%s = %.1f mm", worldName[world], slicePosition(g, z, world));
        // Tiles fill row by row. With 4 columns and tiles of 128 by 128 pixels, t = 5 is column 1
        // of row 1, which puts its number at left 1 * 130 + 2 = 132 and top 1 * 130 + 1 = 131.
        html << "<span class=\"slice\" style=\"left:" << (int(t) % image.columns) * (tileW + gap) + 2
             << "px;top:" << (int(t) / image.columns) * (tileH + gap) + 1 << "px\">" << z << "</span>";
        positions += (positions.empty() ? "" : ", ") + std::to_string(z) + " (" + mm + ")";
    }
    html << "</div><span class=\"orientation right\">" << axisDirection(g, 0, false)
         << "</span><span></span><span class=\"orientation bottom\">" << axisDirection(g, 1, true)
         << "</span><span></span></div>" << report::colourBarSvg(lo, hi, cli::mapUnits(measure), 5)
         << "<figcaption>Group median of " << htmlEscape(measure) << ", axial slices (the letters give the "
         << "orientation) over " << htmlEscape(maps.backgroundLabel) << "; coloured where at least "
         << maps.minParticipants << " participants contribute"
         << (page.threshold.empty() ? "" : " (voxels passing " + page.threshold + ")") << ". Slices "
         << htmlEscape(positions) << ".</figcaption></figure>\n";
    return html.str();
}

/// "sub-01, sub-02 and sub-03".
std::string namesText(const std::vector<std::string>& names)
{
    std::string text;
    // The test for the first name comes before the test for the last, so a single name gets no
    // "and" in front.
    for (size_t i = 0; i < names.size(); i++)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

/// "0.0123", or "< 0.0001" below it.
std::string pText(double p)
{
    // The result holds an HTML entity and must not be escaped again. NaN is not below the limit in
    // this test and goes to formatNumber like any ordinary value.
    return std::isfinite(p) && p < 1e-4 ? "&lt; 0.0001" : report::formatNumber(p);
}

/// The test of a contrast's region differences: one row per region.
std::string regionTestTable(const GroupContrast& c, size_t m)
{
    std::ostringstream html;
    html << "<table class=\"contrast\">\n<tr><th>region</th><th>N</th><th>mean difference</th><th>95 % interval</th>"
            "<th>t</th><th>p (t)</th><th>p (sign flips)</th></tr>\n";
    // Tests are indexed by measure first and region second, in the order of `c.measures` and
    // `c.regions`.
    for (size_t r = 0; r < c.regions.size(); r++) {
        const analysis::GroupDifference& d = c.tests[m][r];
        html << "<tr><td>" << htmlEscape(c.regions[r]) << "</td><td>" << d.summary.n << "</td><td>"
             << report::formatNumber(d.summary.mean) << "</td><td>" << report::formatNumber(d.summary.ciLower)
             << " to " << report::formatNumber(d.summary.ciUpper) << "</td><td>" << report::formatNumber(d.t)
             << "</td><td>" << pText(d.pT) << "</td><td>" << pText(d.pSignFlip) << "</td></tr>\n";
    }
    html << "</table>\n";
    return html.str();
}

/// A contrast's voxel tests: per measure the voxels tested and found.
std::string voxelTestTable(const GroupPage& page, const GroupContrast& c)
{
    // Only the heading words depend on this: any correction other than the family-wise one is
    // labelled as an FDR q.
    const bool fwer = page.correction == analysis::correctionName(analysis::Correction::Fwer);
    std::ostringstream html;
    html << "<table class=\"contrast\">\n<tr><th>measure</th><th>voxels tested</th><th>voxels at "
         << (fwer ? "family-wise p" : "FDR q") << " &le; 0.05</th><th>smallest " << (fwer ? "p" : "q")
         << "</th></tr>\n";
    for (const ContrastVoxelMaps& m : c.voxels) {
        int64_t found = 0;
        // NaN stands for "no voxel yet". The first usable voxel replaces it explicitly, because
        // std::min with a NaN gives a result that depends on the argument order.
        double smallest = NAN;
        // A voxel counts only with a t value, a finite corrected value and at least one
        // contributor, so values at untested voxels cannot pass as findings. Corrected values of
        // 0.03, 0.04 and 0.2 give 2 found and a smallest of 0.03.
        for (size_t v = 0; v < m.test.corrected.size(); v++)
            if (!std::isnan(m.test.t[v]) && std::isfinite(m.test.corrected[v]) && m.test.count[v] > 0) {
                found += m.test.corrected[v] <= 0.05f ? 1 : 0;
                smallest = std::isnan(smallest) ? double(m.test.corrected[v])
                                                : std::min(smallest, double(m.test.corrected[v]));
            }
        html << "<tr><td>" << htmlEscape(m.measure) << "</td><td>" << m.test.tested << "</td><td>" << found
             << "</td><td>" << pText(smallest) << "</td></tr>\n";
    }
    html << "</table>\n";
    return html.str();
}

/// The section of one contrast: who was tested, how, and the results, with
/// the participants' differences named.
std::string contrastSection(const GroupPage& page, const GroupContrast& c)
{
    std::ostringstream html;
    html << "<h2 class=\"contrast\">Contrast " << htmlEscape(c.label) << "</h2>\n<p class=\"contrast\">";
    if (c.who.empty()) {
        html << "No participant to test.</p>\n";
    } else {
        // The correction is mentioned only when there are voxel tests; for region tests the
        // sentence ends after the sign patterns.
        html << "The participants' differences tested against 0 across N = " << c.who.size() << " participants ("
             << htmlEscape(namesText(c.who)) << "): one-sample t and sign flips ("
             << (c.flips.exact ? "every one of the " + std::to_string(c.flips.patterns) + " sign patterns, exact"
                               : std::to_string(c.flips.patterns) + " sign patterns drawn")
             << ")" << (c.voxels.empty() ? "" : page.correction == analysis::correctionName(analysis::Correction::Fwer) ? ", corrected by the maximum statistic"
                                                                          : ", corrected by FDR")
             << ".</p>\n";
    }
    // The list comes before the early return below, so a contrast nobody could be tested for still
    // shows why each participant is missing.
    if (!c.leftOut.empty()) {
        html << "<ul class=\"left-out\">\n";
        for (const LeftOut& l : c.leftOut)
            html << "<li>" << htmlEscape(l.who) << ": " << htmlEscape(l.reason) << "</li>\n";
        html << "</ul>\n";
    }
    if (c.who.empty())
        return html.str();
    // A contrast with voxel tests ends with their table; the region tables, plots and named values
    // below are for contrasts without them.
    if (!c.voxels.empty())
        return html.str() + voxelTestTable(page, c);
    for (size_t m = 0; m < c.measures.size(); m++) {
        const std::string& measure = c.measures[m];
        // The plain measure name is passed on for the units, since a difference has the units of
        // the values subtracted; "difference" goes only into headings and titles.
        html << "<h3>" << htmlEscape(measure) << " difference</h3>\n" << regionTestTable(c, m)
             << "<div class=\"plots\">\n<figure>"
             << stripPlot(measure + " difference " + c.label + ": every participant", measure, c.regions, c.values[m])
             << "<figcaption>Dots: participants' differences (hover for the name); line: their median."
                "</figcaption></figure>\n</div>\n"
             << valueTable(measure, c.regions, c.values[m]);
    }
    return html.str();
}

}  // namespace

std::string groupReportHtml(const GroupPage& page)
{
    std::ostringstream html;
    const std::string title = "Velmora group summary: task " + page.task;
    // The policy blocks everything but data: images and inline styles, so the page has to carry
    // its own montages and CSS, and a script or linked image added later would not load. The group
    // style follows the page style so that its rules win where both are equally specific.
    html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
            "style-src 'unsafe-inline'\">\n"
         << "<title>" << htmlEscape(title) << "</title>\n<style>" << report::kPageStyle << kGroupStyle
         << "</style>\n</head>\n<body>\n<h1>" << htmlEscape(title) << "</h1>\n";
    if (!page.viewerLink.empty())
        html << "<p class=\"viewer-link\"><a href=\"" << htmlEscape(page.viewerLink)
             << "\">Open the interactive viewer</a>: every group map over the background in three planes and 3-D, "
                "and at a clicked voxel every participant's values.</p>\n";
    html << "<p class=\"group\">N = " << page.participants << " participants; condition (trial_type) <b>"
         << htmlEscape(page.condition) << "</b>; answers: " << htmlEscape(answersText(page.answers))
         << (page.threshold.empty() ? "" : "; voxels passing " + htmlEscape(page.threshold)) << ". Values per "
         << (page.units == "brain" ? "participant (median over the mask's voxels)" : "region")
         << ", a participant's sessions averaged; the red line is the median over participants.";
    // The maps state their own number of participants, which is counted separately from the N
    // above.
    if (page.maps)
        html << " Group maps: " << page.maps->included.size() << " participants on the common grid.";
    html << "</p>\n";
    // The paragraph is closed before the list starts because HTML does not allow a list inside a
    // paragraph.
    html << "<p class=\"left-out\">Left out: " << (page.leftOut.empty() ? "none." : "") << "</p>\n";
    if (!page.leftOut.empty()) {
        html << "<ul class=\"left-out\">\n";
        for (const LeftOut& l : page.leftOut)
            html << "<li>" << htmlEscape(l.who) << ": " << htmlEscape(l.reason) << "</li>\n";
        html << "</ul>\n";
    }
    // Measures and values share the index m, and each value set follows the order of
    // `page.regions`.
    for (size_t m = 0; m < page.measures.size(); m++) {
        html << "<h2>" << htmlEscape(page.measures[m]) << "</h2>\n<div class=\"plots\">\n<figure>"
             << stripPlot(page.measures[m] + ": every participant", page.measures[m], page.regions, page.values[m])
             << "<figcaption>Dots: participants (hover for the name); line: their median.</figcaption></figure>\n";
        // The maps may be absent or cover fewer measures than the page, and then only the figure
        // is dropped. mapFigure takes the name from the page and the data from the maps by the
        // same m, so both lists must start in the same order.
        if (page.maps && m < page.maps->measures.size())
            html << mapFigure(page, m);
        html << "</div>\n" << valueTable(page.measures[m], page.regions, page.values[m]);
    }
    if (page.contrasts)
        for (const GroupContrast& c : *page.contrasts)
            html << contrastSection(page, c);
    html << "</body>\n</html>\n";
    return html.str();
}

}  // namespace velmora::bids
