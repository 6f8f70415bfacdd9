// Inline SVG plots of the report: response curves with their fit, single-trial
// strip plots, points with error bars against a planted value and the colour
// bar of the map montages.
#include "host/report/report_parts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace velmora::report {

namespace {

// Plot frame in pixels.
struct Frame {
    // left, right, top and bottom are margins, not coordinates: the plot area starts at (left,
    // top) and its right edge is left + plotWidth(). With a width of 560 and margins of 62 and 16
    // the plot area is 482 px wide.
    double width, height, left, right, top, bottom;
    double plotWidth() const { return width - left - right; }
    double plotHeight() const { return height - top - bottom; }
};

// Linear map of a data interval onto a pixel interval.
struct Axis {
    // pixelLo may lie above pixelHi in value: the value axes here pass the frame's bottom as
    // pixelLo, because SVG's y grows downwards, and scale() is then negative. at() extrapolates
    // and does not clamp, so callers clip what may lie outside. hi must differ from lo, or scale()
    // divides by zero; the code that builds an axis widens an empty range first.
    double lo, hi, pixelLo, pixelHi;
    double scale() const { return (pixelHi - pixelLo) / (hi - lo); }
    double at(double v) const { return pixelLo + (v - lo) * scale(); }
};

// A tick step of 1, 2 or 5 times a power of ten giving about target ticks.
double niceStep(double range, int target)
{
    // Written as a negation so that NaN is caught along with zero and negative ranges. The tick
    // loops add the step until they pass the end, so it has to be a positive number.
    if (!(range > 0.0))
        return 1.0;
    // For example, a range of 45 with target 8 gives raw 5.625, mag 1 and norm 5.625, hence a step
    // of 5 and about nine intervals. The target is a guide, not a limit.
    const double raw = range / target;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / mag;
    // A norm of 7 or more rounds up into the next decade: range 50 with target 6 gives raw 8.33
    // and a step of 10.
    const double f = norm < 1.5 ? 1.0 : norm < 3.0 ? 2.0 : norm < 7.0 ? 5.0 : 10.0;
    return f * mag;
}

// Pixel positions to a hundredth of a pixel, fine enough for screen coordinates but too coarse for
// values in data units, which go through formatCoordinate.
std::string px(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// Four significant digits: 12.3456 becomes 12.35. NaN is handled apart because printf's spelling
// of it varies between platforms and may carry a sign.
std::string shortNumber(double v)
{
    if (std::isnan(v))
        return "nan";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// The components are written as they are, without clamping to 0..255.
std::string rgb(const std::array<int, 3>& c)
{
    return "rgb(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

// Grid lines and tick labels of both axes, and the axis titles.
void drawAxes(std::ostringstream& s, const Frame& f, const Axis& x, const Axis& y, const std::string& xTitle,
              const std::string& yTitle)
{
    // SVG paints in document order, so the white background has to come first; the grid and
    // whatever the caller adds later then lie on top of it.
    s << "<rect x=\"" << px(f.left) << "\" y=\"" << px(f.top) << "\" width=\"" << px(f.plotWidth()) << "\" height=\""
      << px(f.plotHeight()) << "\" fill=\"#ffffff\" stroke=\"#888\"/>\n";
    const double xs = niceStep(x.hi - x.lo, 8);
    // Starts at the first multiple of the step at or above lo: for -2 to 20 the step is 2 and the
    // ticks run -2, 0, ... 20. The small tolerance keeps the last tick when repeated addition
    // lands just above hi. The same rounding can leave a tiny remainder where 0 is meant, so the
    // label snaps it to 0.
    for (double t = std::ceil(x.lo / xs) * xs; t <= x.hi + 1e-9 * xs; t += xs) {
        const double p = x.at(t);
        s << "<line class=\"grid\" x1=\"" << px(p) << "\" y1=\"" << px(f.top) << "\" x2=\"" << px(p) << "\" y2=\""
          << px(f.top + f.plotHeight()) << "\" stroke=\"#e4e4e4\"/>"
          << "<text x=\"" << px(p) << "\" y=\"" << px(f.top + f.plotHeight() + 14) << "\" text-anchor=\"middle\">"
          << formatNumber(std::fabs(t) < 1e-12 ? 0.0 : t) << "</text>\n";
    }
    const double ys = niceStep(y.hi - y.lo, 6);
    for (double v = std::ceil(y.lo / ys) * ys; v <= y.hi + 1e-9 * ys; v += ys) {
        const double p = y.at(v);
        // The label's baseline is 4 px below the line, which centres the digits on it by eye.
        s << "<line class=\"grid\" x1=\"" << px(f.left) << "\" y1=\"" << px(p) << "\" x2=\""
          << px(f.left + f.plotWidth()) << "\" y2=\"" << px(p) << "\" stroke=\"#e4e4e4\"/>"
          << "<text x=\"" << px(f.left - 5) << "\" y=\"" << px(p + 4) << "\" text-anchor=\"end\">"
          << formatNumber(std::fabs(v) < 1e-12 ? 0.0 : v) << "</text>\n";
    }
    // The horizontal title is left out when empty, while the vertical one below is written in
    // either case.
    if (!xTitle.empty())
        s << "<text x=\"" << px(f.left + f.plotWidth() / 2) << "\" y=\"" << px(f.height - 6)
          << "\" text-anchor=\"middle\">" << htmlEscape(xTitle) << "</text>\n";
    // The text is moved to its anchor first and then turned about that point, so it stays centred
    // on the plot's height and reads from bottom to top.
    s << "<text transform=\"translate(14 " << px(f.top + f.plotHeight() / 2)
      << ") rotate(-90)\" text-anchor=\"middle\">" << htmlEscape(yTitle) << "</text>\n";
}

}  // namespace

namespace {

// Leaves a plot area from x 62 to 544 and y 44 to 286. The top margin holds the title at y 18 and
// the measures line at y 34; the left one holds the value labels and the turned title.
const Frame kCurveFrame{560, 330, 62, 16, 44, 44};

/// The curve plot's axes: the rows' times and the curves' finite values
/// (with 0), padded by 6 %.
std::pair<Axis, Axis> curveAxes(const CurvePlotData& d, const Frame& f)
{
    // Either curve may be null, and the functions below skip a missing one.
    const CurveFile* curves[2] = {d.response, d.fit};
    // The longer curve sets the time range, so a shorter one simply ends earlier.
    size_t rows = 0;
    // Starting both ends at 0 keeps zero inside the range, which the zero line of curvePlotSvg
    // relies on.
    double vmin = 0.0, vmax = 0.0;
    for (const CurveFile* c : curves) {
        if (!c)
            continue;
        rows = std::max(rows, c->values.size());
        for (double v : c->values) {
            if (std::isfinite(v)) {
                vmin = std::min(vmin, v);
                vmax = std::max(vmax, v);
            }
        }
    }
    // The same fallback as in drawCurves. The two must agree, or the curves would no longer fit
    // the axis.
    const double step = d.stepSeconds > 0.0 ? d.stepSeconds : 1.0;
    // Time 0 falls on the row after the leading ones. With 2 leading rows, 20 rows and a step of
    // 0.5 s the axis runs from -1 s to 8.5 s.
    double tLo = -d.leadingZeroRows * step;
    double tHi = (double(rows) - 1.0 - d.leadingZeroRows) * step;
    // With one row or none the range would be empty, and Axis::scale() would divide by zero.
    if (!(tHi > tLo))
        tHi = tLo + step;
    // Reached when the curves hold no finite value other than 0; the axis then spans 0 to 1 before
    // padding.
    if (!(vmax > vmin))
        vmax = vmin + 1.0;
    const double pad = 0.06 * (vmax - vmin);
    // The value axis takes the frame's bottom as its low pixel end, so larger values are drawn
    // higher up.
    return {Axis{tLo, tHi, f.left, f.left + f.plotWidth()}, Axis{vmin - pad, vmax + pad, f.top + f.plotHeight(), f.top}};
}

/// A fit that is not a number (the window's maximum is its first sample)
/// has no curve to draw; the response file then holds the response with
/// offset 0, and the plot says the fit failed.
bool fitFailed(const CurvePlotData& d)
{
    // The leading rows are not part of the test, since finite values there say nothing about the
    // fit. A fit with no rows beyond them does not count as failed. A negative row count is raised
    // to 0 before the cast, which would otherwise wrap it to a huge index.
    if (!d.fit || d.fit->values.size() <= size_t(std::max(d.leadingZeroRows, 0)))
        return false;
    // One finite value after the leading rows is enough for the fit to count as usable.
    for (size_t j = size_t(std::max(d.leadingZeroRows, 0)); j < d.fit->values.size(); ++j)
        if (std::isfinite(d.fit->values[j]))
            return false;
    return true;
}

/// The intervals as shaded columns behind the curves, clipped to the axis.
void drawBands(std::ostringstream& s, const CurvePlotData& d, const Frame& f, const Axis& x)
{
    for (const TimeBand& band : d.bands) {
        // Clamping hides a NaN end, because std::min returns its first argument when the
        // comparison is false. The check that follows therefore looks at the band's original ends,
        // not at a and b. It also drops intervals whose ends are reversed.
        const double a = std::max(x.lo, std::min(x.hi, band.lo)), b = std::max(x.lo, std::min(x.hi, band.hi));
        if (!(b >= a) || !std::isfinite(band.lo) || !std::isfinite(band.hi))
            continue;
        // An interval narrower than 3 px (a tied, zero-width one among them)
        // is drawn 3 px wide around it, so that it shows.
        double left = x.at(a), width = x.at(b) - left;
        // Grows equally on both sides: a 1 px interval moves 1 px to the left and ends 1 px
        // further right.
        if (width < 3.0) {
            left -= (3.0 - width) / 2;
            width = 3.0;
        }
        s << "<rect class=\"band " << band.cls << "\" x=\"" << px(left) << "\" y=\"" << px(f.top) << "\" width=\""
          << px(width) << "\" height=\"" << px(f.plotHeight()) << "\" fill=\"" << band.colour
          << "\" fill-opacity=\"0.22\"><title>" << htmlEscape(band.title) << "</title></rect>\n";
    }
}

/// Curves in data coordinates: x = time in seconds, y = value in percent.
void drawCurves(std::ostringstream& s, const CurvePlotData& d, const Axis& x, const Axis& y, bool failed)
{
    const CurveFile* curves[2] = {d.response, d.fit};
    const double step = d.stepSeconds > 0.0 ? d.stepSeconds : 1.0;
    // The matrix does the work of Axis::at for both axes: pixel = value * scale + (pixelLo - lo *
    // scale). The path data can therefore stay in seconds and percent, readable from the SVG
    // itself. A change to Axis::at has to be repeated here.
    s << "<g class=\"data\" transform=\"matrix(" << formatCoordinate(x.scale()) << " 0 0 "
      << formatCoordinate(y.scale()) << " " << formatCoordinate(x.pixelLo - x.lo * x.scale()) << " "
      << formatCoordinate(y.pixelLo - y.lo * y.scale()) << ")\">\n";
    const char* classes[2] = {"curve response", "curve fit"};
    for (int k = 0; k < 2; ++k) {
        const CurveFile* c = curves[k];
        // A failed fit is skipped because its path would consist of coordinates that are not
        // numbers.
        if (!c || c->values.empty() || (k == 1 && failed))
            continue;
        // Without the non-scaling stroke the matrix would stretch the line width too, by different
        // factors across and down. The fit is drawn second and thinner, so the response stays
        // visible beneath it.
        s << "<path class=\"" << classes[k] << "\" fill=\"none\" stroke=\"" << rgb(c->colour) << "\" stroke-width=\""
          << (k == 0 ? 2.5 : 1.8) << "\" vector-effect=\"non-scaling-stroke\" d=\"";
        // Row j is placed by the same formula as the axis ends in curveAxes: with 2 leading rows
        // and a step of 0.5 s, row 0 lies at -1 s and row 2 at 0.
        for (size_t j = 0; j < c->values.size(); ++j) {
            const double t = (double(j) - d.leadingZeroRows) * step;
            s << (j == 0 ? "M" : " L") << formatCoordinate(t) << " " << formatCoordinate(c->values[j]);
        }
        s << "\"/>\n";
    }
    s << "</g>\n";
}

/// The fit's times are all known (a good fit).
bool hasLatencies(const CurvePlotData& d)
{
    // A negative time stands for an unknown one. NaN fails the comparisons as well, so it also
    // counts as unknown.
    return d.measures[kOnset] >= 0.0 && d.measures[kDuration] >= 0.0 && d.measures[kTimeToPeak] >= 0.0;
}

/// Latency marks: onset, peak and end of the response, and the duration bar.
void drawMarks(std::ostringstream& s, const CurvePlotData& d, const Frame& f, const Axis& x)
{
    // The onset counts from markOrigin, but the duration and the time to peak count from the
    // onset. With origin 0, onset 2, time-to-peak 4 and duration 9 the marks stand at 2, 6 and 11
    // s.
    const double tOn = d.markOrigin + d.measures[kOnset];
    const double tEnd = tOn + d.measures[kDuration];
    const struct {
        const char* cls;
        const char* label;
        double t;
        const char* colour;
    } marks[3] = {{"mark onset", "onset", tOn, "#1f5fbf"},
                  {"mark peak", "peak", tOn + d.measures[kTimeToPeak], "#b8860b"},
                  {"mark end", "onset+duration", tEnd, "#7a3fa0"}};
    // Counts skipped marks too, so each label keeps its own height (12, 24 or 36 px below the
    // frame's top) and labels of close marks do not overlap.
    int row = 0;
    for (const auto& m : marks) {
        ++row;
        if (m.t < x.lo || m.t > x.hi)
            continue;
        const double p = x.at(m.t);
        s << "<line class=\"" << m.cls << "\" x1=\"" << px(p) << "\" y1=\"" << px(f.top) << "\" x2=\"" << px(p)
          << "\" y2=\"" << px(f.top + f.plotHeight()) << "\" stroke=\"" << m.colour
          << "\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"/>"
          << "<text x=\"" << px(p + 3) << "\" y=\"" << px(f.top + 12 * row) << "\" fill=\"" << m.colour << "\">"
          << m.label << "</text>\n";
    }
    // Unlike the marks, which are dropped outside the axis, the duration bar is cut to the part
    // that the axis shows.
    const double a = std::max(x.lo, std::min(x.hi, tOn));
    const double b = std::max(x.lo, std::min(x.hi, tEnd));
    s << "<line class=\"mark duration\" x1=\"" << px(x.at(a)) << "\" y1=\"" << px(f.top + f.plotHeight() - 8)
      << "\" x2=\"" << px(x.at(b)) << "\" y2=\"" << px(f.top + f.plotHeight() - 8)
      << "\" stroke=\"#7a3fa0\" stroke-width=\"4\" stroke-opacity=\"0.6\"/>\n";
}

/// The measures line above the plot and the curves' legend.
void drawLegend(std::ostringstream& s, const CurvePlotData& d, const Frame& f, bool failed)
{
    // The failed case is tested first, so its reason is given instead of the general bad-fit text
    // or any measures.
    std::ostringstream legend;
    if (failed)
        legend << "fit failed (not a number: the window's maximum is its first sample): no latencies";
    else if (hasLatencies(d))
        legend << "onset " << formatNumber(d.measures[kOnset]) << " s · time-to-peak "
               << formatNumber(d.measures[kTimeToPeak]) << " s · duration " << formatNumber(d.measures[kDuration])
               << " s · amplitude " << formatNumber(d.measures[kAmplitude]) << " %";
    else
        legend << "bad fit: no latencies";
    s << "<text class=\"measures\" x=\"" << px(f.left) << "\" y=\"34\">" << htmlEscape(legend.str()) << "</text>\n";
    const CurveFile* curves[2] = {d.response, d.fit};
    double lx = f.left + 8;
    for (int k = 0; k < 2; ++k) {
        const CurveFile* c = curves[k];
        // A failed fit keeps its legend entry although drawCurves leaves out its curve, so the
        // reader sees why it is absent.
        const std::string label = k == 0 ? d.responseLabel : failed ? d.fitLabel + " failed" : d.fitLabel;
        if (!c)
            continue;
        // Starts below the three mark labels, the lowest of which sits 36 px under the frame's
        // top. The fit keeps the second line even when there is no response.
        const double ly = f.top + 52 + 14 * k;
        s << "<line x1=\"" << px(lx) << "\" y1=\"" << px(ly - 4) << "\" x2=\"" << px(lx + 18) << "\" y2=\""
          << px(ly - 4) << "\" stroke=\"" << rgb(c->colour) << "\" stroke-width=\"3\"/>"
          << "<text x=\"" << px(lx + 22) << "\" y=\"" << px(ly) << "\">" << htmlEscape(label) << "</text>\n";
    }
}

}  // namespace

// Returns one complete svg element. The order of the calls is the paint order: axes, bands, zero
// line, curves, marks, legend. Moving drawBands after drawCurves would tint the curves.
std::string curvePlotSvg(const CurvePlotData& d)
{
    const Frame& f = kCurveFrame;
    const auto [x, y] = curveAxes(d, f);
    std::ostringstream s;
    s << "<svg class=\"plot curve-plot\" width=\"" << f.width << "\" height=\"" << f.height << "\" viewBox=\"0 0 "
      << f.width << " " << f.height << "\" role=\"img\" aria-label=\"" << htmlEscape(d.title) << "\">\n";
    s << "<text class=\"title\" x=\"" << px(f.left) << "\" y=\"18\">" << htmlEscape(d.title) << "</text>\n";
    drawAxes(s, f, x, y, "time after trial onset (s)", "response (%)");
    drawBands(s, d, f, x);
    // Zero line.
    s << "<line x1=\"" << px(f.left) << "\" y1=\"" << px(y.at(0.0)) << "\" x2=\"" << px(f.left + f.plotWidth())
      << "\" y2=\"" << px(y.at(0.0)) << "\" stroke=\"#aaa\" stroke-dasharray=\"2 2\"/>\n";
    // Worked out once and handed to both drawCurves and drawLegend, so that the picture and its
    // text agree.
    const bool failed = fitFailed(d);
    drawCurves(s, d, x, y, failed);
    if (hasLatencies(d))
        drawMarks(s, d, f, x);
    drawLegend(s, d, f, failed);
    s << "</svg>";
    return s.str();
}

namespace {

/// The ends of region r's band in a trials plot (NaN, NaN: none): the
/// plot's own ends where it gives them, else the mean +- its half-width.
std::pair<double, double> trialBand(const TrialPlotData& d, size_t r)
{
    // A non-empty bandLower switches the whole plot to given ends. A region whose ends are
    // missing, not finite or reversed then gets no band; it does not fall back to mean and
    // half-width.
    if (!d.bandLower.empty()) {
        const double lo = r < d.bandLower.size() ? d.bandLower[r] : NAN;
        const double hi = r < d.bandUpper.size() ? d.bandUpper[r] : NAN;
        return std::isfinite(lo) && std::isfinite(hi) && hi >= lo ? std::pair{lo, hi} : std::pair<double, double>{NAN, NAN};
    }
    // For example, mean 1.2 and half-width 0.3 give 0.9 to 1.5. A half-width of zero or less gives
    // no band. Both ends are NaN in that case, so callers need to test just the lower one.
    const double m = r < d.means.size() ? d.means[r] : NAN;
    const double h = r < d.halfWidths.size() ? d.halfWidths[r] : NAN;
    return std::isfinite(m) && std::isfinite(h) && h > 0.0 ? std::pair{m - h, m + h} : std::pair<double, double>{NAN, NAN};
}

/// The value axis of a trials plot: every dot, mean, band and mark inside,
/// 0 included, with a margin of 6 % of the range.
Axis trialValueAxis(const TrialPlotData& d, const Frame& f)
{
    // Starting at 0 is what keeps 0 on the axis even when all the values lie on one side of it.
    double vmin = 0.0, vmax = 0.0;
    const auto include = [&](double lo, double hi) {
        vmin = std::min(vmin, lo);
        vmax = std::max(vmax, hi);
    };
    // values must have an entry for each region name, since it is indexed without a check. means,
    // marks, halfWidths and the band ends may be shorter; a missing entry is read as NaN and
    // ignored.
    for (size_t r = 0; r < d.regionNames.size(); ++r) {
        for (double v : d.values[r])
            include(v, v);
        const double m = r < d.means.size() ? d.means[r] : NAN;
        if (std::isfinite(m))
            include(m, m);
        const auto [lo, hi] = trialBand(d, r);
        if (std::isfinite(lo))
            include(lo, hi);
        // A negative mark means that there is none. drawTrialColumn applies the same test, so the
        // axis does not stretch for a line that is not drawn.
        const double mark = r < d.marks.size() ? d.marks[r] : NAN;
        if (std::isfinite(mark) && mark >= 0.0)
            include(mark, mark);
    }
    if (!(vmax > vmin))
        vmax = vmin + 1.0;
    const double pad = 0.06 * (vmax - vmin);
    return Axis{vmin - pad, vmax + pad, f.top + f.plotHeight(), f.top};
}

/// Region r's column of a trials plot: its band and mark, its dots, its
/// mean, and its labels below the frame.
void drawTrialColumn(std::ostringstream& s, const TrialPlotData& d, size_t r, const Frame& f, const Axis& x,
                     const Axis& y)
{
    // Region r owns the stretch from r to r + 1 on the horizontal axis, so its column's centre is
    // at r + 0.5.
    const double c0 = x.at(double(r));
    const double c1 = x.at(double(r) + 1.0);
    const double mid = 0.5 * (c0 + c1);
    const double m = r < d.means.size() ? d.means[r] : NAN;
    const auto [lo, hi] = trialBand(d, r);
    if (std::isfinite(lo)) {
        // The rectangle starts at y.at(hi) because the upper value has the smaller pixel y; this
        // also makes the height positive. The band is inset by 10 px and the mark and mean lines
        // by 6, so the lines stick out on both sides.
        s << "<rect class=\"band\" x=\"" << px(c0 + 10) << "\" y=\"" << px(y.at(hi)) << "\" width=\""
          << px(c1 - c0 - 20) << "\" height=\"" << px(y.at(lo) - y.at(hi))
          << "\" fill=\"#1f5fbf\" fill-opacity=\"0.15\"/>\n";
    }
    const double mark = r < d.marks.size() ? d.marks[r] : NAN;
    if (std::isfinite(mark) && mark >= 0.0)
        s << "<line class=\"mark\" x1=\"" << px(c0 + 6) << "\" y1=\"" << px(y.at(mark)) << "\" x2=\""
          << px(c1 - 6) << "\" y2=\"" << px(y.at(mark)) << "\" stroke=\"#1f5fbf\" stroke-width=\"2\" "
          << "stroke-dasharray=\"5 3\"/>\n";
    s << "<g class=\"trials\">";
    const std::vector<double>& vals = d.values[r];
    for (size_t i = 0; i < vals.size(); ++i) {
        // Spread the dots across the column by the golden ratio so that
        // equal values stay visible.
        const double jitter = std::fmod(0.618033988749895 * double(i + 1), 1.0) - 0.5;
        // The offset runs from -0.5 to 0.5 and is scaled by half the column, so dots stay in its
        // middle half. In a 130 px column the first dot sits about 7.7 px right of centre and the
        // second about 17 px left. It depends on the index alone, so the same data give the same
        // picture.
        s << "<circle cx=\"" << px(mid + jitter * (c1 - c0) * 0.5) << "\" cy=\"" << px(y.at(vals[i]))
          << "\" r=\"3\" fill=\"#333\" fill-opacity=\"0.65\"";
        // Labels are optional per dot: a dot without one is closed as an empty element and gets no
        // tooltip.
        if (r < d.dotLabels.size() && i < d.dotLabels[r].size())
            s << "><title>" << htmlEscape(d.dotLabels[r][i]) << ": " << formatNumber(vals[i]) << " "
              << htmlEscape(d.units) << "</title></circle>";
        else
            s << "/>";
    }
    s << "</g>\n";
    // A negative mean is treated like a missing one: no line here, and "no value" as the text
    // below the column.
    if (std::isfinite(m) && m >= 0.0) {
        s << "<line class=\"mean\" x1=\"" << px(c0 + 6) << "\" y1=\"" << px(y.at(m)) << "\" x2=\"" << px(c1 - 6)
          << "\" y2=\"" << px(y.at(m)) << "\" stroke=\"#c0392b\" stroke-width=\"2.5\"/>\n";
    }
    // Shortened before escaping, so the cut cannot fall inside an HTML entity.
    std::string label = d.regionNames[r];
    if (label.size() > 14)
        label = label.substr(0, 13) + "…";
    s << "<text x=\"" << px(mid) << "\" y=\"" << px(f.top + f.plotHeight() + 15) << "\" text-anchor=\"middle\">"
      << htmlEscape(label) << "</text>";
    // Four digits fit the column; the table below the plots has all six.
    std::string sub = std::isfinite(m) && m >= 0.0 ? shortNumber(m) : "no value";
    // The half-width is printed only where the band is built from it; given band ends need not be
    // symmetric about the mean. A half-width of 0 is still printed although it draws no band, a
    // negative one is left out, and NaN reads "± nan".
    if (std::isfinite(m) && m >= 0.0 && d.bandLower.empty() && r < d.halfWidths.size() && !(d.halfWidths[r] < 0.0))
        sub += " ± " + shortNumber(d.halfWidths[r]);
    s << "<text class=\"small\" x=\"" << px(mid) << "\" y=\"" << px(f.top + f.plotHeight() + 29)
      << "\" text-anchor=\"middle\">" << htmlEscape(sub) << "</text>";
    // This third line sits 42 px below the frame, within the bottom margin of 50 px that
    // trialPlotSvg reserves.
    if (r < d.badCounts.size() && d.badCounts[r] > 0)
        s << "<text class=\"small\" x=\"" << px(mid) << "\" y=\"" << px(f.top + f.plotHeight() + 42)
          << "\" text-anchor=\"middle\">" << d.badCounts[r] << " bad</text>";
    s << "\n";
}

}  // namespace

std::string trialPlotSvg(const TrialPlotData& d)
{
    const size_t n = d.regionNames.size();
    const double column = 130.0;
    // At least 360 px wide, so that the title has room with one or two regions. Three regions give
    // 70 + 390 = 460 px, of which 386 are plot area, or nearly 129 px a column.
    const Frame f{std::max(360.0, 70.0 + column * double(n)), 280, 62, 12, 30, 50};
    const Axis y = trialValueAxis(d, f);
    // Without regions the axis still spans one unit, since a zero span would divide by zero in
    // Axis::scale().
    const Axis x{0.0, double(n > 0 ? n : 1), f.left, f.left + f.plotWidth()};

    std::ostringstream s;
    s << "<svg class=\"plot trial-plot\" width=\"" << f.width << "\" height=\"" << f.height << "\" viewBox=\"0 0 "
      << f.width << " " << f.height << "\" role=\"img\" aria-label=\"" << htmlEscape(d.title) << "\">\n";
    s << "<text class=\"title\" x=\"" << px(f.left) << "\" y=\"18\">" << htmlEscape(d.title) << "</text>\n";
    // Only the value axis gets ticks; the regions label the columns.
    s << "<rect x=\"" << px(f.left) << "\" y=\"" << px(f.top) << "\" width=\"" << px(f.plotWidth()) << "\" height=\""
      << px(f.plotHeight()) << "\" fill=\"#ffffff\" stroke=\"#888\"/>\n";
    // The same tick rule as the value axis in drawAxes, repeated here because drawAxes would also
    // put numbers under the columns.
    const double ys = niceStep(y.hi - y.lo, 6);
    for (double v = std::ceil(y.lo / ys) * ys; v <= y.hi + 1e-9 * ys; v += ys) {
        const double p = y.at(v);
        s << "<line class=\"grid\" x1=\"" << px(f.left) << "\" y1=\"" << px(p) << "\" x2=\""
          << px(f.left + f.plotWidth()) << "\" y2=\"" << px(p) << "\" stroke=\"#e4e4e4\"/>"
          << "<text x=\"" << px(f.left - 5) << "\" y=\"" << px(p + 4) << "\" text-anchor=\"end\">"
          << formatNumber(std::fabs(v) < 1e-12 ? 0.0 : v) << "</text>\n";
    }
    s << "<text transform=\"translate(14 " << px(f.top + f.plotHeight() / 2)
      << ") rotate(-90)\" text-anchor=\"middle\">" << htmlEscape(d.units) << "</text>\n";
    // Drawn after the frame and the grid so that bands, dots and lines lie on top of them.
    for (size_t r = 0; r < n; ++r)
        drawTrialColumn(s, d, r, f, x, y);
    s << "</svg>";
    return s.str();
}

std::string pointPlotSvg(const PointPlotData& d)
{
    const Frame f{560, 330, 62, 16, 44, 44};
    // The reversed infinities mark an empty range: xlo stays infinite until a finite point is
    // seen, which the checks below use to detect a plot without points.
    double xlo = INFINITY, xhi = -INFINITY, ylo = INFINITY, yhi = -INFINITY;
    for (const PointSeries& p : d.series)
        for (size_t i = 0; i < p.x.size(); i++) {
            // y is read at each index of x, so it must be at least as long. err may be shorter,
            // and a missing or non-finite error counts as 0.
            if (!std::isfinite(p.x[i]) || !std::isfinite(p.y[i]))
                continue;
            const double e = i < p.err.size() && std::isfinite(p.err[i]) ? p.err[i] : 0.0;
            xlo = std::min(xlo, p.x[i]);
            xhi = std::max(xhi, p.x[i]);
            // The range takes in the whole error bar, not just the point, so that bars are not cut
            // off at the frame.
            ylo = std::min(ylo, p.y[i] - e);
            yhi = std::max(yhi, p.y[i] + e);
        }
    // The line y = x needs the x range on the value axis as well. Since the padding below is 8 %
    // for y against 5 % for x, the line then stays within the frame from edge to edge as long as
    // the points' x values differ.
    if (d.identityLine && std::isfinite(xlo)) {
        ylo = std::min(ylo, xlo);
        yhi = std::max(yhi, xhi);
    }
    // No finite point at all: an empty frame from 0 to 1 is drawn instead of infinite coordinates.
    if (!std::isfinite(xlo)) {
        xlo = ylo = 0.0;
        xhi = yhi = 1.0;
    }
    // Points that share one x get a range of one unit to its right: x = 3 gives 3 to 4 before
    // padding.
    if (!(xhi > xlo))
        xhi = xlo + 1.0;
    if (!(yhi > ylo))
        yhi = ylo + 1.0;
    const double xpad = 0.05 * (xhi - xlo), ypad = 0.08 * (yhi - ylo);
    const Axis x{xlo - xpad, xhi + xpad, f.left, f.left + f.plotWidth()};
    const Axis y{ylo - ypad, yhi + ypad, f.top + f.plotHeight(), f.top};
    // Eight colours, matching the k % 8 below; the ninth series starts again at the first. Both
    // must change together.
    static const std::array<int, 3> colours[] = {{31, 95, 191}, {192, 57, 43}, {39, 174, 96}, {142, 68, 173},
                                                 {211, 84, 0},  {22, 160, 133}, {44, 62, 80},  {127, 140, 141}};

    std::ostringstream s;
    s << "<svg class=\"plot point-plot\" width=\"" << f.width << "\" height=\"" << f.height << "\" viewBox=\"0 0 "
      << f.width << " " << f.height << "\" role=\"img\" aria-label=\"" << htmlEscape(d.title) << "\">\n";
    s << "<text class=\"title\" x=\"" << px(f.left) << "\" y=\"18\">" << htmlEscape(d.title) << "</text>\n";
    drawAxes(s, f, x, y, d.xTitle, d.yTitle);
    if (d.identityLine)
        s << "<line class=\"identity\" x1=\"" << px(x.at(x.lo)) << "\" y1=\"" << px(y.at(x.lo)) << "\" x2=\""
          << px(x.at(x.hi)) << "\" y2=\"" << px(y.at(x.hi)) << "\" stroke=\"#999\" stroke-dasharray=\"4 3\"/>\n";
    for (size_t k = 0; k < d.series.size(); k++) {
        const PointSeries& p = d.series[k];
        const std::string colour = rgb(colours[k % 8]);
        std::string path;
        for (size_t i = 0; i < p.x.size(); i++) {
            if (!std::isfinite(p.x[i]) || !std::isfinite(p.y[i]))
                continue;
            // Points are joined in the order given, without sorting by x. A skipped point leaves
            // no gap: the line runs straight from the point before it to the one after.
            path += (path.empty() ? "M" : " L") + px(x.at(p.x[i])) + " " + px(y.at(p.y[i]));
            const double e = i < p.err.size() && std::isfinite(p.err[i]) ? p.err[i] : 0.0;
            // Bars are written before their circle so that the dot covers the middle of the bar.
            if (e > 0)
                s << "<line class=\"error\" x1=\"" << px(x.at(p.x[i])) << "\" y1=\"" << px(y.at(p.y[i] - e))
                  << "\" x2=\"" << px(x.at(p.x[i])) << "\" y2=\"" << px(y.at(p.y[i] + e)) << "\" stroke=\"" << colour
                  << "\"/>";
            s << "<circle cx=\"" << px(x.at(p.x[i])) << "\" cy=\"" << px(y.at(p.y[i])) << "\" r=\"3.5\" fill=\""
              << colour << "\"/>";
        }
        if (!path.empty())
            s << "\n<path class=\"series\" d=\"" << path << "\" fill=\"none\" stroke=\"" << colour << "\"/>\n";
        // Written for a series without finite points too, so it still shows up by name. The text
        // colour is the key; there is no separate symbol.
        s << "<text x=\"" << px(f.left + 8) << "\" y=\"" << px(f.top + 16 + 15 * double(k)) << "\" fill=\"" << colour
          << "\">" << htmlEscape(p.label) << "</text>\n";
    }
    s << "</svg>";
    return s.str();
}

std::string colourBarSvg(double lo, double hi, const std::string& units, int ticks)
{
    const int steps = 64;
    const double w = 300.0, h = 16.0, left = 10.0, top = 6.0;
    // Ticks need a second line of text: their labels share y 38 with the end labels, and the units
    // move down to y 54. Without ticks the units sit between the end labels and the bar can be
    // lower.
    const int height = ticks > 0 ? 58 : 44;
    std::ostringstream s;
    s << "<svg class=\"colour-bar\" width=\"" << (w + 2 * left) << "\" height=\"" << height << "\" viewBox=\"0 0 "
      << (w + 2 * left) << " " << height << "\" role=\"img\" aria-label=\"colour scale " << htmlEscape(formatNumber(lo)) << " to "
      << htmlEscape(formatNumber(hi)) << " " << htmlEscape(units) << "\">\n";
    for (int i = 0; i < steps; ++i) {
        // Samples each slab at its middle, so the first takes the colour at 0.0078 and the last at
        // 0.9922 of the scale, not the exact ends.
        const std::array<uint8_t, 3> c = mapColour((i + 0.5) / steps);
        // A slab is 4.69 px wide but drawn half a pixel wider, so that the next one overlaps it
        // and no light seams show between them.
        s << "<rect x=\"" << px(left + w * i / steps) << "\" y=\"" << px(top) << "\" width=\"" << px(w / steps + 0.5)
          << "\" height=\"" << px(h) << "\" fill=\"rgb(" << int(c[0]) << "," << int(c[1]) << "," << int(c[2])
          << ")\"/>";
    }
    s << "\n<rect x=\"" << px(left) << "\" y=\"" << px(top) << "\" width=\"" << px(w) << "\" height=\"" << px(h)
      << "\" fill=\"none\" stroke=\"#555\"/>\n";
    s << "<text class=\"lo\" x=\"" << px(left) << "\" y=\"38\">" << htmlEscape(formatNumber(lo)) << "</text>";
    // An empty or reversed range gets no ticks, as their position divides by hi - lo.
    if (ticks > 0 && hi > lo) {
        // Ticks at round values; labels that would touch the ends' are left out.
        const double step = niceStep(hi - lo, ticks);
        for (double v = std::ceil(lo / step) * step; v <= hi + 1e-9 * step; v += step) {
            // For 0 to 10 with five ticks the step is 2, and the tick at 2 lies at 10 + 300 * 2 /
            // 10 = 70 px. The ticks at 0 and 10 keep their strokes, but being within 28 px of an
            // end they get no label.
            const double x = left + w * (v - lo) / (hi - lo);
            s << "<line class=\"tick\" x1=\"" << px(x) << "\" y1=\"" << px(top + h) << "\" x2=\"" << px(x)
              << "\" y2=\"" << px(top + h + 5) << "\" stroke=\"#333\"/>";
            if (x - left > 28 && left + w - x > 28)
                s << "<text class=\"tick\" x=\"" << px(x) << "\" y=\"38\" text-anchor=\"middle\">"
                  << htmlEscape(formatNumber(std::fabs(v) < 1e-12 * step ? 0.0 : v)) << "</text>";
        }
    }
    s << "<text class=\"units\" x=\"" << px(left + w / 2) << "\" y=\"" << (ticks > 0 ? 54 : 38)
      << "\" text-anchor=\"middle\">" << htmlEscape(units) << "</text>";
    s << "<text class=\"hi\" x=\"" << px(left + w) << "\" y=\"38\" text-anchor=\"end\">" << htmlEscape(formatNumber(hi))
      << "</text>\n</svg>";
    return s.str();
}

// The affine is read row by row, four numbers to a row, so entry 4 * r + axis tells how far world
// direction r changes per step along the voxel axis. axis must be 0, 1 or 2; column 3 holds the
// offset.
std::string orientationLetter(const std::array<double, 16>& affine, int axis, bool positive)
{
    // Picks the world direction that the voxel axis follows most closely, so an oblique axis gets
    // its nearest letter. On a tie the earlier direction stays.
    int world = 0;
    for (int r = 1; r < 3; ++r)
        if (std::abs(affine[size_t(4 * r + axis)]) > std::abs(affine[size_t(4 * world + axis)]))
            world = r;
    // For a column of (0.1, -3, 0.2) the second direction wins and the entry is negative, so going
    // up the voxel axis leads to "P" and going down it to "A".
    const bool towardsPositive = (affine[size_t(4 * world + axis)] > 0) == positive;
    static const char* const letters[3][2] = {{"L", "R"}, {"P", "A"}, {"I", "S"}};
    return letters[world][towardsPositive ? 1 : 0];
}

// Without an affine the directions are unknown, and the image is returned without letters. img is
// ready markup and is inserted as it is. It must already be drawn with rightAxis growing to the
// right and upAxis growing upwards, because the letters are derived from the axes and not from the
// picture.
std::string orientedImage(const std::string& img, const std::array<double, 16>* affine, int rightAxis, int upAxis)
{
    if (affine == nullptr)
        return img;
    auto letter = [&](const char* cls, int axis, bool positive) {
        return std::string("<span class=\"") + cls + "\">" + orientationLetter(*affine, axis, positive) + "</span>";
    };
    // The top and right letters take the positive ends of their axes, the bottom and left ones the
    // negative ends. Swapping a flag would mislabel the sides of the brain.
    return "<span class=\"oriented-image\">" + letter("o-top", upAxis, true) + letter("o-left", rightAxis, false) + img +
           letter("o-right", rightAxis, true) + letter("o-bottom", upAxis, false) + "</span>";
}

}  // namespace velmora::report
