// The files of a design: the design table and the confusion table (TSV),
// everything in one JSON, and a page with the tables and plots.
#include <cmath>
#include <sstream>

#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/common/output_file.h"
#include "host/design/design_parts.h"
#include "host/report/report_parts.h"

namespace velmora::design {

namespace {

/// Definitions of the figures, written once and shown in the JSON and on the page.
const std::pair<const char*, const char*> kDefinitions[] = {
    {"contrast_to_noise",
     "peak of one isolated trial's response above baseline divided by the standard deviation of the noise, both "
     "in percent signal change"},
    {"noise", "AR(1) process e[t] = ar1 * e[t-1] + sqrt(1 - ar1^2) * SD * w[t] with white normal w (white noise for "
              "ar1 = 0), independent per voxel and run, stationary SD = peak / contrast_to_noise"},
    {"change", "mean estimate of the voxels with the planted change minus that of the voxels without it; in a "
               "contrast the estimates are each voxel's difference, changed condition minus reference"},
    {"bias", "change minus the planted change (seconds for onset and duration, percent signal change for amplitude)"},
    {"sd", "standard deviation of the estimate (in a contrast: of the difference) over the voxels with the planted "
           "change"},
    {"slope", "least-squares slope of the voxels' estimates against the planted value, over 0 and every shift"},
    {"bad_share", "share of voxels without an estimate (every run's fit bad: -1 in the plug-in's maps)"},
    {"noisefree_change", "the change estimated on one voxel without noise: the resampled step shows as equal values"},
    {"power", "power of the two-sided paired t test across participants of each participant's difference: an "
              "estimate with the change minus an independent one without it (effect = change, SD = sqrt(sd^2 + "
              "sd_unchanged^2)), or in a contrast the two conditions' difference in one voxel (effect = its mean, "
              "SD = sd)"},
    {"participants_needed", "the fewest participants whose power reaches the target (n/a: more than 100000)"},
    {"power_range",
     "power (or participants_needed) with the effect one standard error nearer to 0 and farther from it: the "
     "smaller and the larger value (columns _lo and _hi)"},
    {"test_power", "contrast designs: the share of the voxels with the change in which the contrast test of velmora "
                   "run --contrast (label permutation of the two conditions' trials within each run, two-sided) "
                   "gives p < alpha, with its binomial standard error: the test's power in one participant"},
    {"test_rejected", "contrast designs, voxels without a change: the same share, the test's false-positive rate "
                      "(near alpha when the test keeps its level on this schedule)"},
    {"standard_errors", "change and bias: sqrt(sd^2/n + sd_unchanged^2/n); sd: sd / sqrt(2 (n - 1)); slope: "
                        "least squares; bad_share: sqrt(p (1 - p) / n); n voxels with an estimate"},
};

/// A figure with `digits` significant digits, "n/a" when it is not finite.
std::string significant(double v, int digits)
{
    // NaN and both infinities become n/a here, so a figure that could not be computed still fills
    // its column in the tables and on the page.
    if (!std::isfinite(v))
        return "n/a";
    // The g format drops trailing zeros and turns to exponents for large values: with 3 digits
    // 0.12345 gives 0.123, 2.50 gives 2.5 and 12345 gives 1.23e+04. With the 3 or 6 digits used
    // here the text stays far shorter than 32 characters.
    char text[32];
    std::snprintf(text, sizeof(text), "%.*g", digits, v);
    return text;
}

/// Six significant digits, for the tables.
std::string cell(double v) { return significant(v, 6); }

/// Three significant digits, for the page.
std::string shown(double v) { return significant(v, 3); }

// JSON has no NaN or infinity, so a non-finite figure is stored as null. The table writer below
// turns that null back into n/a.
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// Hands the page's three-digit format to powerText as a callback, so the power column is rounded
// like the cells beside it.
std::string powerCell(const ChangeFigures& c)
{
    return powerText(c, [](double p) { return shown(p); });
}

// The choice rests on the measure's name alone: without the text "singletrial" it counts as an
// average-trial measure. Renaming measures would therefore change which rows get
// participants_needed, a power cell on the page and a point in the plots.
bool isAverageTrial(const ChangeFigures& c) { return c.measure.find("singletrial") == std::string::npos; }

}  // namespace

// Builds the JSON that is both saved as design.json and read back by writeDesignFiles to fill the
// two tables, so renaming a key here empties a table column there. An optional figure that was not
// computed is left out, a non-finite one is null; the tables show both as n/a.
nlohmann::json designSummary(const DesignResult& result, const DesignRequest& request)
{
    nlohmann::json settings = nlohmann::json::array();
    for (const SettingFigures& f : result.figures) {
        nlohmann::json s = {{"setting", f.label},  {"answers", f.answers}, {"cnr", f.cnr},
                            {"step_s", f.stepS},   {"plugin_run_seconds", f.seconds}};
        // f.unchanged runs parallel to f.measures, entry m describing measure m. The bad count is
        // cast to double so that the division keeps its fraction: 3 bad of 200 voxels give 0.015.
        for (size_t m = 0; m < f.measures.size(); m++)
            s["unchanged"][f.measures[m]] = {{"mean", number(f.unchanged[m].mean)},
                                             {"sd", number(f.unchanged[m].sd)},
                                             {"bad_share", double(f.unchanged[m].bad) / request.voxels},
                                             {"noisefree", number(f.unchanged[m].noiseFree)}};
        // The objects of the previous loop must exist by now: update() merges the test's keys into
        // them and keeps the mean, sd and the rest. Measures without a test result get no test
        // keys at all.
        for (size_t m = 0; m < f.measures.size(); m++)
            if (f.unchanged[m].rejected)
                s["unchanged"][f.measures[m]].update({{"test_rejected", *f.unchanged[m].rejected},
                                                      {"test_rejected_se", number(f.unchanged[m].rejectedSe)},
                                                      {"tested", f.unchanged[m].tested}});
        // Starting from an explicit array makes a setting without changes come out as [] and not
        // as null, which a reader looping over the changes would have to treat apart.
        nlohmann::json changes = nlohmann::json::array();
        for (const ChangeFigures& c : f.changes) {
            // These figures are written for every pair of change and measure, including measures
            // of another parameter than the changed one. They are what the confusion table needs.
            nlohmann::json j = {{"changed", parameterName(c.changed)},
                                {"shift", c.shift},
                                {"measure", c.measure},
                                {"own", c.own},
                                {"change", number(c.change)},
                                {"change_se", number(c.changeSe)},
                                {"slope", number(c.slope)},
                                {"slope_se", number(c.slopeSe)},
                                {"noisefree_change", number(c.noiseFree)}};
            // Bias, spread, bad share and power are written only where the measure estimates the
            // changed parameter itself. The own flag stored above lets the table writer pick the
            // same rows again.
            if (c.own) {
                j.update({{"bias", number(c.bias)},
                          {"bias_se", number(c.biasSe)},
                          {"sd", number(c.sd)},
                          {"sd_se", number(c.sdSe)},
                          {"bad_share", c.badShare},
                          {"bad_share_se", c.badShareSe}});
                // An empty optional becomes null, so a count that was not reached cannot be
                // mistaken for a number such as 0.
                auto count = [](const std::optional<int>& n) {
                    return n ? nlohmann::json(*n) : nlohmann::json(nullptr);
                };
                if (c.testPower) {
                    j["test_power"] = *c.testPower;
                    j["test_power_se"] = number(c.testPowerSe);
                }
                // A missing end of the range becomes NaN through value_or and then null through
                // number(), so power_lo and power_hi are present whenever power is.
                if (c.power) {
                    j["power"] = number(*c.power);
                    j["power_lo"] = number(c.powerRange[0].value_or(NAN));
                    j["power_hi"] = number(c.powerRange[1].value_or(NAN));
                }
                // A row holds either power or participants_needed, never both. Single-trial
                // measures without a power get neither, and their cells read n/a.
                if (isAverageTrial(c) && !c.power) {
                    j["participants_needed"] = count(c.participantsNeeded);
                    j["participants_needed_lo"] = count(c.participantsRange[0]);
                    j["participants_needed_hi"] = count(c.participantsRange[1]);
                }
            }
            changes.push_back(j);
        }
        s["changes"] = changes;
        // Each pair becomes a two-element array under the parameter's name. A parameter listed
        // without pairs gives [], which says that it was looked at, while a parameter absent from
        // f.indistinguishable has no key.
        for (const auto& [p, pairs] : f.indistinguishable) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& [a, b] : pairs)
                list.push_back({a, b});
            s["indistinguishable"][parameterName(p)] = list;
        }
        settings.push_back(s);
    }

    nlohmann::json runs = nlohmann::json::array();
    for (const ScheduleRun& run : result.schedule.runs)
        runs.push_back(run.events.path);
    nlohmann::json noise = {{"model", "AR(1)"}, {"ar1", result.noise.ar1}};
    // The ar1 above is the value the simulation used, wherever it came from. This block is added
    // only when the noise was estimated from data, and records the files and the medians with
    // their lower and upper quartiles.
    if (result.noiseEstimate) {
        const NoiseEstimate& e = *result.noiseEstimate;
        noise["estimated_from"] = {{"bold", request.noiseFrom},
                                   {"mask", request.mask},
                                   {"voxels", e.voxels},
                                   {"condition", e.condition},
                                   {"cnr_median", e.cnr},
                                   {"cnr_quartiles", {e.cnrQ1, e.cnrQ3}},
                                   {"ar1_median", e.ar1},
                                   {"ar1_quartiles", {e.ar1Q1, e.ar1Q3}}};
    }
    // The definitions travel inside the JSON, so the file explains its own keys without the page.
    nlohmann::json definitions = nlohmann::json::object();
    for (const auto& [name, text] : kDefinitions)
        definitions[name] = text;
    // Settings that do not apply are stored as null and keep their key: contrast_reference when no
    // reference condition is set, participants when no number was requested.
    return {{"schedule",
             {{"events", runs},
              {"tr_ms", result.schedule.trMs},
              {"tr_source", result.schedule.trSource},
              {"volumes", result.schedule.volumes},
              {"conditions", result.schedule.conditions},
              {"condition_changed", result.condition},
              {"contrast_reference",
               result.reference.empty() ? nlohmann::json(nullptr) : nlohmann::json(result.reference)}}},
            {"response", result.responseName},
            {"amplitude_psc", request.amplitude},
            {"noise", noise},
            {"preparation", result.preparation},
            {"preparation_line", result.preparationLine},
            {"voxels_per_change", request.voxels},
            {"seed", request.seed},
            {"alpha", request.alpha},
            {"target_power", request.power},
            {"participants", request.participants ? nlohmann::json(*request.participants) : nlohmann::json(nullptr)},
            {"test_permutations", result.testPermutations},
            {"definitions", definitions},
            {"settings", settings}};
}

std::vector<std::string> writeDesignFiles(const DesignResult& result, const DesignRequest& request)
{
    const std::string& dir = request.outDir;
    // The folder is made before the summary is built, so an unusable output path stops the call
    // before any file is written.
    if (!cli::makeDirectories(dir))
        throw cli::InputError(dir, "cannot create the folder");
    // This one name is at once the JSON key looked up, the table's column header (with _lo and _hi
    // for the range) and the page's column title. It has to match the keys that designSummary
    // writes, otherwise the column fills with n/a.
    const std::string powerColumn = request.participants ? "power" : "participants_needed";
    const nlohmann::json summary = designSummary(result, request);

    // The tables hold the summary's rows: the design table the changes in
    // the measure that estimates them, the confusion table every measure.
    const std::vector<std::string> tableColumns = {
        "changed", "shift", "measure", "bias",         "bias_se",          "sd",       "sd_se", "slope",
        "slope_se", "bad_share", "bad_share_se", "noisefree_change", powerColumn, powerColumn + "_lo",
        powerColumn + "_hi", "test_power", "test_power_se"};
    const std::vector<std::string> confusionColumns = {"changed",          "shift", "measure",  "change", "change_se",
                                                       "noisefree_change", "slope", "slope_se"};
    // The four leading columns belong to the setting and must agree in number and order with the
    // text in lead below. The rest follows the given column list, which also drives the row's
    // cells, so header and row cannot drift apart there.
    auto header = [](const std::vector<std::string>& columns) {
        std::string line = "setting\tcnr\tar1\tstep_s";
        for (const std::string& c : columns)
            line += "\t" + c;
        return line + "\n";
    };
    // Text passes unchanged and numbers get six significant digits. Everything else, above all
    // null, becomes n/a.
    auto value = [](const nlohmann::json& j) {
        return j.is_string() ? j.get<std::string>() : j.is_number() ? cell(j.get<double>()) : std::string("n/a");
    };
    std::string table = header(tableColumns), confusion = header(confusionColumns);
    // The rows are read from the summary and not from result, so the tables and design.json cannot
    // disagree in which rows they hold or which figures are missing.
    for (const nlohmann::json& s : summary["settings"])
        for (const nlohmann::json& c : s["changes"]) {
            const std::string lead = s["setting"].get<std::string>() + "\t" + value(s["cnr"]) + "\t" +
                                     value(summary["noise"]["ar1"]) + "\t" + value(s["step_s"]);
            std::string row = lead;
            // value() with a null default covers keys that designSummary left out; an absent key
            // then prints n/a and the row keeps its number of columns.
            for (const std::string& column : confusionColumns)
                row += "\t" + value(c.value(column, nlohmann::json()));
            confusion += row + "\n";
            // By now the row is in the confusion table; only changes seen in their own measure go
            // on to the design table. A shift in onset read by a duration measure, for example,
            // appears in the first and not in the second.
            if (!c["own"].get<bool>())
                continue;
            row = lead;
            for (const std::string& column : tableColumns)
                row += "\t" + value(c.value(column, nlohmann::json()));
            table += row + "\n";
        }

    // The page: the definitions, then per setting and CNR the table and a
    // plot of the estimated against the planted change per parameter.
    std::ostringstream page;
    // The policy in the page's head permits inline styles and nothing else, so scripts, external
    // style sheets, fonts and linked images would not load. Whatever is added to the page has to
    // be inline markup, as the SVG plots are. Condition, response and preparation texts are
    // escaped because they can hold characters that HTML reads as markup.
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
         << "<title>Velmora design</title><style>" << report::kPageStyle << "</style></head><body>\n"
         << "<h1>What this design can resolve</h1>\n<p>" << result.schedule.runs.size() << " run(s) of "
         << result.schedule.volumes << " volumes at TR " << result.schedule.trMs << " ms; condition '"
         << report::htmlEscape(result.condition) << "' changed; response " << report::htmlEscape(result.responseName)
         << ", peak " << cli::numberText(request.amplitude) << " %; AR(1) " << cli::numberText(result.noise.ar1)
         << "; " << request.voxels << " voxels per change. The simulated series have no drift; as velmora run "
         << "does, " << report::htmlEscape(result.preparationLine) << ".</p>\n<dl>";
    // The names are fixed identifiers and go out as they are. The texts need escaping, since one
    // of them contains "p < alpha".
    for (const auto& [name, text] : kDefinitions)
        page << "<dt>" << name << "</dt><dd>" << report::htmlEscape(text) << "</dd>";
    page << "</dl>\n";
    for (const SettingFigures& f : result.figures) {
        page << "<h2>" << report::htmlEscape(f.label) << ": step " << cli::numberText(f.stepS)
             << " s, contrast-to-noise " << cli::numberText(f.cnr) << "</h2>\n<table><tr><th>changed</th><th>shift</th>"
             << "<th>measure</th><th>bias</th><th>SD</th><th>slope</th><th>bad</th><th>noise-free</th><th>"
             << powerColumn << "</th></tr>\n";
        // The same own changes as in the design table, rounded to three digits; the values after ±
        // are standard errors. The bad share is turned into percent: 0.015 is shown as 1.5 %.
        for (const ChangeFigures& c : f.changes)
            if (c.own)
                page << "<tr><td>" << parameterName(c.changed) << "</td><td>" << shown(c.shift) << "</td><td>"
                     << c.measure << "</td><td>" << shown(c.bias) << " ± " << shown(c.biasSe) << "</td><td>"
                     << shown(c.sd) << " ± " << shown(c.sdSe) << "</td><td>" << shown(c.slope) << " ± "
                     << shown(c.slopeSe) << "</td><td>" << shown(c.badShare * 100) << " %</td><td>"
                     << shown(c.noiseFree) << "</td><td>" << (isAverageTrial(c) ? powerCell(c) : "n/a")
                     << "</td></tr>\n";
        page << "</table>\n";
        // One plot for each parameter that this setting changed. Single-trial measures stay out,
        // so a shift is not drawn twice from two kinds of estimate.
        for (const Parameter p : kParameters) {
            report::PointPlotData plot;
            plot.title = std::string(parameterName(p)) + ": estimated against planted change";
            plot.xTitle = std::string("planted change (") + (p == Parameter::Amplitude ? "%" : "s") + ")";
            plot.yTitle = "estimated change";
            plot.identityLine = true;
            // Both series start with the point (0, 0), because no planted change means no
            // estimated difference. The noise-free series has an empty error list, as a single
            // voxel has no spread.
            report::PointSeries noisy{"mean ± SD over voxels", {0}, {0}, {0}}, free{"without noise", {0}, {0}, {}};
            for (const ChangeFigures& c : f.changes)
                if (c.own && c.changed == p && isAverageTrial(c)) {
                    noisy.x.push_back(c.shift);
                    noisy.y.push_back(c.change);
                    // The bar is the spread over voxels, not the standard error of the mean, in
                    // keeping with the series' label.
                    noisy.err.push_back(c.sd);
                    free.x.push_back(c.shift);
                    free.y.push_back(c.noiseFree);
                }
            // The origin alone makes one point, so fewer than two means that this parameter was
            // not changed and the plot is dropped.
            if (noisy.x.size() < 2)
                continue;
            plot.series = {noisy, free};
            page << "<figure>" << report::pointPlotSvg(plot) << "</figure>\n";
        }
    }
    page << "</body></html>\n";

    // The order matters for the returned list: the JSON path is inserted at index 2 further down,
    // between the confusion table and the page.
    const std::vector<std::pair<std::string, std::string>> files = {
        {dir + "/design_table.tsv", table},
        {dir + "/design_confusion.tsv", confusion},
        {dir + "/design.html", page.str()}};
    std::vector<std::string> written;
    for (const auto& [path, text] : files) {
        host::writeFileChecked(path, text);
        written.push_back(path);
    }
    cli::writeJsonFile(dir + "/design.json", summary);
    // design.json is written last but reported third, giving table, confusion table, JSON, page.
    // The fixed offset needs at least two paths in the list already.
    written.insert(written.begin() + 2, dir + "/design.json");
    return written;
}

}  // namespace velmora::design
