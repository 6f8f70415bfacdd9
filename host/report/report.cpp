// Assembly of report.html from the run's files and maps.
#include "host/report/report.h"
#include "host/report/report_parts.h"

#include "common/region_file_name.h"
#include "host/common/numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace velmora::report {

namespace {

/// "Onset (s)": a measure's heading with its units.
std::string measureTitle(const Measure& m) { return std::string(m.heading) + " (" + m.symbol + ")"; }

// Units beyond this many rows of the region table are left to the text file
// (voxel modes can have tens of thousands).
constexpr size_t kMaxTableRows = 500;
// Rows of the voxel table on the page; the TSV holds all.
constexpr size_t kMaxVoxelRows = 200;

/// A voxel table number as the table's text shows it.
std::string voxelCell(double value) { return cli::tableNumber(value, cli::kVoxelTableDigits); }

/// The value at `q` (0..1) of the sorted values (nearest rank).
double quantile(const std::vector<float>& sorted, double q)
{
    // The vector must be sorted and not empty, which the callers check first. For 101 values, q =
    // 0.02 gives index 2.
    const size_t i = size_t(std::lround(q * double(sorted.size() - 1)));
    return double(sorted[std::min(i, sorted.size() - 1)]);
}

// The run's files of region `unit` (1-based) are named after the region the
// way the plug-in names them: made safe, and shortened when too long.
std::string regionFile(const ReportInput& in, int unit, const std::string& suffix)
{
    // Units count from 1 and the names from 0, hence the shift. The unit must lie between 1 and
    // the number of names, as the access is not checked.
    return regionFileName(in.regionNames[size_t(unit - 1)].c_str(), unit, suffix);
}

// Builds the suffix from the run, the kind of analysis and the kind of curve: run 2 of a
// deconvolution analysis gives "_VTC2_bet.dat" for the response and "_VTC2_bet_fit.dat" for its
// fit, while trial averages use "_sig" in place of "_bet".
std::string curveFileName(const ReportInput& in, int unit, int vtc, bool fit)
{
    return regionFile(in, unit,
                      "_VTC" + std::to_string(vtc) + (in.glm ? "_bet" : "_sig") + (fit ? "_fit.dat" : ".dat"));
}

std::string pathIn(const ReportInput& in, const std::string& name)
{
    return (std::filesystem::path(in.outDir) / name).string();
}

// A missing input is reported in two places, on the page for the reader and in the warnings for
// the caller, and the report goes on. The warnings pointer may be null, in which case the page
// alone carries the text.
void note(std::ostringstream& html, std::vector<std::string>* warnings, const std::string& text)
{
    html << "<p class=\"missing\">" << htmlEscape(text) << "</p>\n";
    if (warnings)
        warnings->push_back(text);
}

// Rows of a JSON value as (dotted key, text) pairs.
void flattenJson(const nlohmann::json& j, const std::string& prefix,
                 std::vector<std::pair<std::string, std::string>>& rows)
{
    // Only objects with members are descended into: {"a": {"b": 1}} becomes the row "a.b" with
    // "1". Arrays and empty objects stay whole as one row of JSON text.
    if (j.is_object() && !j.empty()) {
        for (auto it = j.begin(); it != j.end(); ++it)
            flattenJson(it.value(), prefix.empty() ? it.key() : prefix + "." + it.key(), rows);
        return;
    }
    // Strings are taken out directly because dump would put quotes around them. A value that is
    // not inside an object has no key, so it is listed under "value".
    rows.emplace_back(prefix.empty() ? "value" : prefix, j.is_string() ? j.get<std::string>() : j.dump());
}

// The heading and class go into the page unescaped, so they must be literals fit for HTML. Names
// and values come from the run and are escaped.
void jsonSection(std::ostringstream& html, const char* heading, const char* cls, const nlohmann::json& j)
{
    html << "<h3>" << heading << "</h3>\n";
    if (j.is_null() || (j.is_object() && j.empty())) {
        html << "<p>None recorded.</p>\n";
        return;
    }
    std::vector<std::pair<std::string, std::string>> rows;
    flattenJson(j, "", rows);
    html << "<table class=\"" << cls << "\"><tr><th class=\"name\">name</th><th class=\"name\">value</th></tr>\n";
    for (const auto& r : rows)
        html << "<tr><td class=\"name\">" << htmlEscape(r.first) << "</td><td class=\"name\">" << htmlEscape(r.second)
             << "</td></tr>\n";
    html << "</table>\n";
}

/// "3.1–4.2 s": an interval's ends with the measure's units.
std::string intervalText(double lo, double hi, const Measure& m)
{
    return formatNumber(lo) + "–" + formatNumber(hi) + " " + m.symbol;
}

/// The onset and time-to-peak intervals of region `unit` (1-based) as
/// bands of its curve plot: the onset's from the latencies' origin, the
/// time-to-peak's from the onset the plot marks (none without one).
std::vector<TimeBand> intervalBands(const ReportInput& in, int unit, const CurvePlotData& d)
{
    std::vector<TimeBand> bands;
    // Without resamples, or for a unit beyond the interval list, the plot simply has no bands.
    if (in.intervals.resamples <= 0 || unit < 1 || size_t(unit) > in.intervals.units.size())
        return bands;
    const UnitIntervals& u = in.intervals.units[size_t(unit - 1)];
    const std::string level = formatNumber(in.intervals.level) + " % interval of the ";
    // Each entry carries the time its interval is counted from. With an origin of 2 s and an onset
    // of 1.5 s, an onset interval of 1.2 to 1.9 is drawn from 3.2 to 3.9, and a time-to-peak
    // interval of 3 to 4 from 6.5 to 7.5. The caller must therefore have set markOrigin and the
    // measures already.
    const struct {
        int place;
        const char* cls;
        const char* colour;
        double origin;
    } shown[] = {{kOnset, "onset-band", "#1f5fbf", d.markOrigin},
                 {kTimeToPeak, "peak-band", "#b8860b", d.markOrigin + d.measures[kOnset]}};
    for (const auto& b : shown) {
        const double lo = u.lower[size_t(b.place)], hi = u.upper[size_t(b.place)];
        // An interval with a non-finite end cannot be drawn. The time-to-peak band also needs a
        // usable onset, because its origin was computed from that onset; the negated comparison
        // rejects a NaN onset as well as a negative one.
        if (!std::isfinite(lo) || !std::isfinite(hi) || (b.place != kOnset && !(d.measures[kOnset] >= 0.0)))
            continue;
        const Measure& m = kMeasures[b.place];
        // The label states the interval as estimated, while the band's ends are moved to the
        // plot's time axis.
        bands.push_back({b.cls, level + m.name + " over all runs: " + intervalText(lo, hi, m), b.colour,
                         b.origin + lo, b.origin + hi});
    }
    return bands;
}

// Regions have names in access mode 1. In other modes, or for a unit outside the name list, the
// number itself serves, as in "voxel 17".
std::string unitName(const ReportInput& in, int unit)
{
    if (in.accessMode == 1 && unit >= 1 && size_t(unit) <= in.regionNames.size())
        return in.regionNames[size_t(unit - 1)];
    return (in.accessMode == 1 ? "region " : "voxel ") + std::to_string(unit);
}

/// The plug-in's files of region `unit` (1-based), per run, from in.outDir.
std::vector<RegionRunFiles> readRegionRuns(const ReportInput& in, int unit)
{
    std::vector<RegionRunFiles> runs;
    for (int vtc = 1; vtc <= in.vtcCount; ++vtc) {
        // An entry is added for every run even when its files cannot be read, so runs[vtc - 1]
        // stays matched to run vtc. The reference is used only until the next emplace_back, which
        // may move the elements.
        RegionRunFiles& f = runs.emplace_back();
        f.response.name = curveFileName(in, unit, vtc, false);
        f.fit.name = curveFileName(in, unit, vtc, true);
        // A failed read is not reported at this point. Its error text is kept beside the content,
        // and the section that would have shown the file puts it on the page.
        f.response.read = readCurveFile(pathIn(in, f.response.name), f.response.content, f.response.error);
        f.fit.read = readCurveFile(pathIn(in, f.fit.name), f.fit.content, f.fit.error);
        // Trial tables are looked for only in a single-trial run, so their absence from other runs
        // raises no note.
        if (in.singleTrial) {
            f.trials.name = regionFile(in, unit, "_VTC" + std::to_string(vtc) + ".txt");
            f.trials.read = readTrialTable(pathIn(in, f.trials.name), f.trials.content, f.trials.error);
        }
    }
    return runs;
}

/// One region's response and fit plots, one figure per run.
std::string curvesHtml(const ReportInput& in, int unit, const std::vector<RegionRunFiles>& runs,
                       const std::vector<RegionTableEntry>& table, std::vector<std::string>* warnings)
{
    std::ostringstream html;
    const size_t r = size_t(unit - 1);
    const std::string& name = in.regionNames[r];
    // The table row is found by its unit number, not by its position. It stays null when the
    // region is not listed, and the curves are then plotted without values taken from the table.
    const RegionTableEntry* entry = nullptr;
    for (const RegionTableEntry& e : table)
        if (e.unit == unit)
            entry = &e;
    html << "<div class=\"plots\">\n";
    // Bounded by the files held as well as by the run count, so a shorter list leaves out the
    // later runs instead of reading past its end.
    for (int vtc = 1; vtc <= in.vtcCount && size_t(vtc) <= runs.size(); ++vtc) {
        const ReadFile<CurveFile>& response = runs[size_t(vtc - 1)].response;
        const ReadFile<CurveFile>& fit = runs[size_t(vtc - 1)].fit;
        if (!response.read)
            note(html, warnings, "response curve not shown: " + response.error);
        if (!fit.read)
            note(html, warnings, "fit curve not shown: " + fit.error);
        // One readable curve is enough for a figure; the other pointer is left null. When both are
        // missing, the two notes above stand in place of the figure.
        if (!response.read && !fit.read)
            continue;
        CurvePlotData d;
        d.title = name + " · VTC " + std::to_string(vtc);
        d.response = response.read ? &response.content : nullptr;
        d.fit = fit.read ? &fit.content : nullptr;
        d.responseLabel = in.glm ? "beta response" : "average response";
        d.fitLabel = "trapezoid fit";
        d.stepSeconds = in.stepSeconds;
        d.leadingZeroRows = in.leadingZeroRows;
        // Latencies of a deconvolution run are counted from its first beta, so the marks are
        // shifted by that many steps: a first beta of 3 at 2 s per step moves them to 6 s. Trial
        // averages start at zero.
        d.markOrigin = in.glm ? in.firstBeta * in.stepSeconds : 0.0;
        if (entry) {
            // Copies this run's column of the table into the plot. A measure with fewer runs than
            // expected keeps the default it was created with.
            for (int f = 0; f < kMeasureCount; ++f)
                if (size_t(vtc - 1) < entry->fields[size_t(f)].size())
                    d.measures[size_t(f)] = entry->fields[size_t(f)][size_t(vtc - 1)];
        }
        // This has to follow the origin and the measures, since the time-to-peak band starts from
        // the onset stored in d.
        d.bands = intervalBands(in, unit, d);
        html << "<figure class=\"curve\" data-region=\"" << htmlEscape(name) << "\" data-vtc=\"" << vtc << "\">"
             << curvePlotSvg(d) << "<figcaption>" << htmlEscape(response.name) << ", " << htmlEscape(fit.name)
             << "</figcaption></figure>\n";
    }
    html << "</div>\n";
    return html.str();
}

}  // namespace

// Reads the files of all regions once, so that several sections can share them. Entry r belongs to
// unit r + 1, and the result is empty outside access mode 1.
RegionFiles readRegionFiles(const ReportInput& in)
{
    RegionFiles files;
    if (in.accessMode == 1)
        for (size_t r = 0; r < in.regionNames.size(); ++r)
            files.push_back(readRegionRuns(in, int(r) + 1));
    return files;
}

// Gives one region's curves on their own. Files already held in the input are used as they are;
// otherwise this region's files are read from the output directory at each call.
std::string regionCurvesHtml(const ReportInput& in, int unit, const std::vector<RegionTableEntry>& table,
                             std::vector<std::string>* warnings)
{
    if (!in.regionFiles)
        return curvesHtml(in, unit, readRegionRuns(in, unit), table, warnings);
    // A region beyond the held files gets this empty list and thus an empty plot block. Being a
    // named static object, it can share the conditional with the held entry without either being
    // copied.
    static const std::vector<RegionRunFiles> none;
    const RegionFiles& held = *in.regionFiles;
    return curvesHtml(in, unit, size_t(unit) <= held.size() ? held[size_t(unit - 1)] : none, table, warnings);
}

namespace {

// Explains how to read the marks and then writes the plots of each region. The paragraph about
// shaded bands appears under the same resample condition that intervalBands tests, so text and
// plots agree.
void responsesSection(std::ostringstream& html, const ReportInput& in, const RegionFiles& files,
                      const std::vector<RegionTableEntry>& table, std::vector<std::string>* warnings)
{
    html << "<h2>Average responses and fits</h2>\n";
    html << "<p>" << (in.glm ? "Deconvolution beta response" : "Trial-averaged response")
         << " of each region and run with its trapezoid fit, in percent relative to the fit's first value "
            "(unshifted where the fit failed); samples every "
         << formatNumber(in.stepSeconds)
         << " s. Dashed lines mark the onset, the peak (onset + time-to-peak) "
            "and onset + duration; the bar shows the duration. The marks stand at the values the run reports, "
            "which count whole samples and include its added 0.1 s, so they can lie up to a sample after the "
            "corners of the fit.";
    if (in.intervals.resamples > 0)
        html << " The shaded bands are the " << formatNumber(in.intervals.level)
             << " % intervals of the onset (blue) and of the time-to-peak (ochre, counted from the run's onset) of "
                "the average-trial estimate over all runs, from "
             << in.intervals.resamples << " resamples of each run's trials.";
    html << "</p>\n";
    // The region's position plus one is its unit number, which is how the files and the table rows
    // are matched to its name.
    for (size_t r = 0; r < in.regionNames.size() && r < files.size(); ++r)
        html << "<h3>" << htmlEscape(in.regionNames[r]) << "</h3>\n"
             << curvesHtml(in, int(r) + 1, files[r], table, warnings);
}

/// The mean of region `unit`'s usable average-trial values of measure `f`
/// over the runs (the maps' rule); -1 for none.
double averageOverRuns(const std::vector<RegionTableEntry>& table, int unit, int f)
{
    // The first row with this unit decides. Onsets of 2.0, -1 and 3.0 over three runs average to
    // 2.5, because the failed run is left out of both the sum and the count.
    for (const RegionTableEntry& e : table) {
        if (e.unit != unit)
            continue;
        double sum = 0.0;
        int n = 0;
        for (double v : e.fields[size_t(f)])
            if (v >= 0.0) {
                sum += v;
                ++n;
            }
        return n > 0 ? sum / n : -1.0;
    }
    return -1.0;
}

/// The spread (largest minus smallest) of the usable values; -1 for fewer than two.
double spreadOf(const std::vector<double>& values)
{
    // The first usable value sets both ends, so the zeros they start from do not enter the result:
    // 1.2, -1 and 2.0 give 0.8. A single usable value has no spread and gives -1, while two equal
    // ones give 0.
    double lo = 0.0, hi = 0.0;
    int n = 0;
    for (double v : values)
        if (v >= 0.0) {
            lo = n == 0 ? v : std::min(lo, v);
            hi = n == 0 ? v : std::max(hi, v);
            ++n;
        }
    return n >= 2 ? hi - lo : -1.0;
}

/// The line that says what the single-trial means are biased toward, with
/// this run's figure where two or more regions have both kinds of onset:
/// the spread of the regions' single-trial mean onsets beside that of their
/// average-trial onsets.
std::string singleTrialBiasLine(const std::vector<RegionTableEntry>& table, const std::vector<double>& onsetMeans)
{
    std::string line = "Single-trial means are pulled toward a common value: the fit of a noisy single trial lands "
                       "near the same times whatever the response, so these means shrink the differences between "
                       "regions and conditions, and a larger amplitude reads as an earlier onset. Compare regions "
                       "and conditions by the average-trial estimates and their intervals.";
    std::vector<double> single, average;
    for (size_t r = 0; r < onsetMeans.size(); ++r) {
        const double a = averageOverRuns(table, int(r) + 1, kOnset);
        // A region enters both lists or neither, so the two spreads compare the same regions. One
        // with a failed average-trial onset would otherwise widen only the single-trial side.
        if (onsetMeans[r] >= 0.0 && a >= 0.0) {
            single.push_back(onsetMeans[r]);
            average.push_back(a);
        }
    }
    const double s = spreadOf(single), a = spreadOf(average);
    // Both spreads are -1 when fewer than two regions qualified, and the general text then stands
    // without figures.
    if (s >= 0.0 && a >= 0.0)
        line += " In this run the single-trial mean onsets of the " + std::to_string(single.size()) +
                " regions span " + formatNumber(s) + " s, their average-trial onsets " + formatNumber(a) + " s.";
    return line;
}

// Gathers the trial values per measure and region, derives the means and half-widths from them or
// from the run's summaries, and adds the average-trial bands when asked. The plots, the bias line
// and the closing table all draw on these same structures, so they have to be complete before any
// of the page text below is written.
void singleTrialSection(std::ostringstream& html, const ReportInput& in, const RegionFiles& files,
                        const std::vector<RegionTableEntry>& table, std::vector<std::string>* warnings)
{
    html << "<h2>Single-trial estimates</h2>\n";
    const size_t n = in.regionNames.size();
    std::array<TrialPlotData, kMeasureCount> plots;
    std::vector<int> bad(n, 0);
    for (int f = 0; f < kMeasureCount; ++f) {
        plots[size_t(f)].title = std::string(kMeasures[f].heading) + " per trial";
        plots[size_t(f)].units = measureTitle(kMeasures[f]);
        plots[size_t(f)].regionNames = in.regionNames;
        // Every region gets a list, if only an empty one, so that positions in the values, means,
        // bands and names keep matching when files are missing.
        plots[size_t(f)].values.assign(n, {});
    }
    for (size_t r = 0; r < n && r < files.size(); ++r) {
        for (const RegionRunFiles& run : files[r]) {
            // One unreadable run costs its own trials and leaves a note; the other runs of the
            // region are still pooled.
            if (!run.trials.read) {
                note(html, warnings, "trial table not shown: " + run.trials.error);
                continue;
            }
            for (const auto& row : run.trials.content.rows) {
                // A bad fit has -1 in every measure.
                if (row[kFitMeasure] < 0.0) {
                    // A bad trial is counted once for the region, not once per measure, and the
                    // same counts are later given to all the plots.
                    ++bad[r];
                    continue;
                }
                // A trial with a good fit may still lack one measure. Only that measure is left
                // out, so the measures of a region can have different numbers of dots.
                for (int f = 0; f < kMeasureCount; ++f)
                    if (row[size_t(f)] >= 0.0)
                        plots[size_t(f)].values[r].push_back(row[size_t(f)]);
            }
        }
    }
    // The summaries are matched to regions by position, so a list of another length is not used at
    // all.
    const bool reported = in.singleTrialSummaries.size() == n;
    for (int f = 0; f < kMeasureCount; ++f) {
        TrialPlotData& p = plots[size_t(f)];
        p.badCounts = bad;
        for (size_t r = 0; r < n; ++r) {
            double mean = -1.0, half = -1.0;
            // The run's own mean is taken together with its half-width. Without a half-width the
            // mean is computed from the pooled trials instead: 1.0, 2.0 and 3.0 give 2.0. A region
            // without usable trials keeps -1 for both.
            if (reported && in.singleTrialSummaries[r].hasHalfWidth) {
                mean = in.singleTrialSummaries[r].mean[f];
                half = in.singleTrialSummaries[r].halfWidth[f];
            } else if (!p.values[r].empty()) {
                double sum = 0.0;
                for (double v : p.values[r])
                    sum += v;
                mean = sum / double(p.values[r].size());
            }
            p.means.push_back(mean);
            p.halfWidths.push_back(half);
        }
    }
    // The bands need to be requested, to have been resampled and to cover exactly the regions
    // listed, as the units are indexed by region position.
    const bool averageBands = in.averageTrialBands && in.intervals.resamples > 0 && in.intervals.units.size() == n;
    if (averageBands)
        for (int f = 0; f < kMeasureCount; ++f) {
            TrialPlotData& p = plots[size_t(f)];
            for (size_t r = 0; r < n; ++r) {
                p.bandLower.push_back(in.intervals.units[r].lower[size_t(f)]);
                p.bandUpper.push_back(in.intervals.units[r].upper[size_t(f)]);
                // The mark is the mean of the table's usable values over the runs, matching the
                // bands, which also cover all runs together.
                p.marks.push_back(averageOverRuns(table, int(r) + 1, f));
            }
        }
    html << "<p>Each dot is one trial's estimate (bad fits left out and counted below the region); the red line "
            "is the pooled mean over all runs";
    // The average-trial band takes precedence in the explanation. The run's half-widths, where
    // present, are still printed in the table at the end of the section.
    if (averageBands)
        html << ", the dashed blue line the region's average-trial estimate over all runs and the shaded band its "
             << formatNumber(in.intervals.level) << " % interval from " << in.intervals.resamples
             << " resamples of each run's trials";
    else if (reported)
        html << ", the shaded band the confidence half-width the run reported";
    html << ".</p>\n";
    // A request that cannot be met is reported to the reader and the caller, and the plots are
    // drawn without the bands.
    if (in.averageTrialBands && !averageBands)
        note(html, warnings, "the average-trial intervals are not shown in the single-trial plots: the run has none");
    // Uses the onset means filled in above, so it compares the same figures that the plot and the
    // table show.
    html << "<p class=\"single-trial-bias\">" << htmlEscape(singleTrialBiasLine(table, plots[kOnset].means))
         << "</p>\n";
    html << "<div class=\"plots\">\n";
    for (int f = 0; f < kMeasureCount; ++f)
        html << "<figure class=\"trials\">" << trialPlotSvg(plots[size_t(f)]) << "</figure>\n";
    html << "</div>\n";

    html << "<table class=\"single-trial\"><tr><th class=\"name\">region</th>";
    for (const Measure& m : kMeasures)
        html << "<th>" << measureTitle(m) << "</th>";
    html << "<th>bad fits</th></tr>\n";
    for (size_t r = 0; r < n; ++r) {
        html << "<tr><td class=\"name\">" << htmlEscape(in.regionNames[r]) << "</td>";
        for (int f = 0; f < kMeasureCount; ++f) {
            const double m = plots[size_t(f)].means[r];
            const double h = plots[size_t(f)].halfWidths[r];
            html << "<td>" << formatNumber(m);
            // A negative half-width means none is known, and the mean is then printed alone.
            if (!(h < 0.0))
                html << " ± " << formatNumber(h);
            html << "</td>";
        }
        html << "<td>" << bad[r] << "</td></tr>\n";
    }
    html << "</table>\n";
}

// Writes a two-row heading, with each measure spanning one column per run, and then a row per
// unit. A table that could not be read becomes a note with the reader's error text, and the report
// continues without it.
void regionTableSection(std::ostringstream& html, const ReportInput& in, const std::vector<RegionTableEntry>& table,
                        bool haveTable, const std::string& tableError, std::vector<std::string>* warnings)
{
    html << "<h2>Region table</h2>\n";
    if (!haveTable) {
        note(html, warnings, "region table not shown: " + tableError);
        return;
    }
    html << "<p>Average-trial estimates per unit and run (AvgTrials_Results.txt); −1 marks a bad fit.</p>\n";
    html << "<table class=\"region-table\"><tr><th class=\"name\" rowspan=\"2\">unit</th>";
    for (const Measure& m : kMeasures)
        html << "<th colspan=\"" << in.vtcCount << "\">" << measureTitle(m) << "</th>";
    html << "</tr><tr>";
    for (int f = 0; f < kMeasureCount; ++f)
        for (int vtc = 1; vtc <= in.vtcCount; ++vtc)
            html << "<th>VTC " << vtc << "</th>";
    html << "</tr>\n";
    size_t shown = 0;
    for (const RegionTableEntry& e : table) {
        // The counter is compared before it is raised, so rows 0 to 499 are written and the loop
        // stops at the 501st.
        if (shown++ == kMaxTableRows)
            break;
        html << "<tr><td class=\"name\">" << htmlEscape(unitName(in, e.unit)) << "</td>";
        for (int f = 0; f < kMeasureCount; ++f)
            for (int vtc = 1; vtc <= in.vtcCount; ++vtc) {
                const std::vector<double>& v = e.fields[size_t(f)];
                // A run missing from the row leaves an empty cell, which keeps the later columns
                // under their headings.
                html << "<td>" << (size_t(vtc - 1) < v.size() ? formatNumber(v[size_t(vtc - 1)]) : "") << "</td>";
            }
        html << "</tr>\n";
    }
    html << "</table>\n";
    if (table.size() > kMaxTableRows)
        html << "<p>The first " << kMaxTableRows << " of " << table.size()
             << " units are shown; AvgTrials_Results.txt holds all.</p>\n";
}

/// The share of bad single-trial fits, as text: from the table's good fits
/// of the pooled trials, summed over the voxels. The table counts every
/// run's trials together, where the run's log gives one whole percentage
/// per run without its number of trials.
std::string singleTrialBadFits(const VoxelTable& table)
{
    if (!table.singleTrial)
        return "single-trial analysis off";
    // The sums run over trials times voxels, so they use a wider type than a single row needs.
    long long goodSum = 0, fittedSum = 0;
    for (const VoxelRow& row : table.rows) {
        goodSum += row.goodFits;
        fittedSum += row.fittedTrials;
    }
    // Guards the division below, for example when the table has no rows.
    if (fittedSum <= 0)
        return "no single trial fitted";
    const long long bad = fittedSum - goodSum;
    // With 180 good fits out of 200 fitted trials this reads 10 % bad, 20 of 200.
    return formatNumber(100.0 * double(bad) / double(fittedSum)) + " % bad single-trial fits (" + std::to_string(bad) +
           " of " + std::to_string(fittedSum) + ")";
}

// Counts bad fits and passing voxels in one pass over the table. Voxels count as passing only when
// the table has a threshold, and the sentence about it is left out otherwise.
void voxelSummarySection(std::ostringstream& html, const ReportInput& in, const VoxelTable& table)
{
    size_t bad = 0, passing = 0;
    for (const VoxelRow& row : table.rows) {
        bad += row.estimate[kFitMeasure] < 0.0f;
        passing += table.threshold && row.passes;
    }
    // At least 1, so that an empty table gives shares of 0 % and no division by zero.
    const double n = double(std::max<size_t>(1, table.rows.size()));
    html << "<section class=\"voxel-summary\"><h2>Summary</h2><p>" << table.rows.size()
         << (table.rows.size() == 1 ? " voxel" : " voxels") << " analysed · " << formatNumber(100.0 * double(bad) / n)
         << " % bad average-trial fits · " << singleTrialBadFits(table);
    if (table.threshold)
        html << " · " << passing << " (" << formatNumber(100.0 * double(passing) / n)
             << " %) pass the response threshold";
    // This also holds for a table without rows, where both numbers are zero.
    if (table.rows.size() == bad)
        html << " · <strong>no voxel has a usable average-trial estimate</strong>";
    html << "</p><p class=\"answers-line\">Answers: " << htmlEscape(in.answers.dump()) << "</p></section>\n";
}

/// Median and interquartile range of sorted values, as text.
std::string medianAndIqr(const std::vector<float>& sorted)
{
    if (sorted.empty())
        return "no value";
    // Nearest rank picks an existing value and does not average the middle pair: for 1, 2, 3, 4
    // the median is 3 and the range 2 to 3.
    return "median " + formatNumber(quantile(sorted, 0.5)) + ", IQR " + formatNumber(quantile(sorted, 0.25)) + " to " +
           formatNumber(quantile(sorted, 0.75));
}

/// A histogram (SVG) of `all` in grey with `passing` drawn over it, 24 bins
/// from the smallest to the largest value of `all` (both sorted).
std::string histogramSvg(const std::vector<float>& all, const std::vector<float>& passing, const std::string& label)
{
    constexpr int kBins = 24, kWidth = 360, kHeight = 140, kLeft = 10, kBottom = 24;
    std::ostringstream svg;
    svg << "<svg class=\"histogram\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
        << kHeight << "\" role=\"img\" aria-label=\"" << htmlEscape(label) << "\">";
    // Without values the drawing stays an empty frame of the usual size, so the figures keep their
    // layout.
    if (!all.empty()) {
        // When all values are equal the range is widened to 1, which avoids a division by zero and
        // puts them in the first bin.
        const double lo = all.front(), hi = all.back() > all.front() ? all.back() : all.front() + 1.0;
        auto counts = [&](const std::vector<float>& values) {
            std::vector<int> c(kBins, 0);
            // With a range of 0 to 12, the value 6 falls in bin 12. The largest value would
            // compute to bin 24, one past the end, and the clamp moves it into bin 23.
            for (float v : values)
                c[size_t(std::clamp(int((double(v) - lo) / (hi - lo) * kBins), 0, kBins - 1))]++;
            return c;
        };
        const std::vector<int> a = counts(all), p = counts(passing);
        // Both layers are scaled by the tallest grey bin. Passing values are a subset of all, so a
        // red bar cannot rise above the grey one behind it.
        const int peak = std::max(1, *std::max_element(a.begin(), a.end()));
        const double bar = double(kWidth - 2 * kLeft) / kBins;
        const double plotHeight = kHeight - kBottom - 6;
        for (int b = 0; b < kBins; ++b)
            for (int layer = 0; layer < 2; ++layer) {
                const int n = layer == 0 ? a[size_t(b)] : p[size_t(b)];
                const double h = plotHeight * n / peak;
                svg << "<rect x=\"" << kLeft + b * bar << "\" y=\"" << kHeight - kBottom - h << "\" width=\"" << bar - 1
                    << "\" height=\"" << h << "\" fill=\"" << (layer == 0 ? "#bbbbbb" : "#d9534f") << "\"/>";
            }
        svg << "<text x=\"" << kLeft << "\" y=\"" << kHeight - 8 << "\" font-size=\"11\">" << formatNumber(lo)
            << "</text><text x=\"" << kWidth - kLeft << "\" y=\"" << kHeight - 8
            << "\" font-size=\"11\" text-anchor=\"end\">" << formatNumber(hi) << "</text>";
    }
    svg << "</svg>";
    return svg.str();
}

// For each measure, collects the usable estimates and those of the passing voxels, and gives both
// lists to the histogram and to the quantile text.
void distributionsSection(std::ostringstream& html, const VoxelTable& table)
{
    html << "<h2>Distributions</h2>\n<p>Each measure's average-trial estimates over the voxels with a good fit "
            "(grey)";
    if (table.threshold)
        html << " and over those that pass the response threshold (red)";
    html << ".</p>\n<div class=\"plots\">\n";
    for (size_t f = 0; f < kMeasureCount; ++f) {
        const Measure& m = kMeasures[f];
        std::vector<float> all, passing;
        for (const VoxelRow& row : table.rows) {
            // The estimate as the table states it, so that the distributions
            // are those of the table's numbers.
            const float v = float(std::strtod(voxelCell(double(row.estimate[f])).c_str(), nullptr));
            // Written as a negation so that NaN is dropped together with the -1 of a bad fit. NaN
            // among the values would also break the ordering the sort relies on.
            if (!(v >= 0.0f))
                continue;
            all.push_back(v);
            if (table.threshold && row.passes)
                passing.push_back(v);
        }
        // Both lists must be in order: the histogram takes its range from the first and last
        // elements, and the quantiles are read by position.
        std::sort(all.begin(), all.end());
        std::sort(passing.begin(), passing.end());
        const std::string label = measureTitle(m);
        html << "<figure class=\"distribution\"><h3>" << htmlEscape(label) << "</h3>"
             << histogramSvg(all, passing, label) << "<figcaption>all good fits (" << all.size()
             << "): " << medianAndIqr(all);
        if (table.threshold)
            html << "<br>passing (" << passing.size() << "): " << medianAndIqr(passing);
        html << "</figcaption></figure>\n";
    }
    html << "</div>\n";
}

// Rows are written in the order in which the table holds them; no sorting happens here, so the
// sentence about response t depends on the table arriving sorted.
void voxelTableSection(std::ostringstream& html, const VoxelTable& table)
{
    html << "<h2>Voxels</h2>\n<p>Sorted by response t, highest first; grid coordinates (i, j, k) and world "
            "coordinates (mm); −1 marks a bad fit. <a href=\""
         << htmlEscape(std::filesystem::path(table.file).filename().string())
         << "\">The full table (TSV)</a>.</p>\n";
    html << "<table class=\"voxel-table\"><tr><th>(i, j, k)</th><th>(x, y, z) mm</th>";
    for (const Measure& m : kMeasures)
        html << "<th>" << htmlEscape(m.label) << "</th>";
    html << "<th>response_t</th><th>response_q</th>" << (table.threshold ? "<th>passes</th>" : "") << "</tr>\n";
    for (size_t r = 0; r < table.rows.size() && r < kMaxVoxelRows; ++r) {
        const VoxelRow& row = table.rows[r];
        html << "<tr><td class=\"ijk\">(" << row.i << ", " << row.j << ", " << row.k << ")</td><td>("
             << voxelCell(row.mm[0]) << ", " << voxelCell(row.mm[1]) << ", " << voxelCell(row.mm[2]) << ")</td>";
        for (float e : row.estimate)
            html << "<td>" << voxelCell(double(e)) << "</td>";
        html << "<td>" << voxelCell(double(row.responseT)) << "</td><td>" << voxelCell(double(row.responseQ))
             << "</td>";
        if (table.threshold)
            html << "<td>" << (row.passes ? "yes" : "no") << "</td>";
        html << "</tr>\n";
    }
    html << "</table>\n";
    if (table.rows.size() > kMaxVoxelRows)
        html << "<p>The first " << kMaxVoxelRows << " of " << table.rows.size() << " voxels are shown.</p>\n";
}

/// Voxel modes with a threshold: true for every voxel not drawn (all but
/// the passing ones); empty: every voxel is drawn.
std::vector<bool> hiddenVoxels(const ReportInput& in, const VoxelTable* voxels)
{
    std::vector<bool> hidden;
    // Region modes pass no table. They and tables without a threshold get an empty vector, so
    // callers must test for emptiness before indexing.
    if (voxels == nullptr || !voxels->threshold)
        return hidden;
    hidden.assign(size_t(in.dimX) * size_t(in.dimY) * size_t(in.dimZ), true);
    for (const VoxelRow& row : voxels->rows) {
        // Same x-fastest order as the maps: in a grid 4 wide and 3 high, voxel (1, 2, 1) has index
        // 1 + 4 * (2 + 3 * 1) = 21. An index outside the grid is ignored.
        const long v = long(row.i) + long(in.dimX) * (long(row.j) + long(in.dimY) * long(row.k));
        if (v >= 0 && size_t(v) < hidden.size() && row.passes)
            hidden[size_t(v)] = false;
    }
    return hidden;
}

/// The drawn voxel with the largest amplitude estimate (the last map in
/// percent signal change); -1 for none.
long peakAmplitudeVoxel(const ReportInput& in, const std::vector<bool>& hidden)
{
    long peak = -1;
    // The list of maps must not be empty, which mapsSection has checked. The last map is the
    // fallback when none has the percent units.
    const MapVolume* amplitude = &in.maps.back();
    for (const MapVolume& m : in.maps)
        if (m.units == "% signal change")
            amplitude = &m;
    for (size_t v = 0; v < amplitude->values.size(); ++v) {
        const float a = amplitude->values[v];
        // The test for peak < 0 comes first so that the comparison never reads the map at -1.
        // Among equal amplitudes the lowest index stays the peak.
        if ((hidden.empty() || !hidden[v]) && std::isfinite(a) && (peak < 0 || a > amplitude->values[size_t(peak)]))
            peak = long(v);
    }
    return peak;
}

/// Voxel modes: the colour range from the data, the 2nd to 98th percentile
/// of the shown estimates (not the plug-in's carried range), into lo and
/// hi; returns the note that says so.
std::string dataRange(const std::vector<float>& values, double& lo, double& hi)
{
    std::vector<float> shown;
    // Hidden voxels were set to zero before the call, so this filter removes them along with bad
    // fits, and the percentiles describe just what is drawn.
    for (float x : values)
        if (std::isfinite(x) && x > 0.0f)
            shown.push_back(x);
    std::sort(shown.begin(), shown.end());
    // With nothing to show, lo and hi keep the values they came in with.
    if (!shown.empty()) {
        lo = quantile(shown, 0.02);
        hi = quantile(shown, 0.98);
        // Equal percentiles are spread by a tiny amount, so the range always has a width by which
        // the painter can divide.
        if (!(hi > lo))
            hi = lo + 1e-6;
    }
    return "<p class=\"range-note\">colour range: 2nd to 98th percentile of the " + std::to_string(shown.size()) +
           " estimates shown, " + formatNumber(lo) + " to " + formatNumber(hi) + "</p>";
}

/// The coronal and sagittal sections through voxel (peakX, peakY) of one
/// map as oriented images; false, with `error`, when a PNG fails.
bool peakSections(const ReportInput& in, const MapVolume& m, const std::vector<float>& values, double lo, double hi,
                  int peakX, int peakY, std::ostringstream& cuts, std::string& error)
{
    // Stays null when the run has no affine, and is passed on in that form for images without
    // known directions.
    const std::array<double, 16>* affine = in.affine ? &*in.affine : nullptr;
    const struct {
        SectionView view;
        int index;
        const char* name;
        const char* axis;
    } sections[] = {{SectionView::Coronal, peakY, "coronal", "y"}, {SectionView::Sagittal, peakX, "sagittal", "x"}};
    for (const auto& sec : sections) {
        // The range is the one used for the montage, so a single colour bar serves all the images
        // of the figure.
        const MontageImage cut =
            renderSection(values, in.background, in.dimX, in.dimY, in.dimZ, lo, hi, sec.view, sec.index);
        std::vector<uint8_t> cutPng;
        if (!encodePng(cut, cutPng, error)) {
            // The encoder's message is wrapped with the map and section names, since several
            // images are made for each map.
            error = "map \"" + m.name + "\", " + sec.name + " section: " + error;
            return false;
        }
        std::ostringstream cutImg;
        cutImg << "<img class=\"section\" data-view=\"" << sec.name << "\" alt=\"" << htmlEscape(m.name) << ", "
               << sec.name << " " << sec.axis << " = " << sec.index << "\" width=\"" << cut.width << "\" height=\""
               << cut.height << "\" src=\"data:image/png;base64," << base64(cutPng) << "\">";
        // The last two arguments name the grid axes across and up the image: x and z for the
        // coronal section, y and z for the sagittal one.
        cuts << orientedImage(cutImg.str(), affine, sec.view == SectionView::Coronal ? 0 : 1, 2);
    }
    return true;
}

/// One map's figure: the axial montage, in voxel modes the sections
/// through the peak voxel (peak >= 0), the colour bar and the slices shown.
bool mapFigure(std::ostringstream& html, const ReportInput& in, const MapVolume& m, bool voxelModes,
               const std::vector<bool>& hidden, long peak, std::string& error)
{
    // A copy, because hiding voxels changes the values while the input must stay as it is for the
    // peak search and other uses.
    std::vector<float> values = m.values;
    double lo = m.rangeMin, hi = m.rangeMax;
    std::string rangeNote;
    if (voxelModes) {
        // Zero is enough to hide a voxel, since the painter colours only positive values and shows
        // the background elsewhere. An empty list hides nothing.
        for (size_t v = 0; v < hidden.size(); ++v)
            if (hidden[v])
                values[v] = 0.0f;
        // Replaces the map's carried range, and must follow the hiding so that hidden estimates do
        // not influence the colours.
        rangeNote = dataRange(values, lo, hi);
    }
    const MontageImage img = renderMontage(values, in.background, in.dimX, in.dimY, in.dimZ, lo, hi);
    std::vector<uint8_t> png;
    if (!encodePng(img, png, error)) {
        error = "map \"" + m.name + "\": " + error;
        return false;
    }
    std::string slices;
    for (size_t k = 0; k < img.slices.size(); ++k)
        slices += (k ? ", " : "") + std::to_string(img.slices[k]);
    std::ostringstream cuts;
    if (peak >= 0) {
        // Undoes the index order: in a grid 4 wide and 3 high, index 21 gives x = 21 % 4 = 1 and y
        // = 21 / 4 % 3 = 2.
        const int peakX = int(peak % in.dimX), peakY = int(peak / in.dimX % in.dimY);
        if (!peakSections(in, m, values, lo, hi, peakX, peakY, cuts, error))
            return false;
        slices += "; coronal y = " + std::to_string(peakY) + ", sagittal x = " + std::to_string(peakX);
    }
    const std::array<double, 16>* affine = in.affine ? &*in.affine : nullptr;
    std::ostringstream montage;
    montage << "<img class=\"montage\" alt=\"" << htmlEscape(m.name) << "\" width=\"" << img.width << "\" height=\""
            << img.height << "\" src=\"data:image/png;base64," << base64(png) << "\">";
    // The figure is added once all its images have been encoded, so a failure leaves no
    // half-written figure in the stream.
    html << "<figure class=\"map\"><h3>" << htmlEscape(m.name) << "</h3>" << orientedImage(montage.str(), affine, 0, 1)
         << cuts.str() << colourBarSvg(lo, hi, m.units, 5) << rangeNote << "<figcaption>slices z = " << slices
         << "</figcaption></figure>\n";
    return true;
}

// The hidden voxels and the peak are worked out once and shared by all maps, so their sections cut
// through the same place. A null table marks region modes, which draw the maps with their carried
// ranges and without sections. Unlike a missing curve or table, a failed image ends the whole
// report.
bool mapsSection(std::ostringstream& html, const ReportInput& in, const VoxelTable* voxels, std::string& error)
{
    html << "<h2>Latency maps</h2>\n";
    if (in.maps.empty()) {
        html << "<p>No maps were saved.</p>\n";
        return true;
    }
    html << "<p>Axial slices (x to the right, y upward; the slices z shown are listed below each montage) over the "
         << htmlEscape(in.background.empty() ? std::string("(no background)") : in.backgroundLabel)
         << "; voxels without an estimate and voxels outside the selection are transparent.</p>\n";
    // Voxel modes: with a threshold only the passing voxels are drawn.
    const std::vector<bool> hidden = hiddenVoxels(in, voxels);
    if (!hidden.empty())
        html << "<p>Only the voxels that pass the response threshold are drawn.</p>\n";
    // Voxel modes: coronal and sagittal sections through the peak-amplitude
    // voxel, the drawn voxel with the largest amplitude estimate.
    const long peak = voxels != nullptr ? peakAmplitudeVoxel(in, hidden) : -1;
    if (peak >= 0) {
        const int peakX = int(peak % in.dimX), peakY = int(peak / in.dimX % in.dimY);
        // Completes the index decoding: 21 / (4 * 3) = 1. The product is formed as long so that it
        // does not overflow int where long is wider.
        const int peakZ = int(peak / (long(in.dimX) * in.dimY));
        html << "<p class=\"peak\" data-i=\"" << peakX << "\" data-j=\"" << peakY << "\" data-k=\"" << peakZ
             << "\">Coronal (x to the right, z upward) and sagittal (y to the right, z upward) sections through the "
                "peak-amplitude voxel (i, j, k) = ("
             << peakX << ", " << peakY << ", " << peakZ << ").</p>\n";
    }
    if (in.affine)
        html << "<p>The letters at each image's sides give the anatomical directions of the BOLD grid's axes "
                "(R right, L left, A anterior, P posterior, S superior, I inferior).</p>\n";
    html << "<div class=\"plots\">\n";
    for (const MapVolume& m : in.maps)
        if (!mapFigure(html, in, m, voxels != nullptr, hidden, peak, error))
            return false;
    html << "</div>\n";
    return true;
}

}  // namespace

// Checks the input, reads the region table unless estimates are supplied, builds the whole page in
// memory and writes it last. A false return carries its reason in error; inputs that are merely
// missing become notes in the sections concerned.
bool writeReport(const ReportInput& in, std::string& error, std::vector<std::string>* warnings)
{
    std::error_code ec;
    // The overload with an error code reports a failed lookup as false instead of throwing.
    if (in.outDir.empty() || !std::filesystem::is_directory(in.outDir, ec)) {
        error = "report: output directory \"" + in.outDir + "\" does not exist";
        return false;
    }
    // Negative dimensions count as zero, so they cannot wrap round to a huge size when converted.
    const size_t voxels =
        size_t(in.dimX > 0 ? in.dimX : 0) * size_t(in.dimY > 0 ? in.dimY : 0) * size_t(in.dimZ > 0 ? in.dimZ : 0);
    if (!in.maps.empty() && voxels == 0) {
        error = "report: maps given without a voxel grid";
        return false;
    }
    for (const MapVolume& m : in.maps) {
        // The drawing code indexes the maps by voxel without checking bounds, so each size has to
        // match the grid before any drawing starts.
        if (m.values.size() != voxels) {
            error = "report: map \"" + m.name + "\" has " + std::to_string(m.values.size()) + " values, the grid " +
                    std::to_string(voxels);
            return false;
        }
    }
    // An empty background is allowed and leaves the maps on a transparent ground. One of the wrong
    // size is refused here with a message.
    if (!in.background.empty() && in.background.size() != voxels) {
        error = "report: background has " + std::to_string(in.background.size()) + " values, the grid " +
                std::to_string(voxels);
        return false;
    }

    std::vector<RegionTableEntry> read;
    std::string tableError;
    // Supplied estimates take the place of the file, which is then not read. A failed read does
    // not stop the report: the error is kept for the region table section to show.
    const bool haveTable =
        in.unitEstimates != nullptr || readRegionTable(pathIn(in, kRegionTableFile), read, tableError);
    const std::vector<RegionTableEntry>& table = in.unitEstimates ? *in.unitEstimates : read;

    std::ostringstream html;
    // The policy in the head lets the page load nothing except images embedded as data and inline
    // styles. This is why the maps are embedded as base64 and the plots as inline SVG; a linked
    // image or a script would be blocked.
    html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
            "style-src 'unsafe-inline'\">\n"
         << "<title>" << htmlEscape(in.title) << "</title>\n<style>" << kPageStyle << "</style>\n</head>\n<body>\n";
    html << "<h1>" << htmlEscape(in.title) << "</h1>\n";
    if (!in.viewerLink.empty())
        html << "<p class=\"viewer-link\"><a href=\"" << htmlEscape(in.viewerLink)
             << "\">Open the interactive viewer</a>: every map over the background in three planes and 3-D, "
                "and a clicked voxel's or region's responses, fits and numbers.</p>\n";
    html << "<p>Access mode " << in.accessMode << " · " << in.vtcCount << " run" << (in.vtcCount == 1 ? "" : "s")
         << " · " << (in.glm ? "deconvolution betas" : "trial averages")
         << (in.singleTrial ? " · single-trial analysis" : "") << "</p>\n";

    // The voxel layout needs the voxel table. A voxel mode without one takes the other branch,
    // where it gets the region-style table of units and maps without threshold or sections.
    if (in.accessMode != 1 && in.voxelTable) {
        // Voxel modes: the summary, the maps, the distributions, then the voxels.
        voxelSummarySection(html, in, *in.voxelTable);
        if (!mapsSection(html, in, &*in.voxelTable, error))
            return false;
        distributionsSection(html, *in.voxelTable);
        voxelTableSection(html, *in.voxelTable);
    } else {
        if (in.accessMode == 1 && !in.regionNames.empty()) {
            RegionFiles read;
            // Files held by the caller are used directly; otherwise they are read once into the
            // local object, which lives long enough for both sections that use the reference.
            const RegionFiles& files = in.regionFiles ? *in.regionFiles : (read = readRegionFiles(in));
            responsesSection(html, in, files, table, warnings);
            if (in.singleTrial)
                singleTrialSection(html, in, files, table, warnings);
        }
        regionTableSection(html, in, table, haveTable, tableError, warnings);
        // Passing no voxel table keeps each map's own colour range and draws all of its voxels
        // that have a positive estimate.
        if (!mapsSection(html, in, nullptr, error))
            return false;
    }

    html << "<h2>Settings and answers</h2>\n";
    jsonSection(html, "Settings", "settings", in.settings);
    jsonSection(html, "Dialog answers", "answers", in.answers);
    html << "</body>\n</html>\n";

    // Nothing is written before this point, so a failed check or image leaves any earlier
    // report.html in the folder as it was.
    return writePage(pathIn(in, "report.html"), html.str(), error);
}

}  // namespace velmora::report
