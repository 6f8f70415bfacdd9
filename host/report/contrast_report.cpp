// The page of a contrast run.
#include "host/report/contrast_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "host/report/report_parts.h"

namespace velmora::report {

namespace {

/// p and q as the contrast tables print them: 4 significant digits.
std::string probabilityText(double v)
{
    // Tested first because printf would write its own form of NaN instead of the page's "n/a".
    if (std::isnan(v))
        return "n/a";
    char text[32];
    // Small values switch to an exponent: 0.0123456 becomes "0.01235" and 0.00001234 becomes
    // "1.234e-05".
    std::snprintf(text, sizeof(text), "%.4g", v);
    return text;
}

/// "0.95 [0.5, 1.25]": a difference with its interval, "n/a" without one.
std::string effectText(const ContrastUnit& u, int f)
{
    // The estimate alone decides on "n/a".
    if (std::isnan(u.effect[size_t(f)]))
        return "n/a";
    std::string text = formatNumber(u.effect[size_t(f)]);
    // Both ends must be finite; otherwise the difference stands alone, without half an interval.
    if (std::isfinite(u.lower[size_t(f)]) && std::isfinite(u.upper[size_t(f)]))
        text += " [" + formatNumber(u.lower[size_t(f)]) + ", " + formatNumber(u.upper[size_t(f)]) + "]";
    return text;
}

// The limit is inclusive, so a q of exactly kContrastQ counts. A NaN q compares false, so a unit
// without a value is never found.
bool found(const ContrastUnit& u, int f) { return u.q[size_t(f)] <= kContrastQ; }

/// Per region and measure: the difference with its interval, p and q.
void regionTable(std::ostringstream& html, const ContrastPage& c)
{
    // The heading has two rows: the region cell spans both, and each measure spans the three
    // columns (difference, p, q) that the second row names.
    html << "<table class=\"contrast-table\"><tr><th class=\"name\" rowspan=\"2\">region</th>";
    // Headings follow the order of kMeasures while the cells below run through the indices from 0,
    // so a measure's position in kMeasures has to equal its index in the unit's arrays.
    for (const Measure& m : kMeasures)
        html << "<th colspan=\"3\">" << htmlEscape(std::string(m.heading) + " (" + m.symbol + ")") << "</th>";
    html << "</tr><tr>";
    for (int f = 0; f < kMeasureCount; ++f)
        html << "<th>difference [interval]</th><th>p</th><th>q</th>";
    html << "</tr>\n";
    for (const ContrastUnit& u : c.units) {
        html << "<tr><td class=\"name\">" << htmlEscape(u.name) << "</td>";
        // Only the difference cell is shaded; its class is styled by the td.found rule that
        // writeContrastReport adds.
        for (int f = 0; f < kMeasureCount; ++f)
            html << "<td" << (found(u, f) ? " class=\"found\"" : "") << ">" << htmlEscape(effectText(u, f))
                 << "</td><td>" << probabilityText(u.p[size_t(f)]) << "</td><td>" << probabilityText(u.q[size_t(f)])
                 << "</td>";
        html << "</tr>\n";
    }
    html << "</table>\n";
}

/// The median of `values` (sorted in place); NaN for none.
double median(std::vector<double>& values)
{
    // Returning here also keeps n / 2 - 1 below from wrapping around, since n is unsigned.
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count takes the mean of the middle two: for 1, 2, 4, 10 these are values[1] and
    // values[2], giving 3.
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

/// Per measure over the voxels: those with a difference, those found at
/// q <= kContrastQ and the median of their differences and interval ends.
void voxelSummary(std::ostringstream& html, const ContrastPage& c)
{
    html << "<table class=\"contrast-summary\"><tr><th class=\"name\">measure</th><th>voxels with a difference</th>"
            "<th>found at q ≤ "
         << formatNumber(kContrastQ)
         << "</th><th>median difference of those found [median interval]</th></tr>\n";
    for (const Measure& m : kMeasures) {
        const int f = m.field;
        size_t with = 0;
        std::vector<double> effects, lowers, uppers;
        for (const ContrastUnit& u : c.units) {
            // The bool adds 0 or 1, so this counts the voxels with a finite difference, whether
            // found or not.
            with += std::isfinite(u.effect[size_t(f)]);
            // The three vectors grow together, so the size of `effects` is the number found for
            // all of them.
            if (found(u, f)) {
                effects.push_back(u.effect[size_t(f)]);
                lowers.push_back(u.lower[size_t(f)]);
                uppers.push_back(u.upper[size_t(f)]);
            }
        }
        const size_t n = effects.size();
        // Each median is taken on its own, so the bracket shows the middle lower end and the
        // middle upper end, not the interval of one particular voxel.
        const double e = median(effects), lo = median(lowers), hi = median(uppers);
        // With nothing found the medians are NaN, so a dash is printed in their place.
        html << "<tr><td class=\"name\">" << htmlEscape(measureWithSymbol(m)) << "</td><td>"
             << with << " of " << c.units.size() << "</td><td>" << n << "</td><td>"
             << (n == 0 ? std::string("—") : formatNumber(e) + " [" + formatNumber(lo) + ", " + formatNumber(hi) + "]")
             << "</td></tr>\n";
    }
    html << "</table>\n";
}

}  // namespace

// Builds the whole page in memory and hands it to writePage in one piece, whose result and error
// text it passes on. Each contrast becomes one section, in the order given.
bool writeContrastReport(const std::string& outDir, const std::vector<ContrastPage>& contrasts,
                         const std::vector<std::pair<std::string, std::string>>& conditionReports,
                         std::string& error)
{
    std::ostringstream html;
    const std::string title = "Velmora contrasts";
    // The policy blocks scripts and every fetch, allowing only embedded data: images and inline
    // styles. A page part that needs anything else would not load until this line permits it.
    html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
            "style-src 'unsafe-inline'\">\n"
         << "<title>" << title << "</title>\n<style>" << kPageStyle
         << " td.found { background: #fde9b8; }</style>\n</head>\n<body>\n<h1>" << title << "</h1>\n";
    if (!conditionReports.empty()) {
        html << "<p class=\"condition-reports\">Each condition's own run: ";
        // The separator goes before each link but the first. Link targets are escaped like the
        // names, so a quote in one cannot end the attribute.
        for (size_t i = 0; i < conditionReports.size(); ++i)
            html << (i > 0 ? " · " : "") << "<a href=\"" << htmlEscape(conditionReports[i].second) << "\">"
                 << htmlEscape(conditionReports[i].first) << "</a>";
        html << ".</p>\n";
    }
    for (const ContrastPage& c : contrasts) {
        // c.regions picks the wording here and the table below, and the two must stay in step: the
        // shading sentence fits only regionTable, while voxelSummary states the q limit in its own
        // heading.
        html << "<section class=\"contrast\"><h2>Contrast " << htmlEscape(c.a) << " − " << htmlEscape(c.b)
             << "</h2>\n<p>The difference of the average-trial estimates (" << htmlEscape(c.a) << " minus "
             << htmlEscape(c.b) << ") with its " << formatNumber(c.level) << " % interval from " << c.resamples
             << " resamples of each condition's trials within each run, the two-sided p of " << c.resamples
             << " permutations of the two conditions' trial labels within each run, and the Benjamini–Hochberg q "
                "over the "
             << (c.regions ? "regions" : "voxels") << "; n/a where either condition's fit is bad. "
             << (c.regions ? "Shaded: q ≤ " + formatNumber(kContrastQ) + "."
                           : "The difference, interval, p and q maps lie beside the table.")
             << " <a href=\"" << htmlEscape(c.table) << "\">The table (TSV)</a>.</p>\n";
        if (c.regions)
            regionTable(html, c);
        else
            voxelSummary(html, c);
        html << "</section>\n";
    }
    html << "</body>\n</html>\n";
    return writePage((std::filesystem::path(outDir) / "report.html").string(), html.str(), error);
}

}  // namespace velmora::report
