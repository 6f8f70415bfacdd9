// Writing the host's voxel statistics.
#include "host/voxelmaps/statistics_maps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>

#include "common/thread_team.h"
#include "host/common/numbers.h"
#include "host/common/output_file.h"
#include <nifti2_io.h>

#include "common/measures.h"
#include "host/outputs/map_writer.h"
#include "host/outputs/output_names.h"

namespace velmora::cli {

namespace {

using analysis::kFields;
using analysis::VoxelResults;

// The header cells come from a walk over kMeasures and the number cells from a walk over field
// indices 0 to kFields - 1. The two stay aligned only while the counts agree and the catalogue
// lists the measures in field order; this checks the count alone.
static_assert(kMeasureCount == kFields, "the catalogue names every measure of the fit");

/// The largest |t| a t map holds: larger ones, an infinite t among them,
/// are written as +-kTCap.
constexpr float kTCap = 1000.0f;

/// Rows of the tables formatted per chunk on one thread.
constexpr int64_t kRowsPerChunk = 64;

/// Appends a tab and v with `digits` significant digits (appendTableNumber).
void appendNumber(std::string& out, double v, int digits)
{
    // The tab goes before the number, so this cannot write a row's first cell. Rows open with
    // voxelColumns, which has no leading tab.
    out += '\t';
    appendTableNumber(out, v, digits);
}

/// Appends a tab and v like appendNumber, "\tn/a" for NaN.
void appendCell(std::string& out, float v, int digits)
{
    if (std::isnan(v))
        out += "\tn/a";
    else
        appendNumber(out, double(v), digits);
}

/// What the voxel table's interval columns add to a measure's label.
const char* const kIntervalColumns[] = {"se", "cilower", "ciupper"};

/// The rows of `count` items formatted by row(item, text) on `threads`
/// threads, each chunk of items into its own text, joined in item order:
/// the text of a loop over the items in order.
std::string formatRows(int64_t count, int threads, const std::function<void(int64_t item, std::string& text)>& row)
{
    // Rounds up, so a partial last chunk gets a text of its own: 130 items give (130 + 63) / 64 =
    // 3 chunks of 64, 64 and 2 rows, and 0 items give none.
    const int64_t chunks = (count + kRowsPerChunk - 1) / kRowsPerChunk;
    // A negative count must not reach size_t, where it would turn into a huge size; std::max makes
    // it an empty list.
    std::vector<std::string> parts(size_t(std::max<int64_t>(chunks, 0)));
    // Chunks may finish in any order, because each one appends only to its own element of parts
    // and no lock is needed. Chunks start at multiples of kRowsPerChunk, so item 128 opens
    // parts[2]. row is called from several threads at once and must write nothing but the text it
    // is given.
    ThreadTeam(threads).forEachChunk(count, kRowsPerChunk, [&](int64_t first, int64_t last, int) {
        std::string& text = parts[size_t(first / kRowsPerChunk)];
        for (int64_t i = first; i < last; i++)
            row(i, text);
    });
    // Adding up the sizes first lets the joined text be allocated once instead of growing with
    // each append.
    size_t size = 0;
    for (const std::string& p : parts)
        size += p.size();
    std::string all;
    all.reserve(size);
    for (const std::string& p : parts)
        all += p;
    return all;
}

/// One value per grid voxel: `background` outside the analysed voxels,
/// values[u] at unit u's voxel.
std::vector<float> onGrid(const image::Grid& grid, const VoxelResults& r, const std::vector<float>& values,
                          float background)
{
    // values and study.voxels share one order, the unit index u, and values must not be longer
    // than the voxel list. Voxels that are not in the list keep the background.
    std::vector<float> out(size_t(grid.voxelCount()), background);
    for (size_t u = 0; u < values.size(); u++)
        out[size_t(r.run.study.voxels[u])] = values[u];
    return out;
}

// BackgroundValue only states what the image holds outside the analysed voxels; onGrid fills it
// from MapDescriptor::background. The two are given separately and must be changed together, as
// with the 1 of the p and q maps.
nlohmann::json sidecar(const std::string& name, const std::string& units, const std::string& description,
                       double background)
{
    return {{"Name", name}, {"Units", units}, {"Description", description}, {"BackgroundValue", background}};
}

}  // namespace

// Inverts v = i + nx * (j + ny * k), with i running fastest. On a grid with nx = 4 and ny = 5, v =
// 27 gives i = 27 % 4 = 3, j = 6 % 5 = 1 and k = 27 / 20 = 1. k is not checked against the grid's
// depth.
std::array<int64_t, 3> voxelIndices(const image::Grid& grid, int64_t v)
{
    return {v % grid.nx, (v / grid.nx) % grid.ny, v / (grid.nx * grid.ny)};
}

// Three cells without a tab at either end, so the text can open a row and whatever follows brings
// its own tab.
std::string voxelColumns(const image::Grid& grid, int64_t v)
{
    const std::array<int64_t, 3> ijk = voxelIndices(grid, v);
    return std::to_string(ijk[0]) + "\t" + std::to_string(ijk[1]) + "\t" + std::to_string(ijk[2]);
}

std::array<double, 3> voxelWorld(const image::Grid& grid, int64_t v)
{
    const std::array<int64_t, 3> index = voxelIndices(grid, v);
    const double ijk[3] = {double(index[0]), double(index[1]), double(index[2])};
    // The 4 x 4 matrix is stored row by row: world axis r takes its factors from a[4r] to a[4r +
    // 2] and its offset from a[4r + 3]. Voxel (0, 0, 0) therefore lands on a[3], a[7], a[11]. The
    // last row is not used.
    const std::array<double, 16> a = grid.affine();
    std::array<double, 3> world{};
    for (int r = 0; r < 3; r++)
        world[size_t(r)] = a[size_t(4 * r)] * ijk[0] + a[size_t(4 * r + 1)] * ijk[1] + a[size_t(4 * r + 2)] * ijk[2] +
                           a[size_t(4 * r + 3)];
    return world;
}

std::string contrastOfCondition(const std::string& condition)
{
    // A condition whose label comes out empty still needs something after "contrast-" in its file
    // names, hence the fallback.
    const std::string label = bidsLabel(condition);
    return label.empty() ? "condition" : label;
}

namespace {

/// One statistics map: what it is called, holds and says about itself.
/// Each holds one value per analysed voxel: NaN where the voxel has none,
/// and `background` outside.
struct MapDescriptor {
    // The builders below fill this struct by position, so a field added or moved here shifts the
    // arguments of every push_back; new fields belong at the end, with a default.
    std::string stat, desc;  ///< its name's stat- and desc- labels (desc may be empty)
    // One value per unit, in the order of study.voxels; onGrid spreads them over the grid only
    // when the image is built.
    std::vector<float> values;
    float background = 0.0f;
    std::string title;
    nlohmann::json sidecar;
    int intentCode = NIFTI_INTENT_NONE;
    std::string intentName;
    // The intent's first parameter. The t map puts its degrees of freedom here, which NIfTI
    // readers need to turn t into p; the other maps leave it at 0.
    float intentP1 = 0.0f;
};

// JSON has no literal for NaN, so the sidecars name the missing value as text.
const char* const kNaNInside = "NaN";

/// `values` with NaN where missing(u).
std::vector<float> withNoValue(const std::vector<float>& values, const std::function<bool(size_t)>& missing)
{
    // Works on a copy: the statistics keep their own markers for a missing value, and the voxel
    // table prints those numbers as they are.
    std::vector<float> out(values);
    for (size_t u = 0; u < out.size(); u++)
        if (missing(u))
            out[u] = kNoEstimate;
    return out;
}

/// A t could not be formed in voxel u (fewer than 2 trials, or a mean
/// response of 0).
std::vector<bool> withoutT(const analysis::VoxelStatistics& s)
{
    // The statistics mark a missing t with the pair t = 0 and p = 1. The one-sided p of a t of 0
    // is 0.5, so the t distribution itself does not produce this pair, and both conditions are
    // needed to recognise it.
    std::vector<bool> noT(s.responseT.size());
    for (size_t u = 0; u < noT.size(); u++)
        noT[u] = s.responseT[u] == 0.0f && s.responseP[u] == 1.0f;
    return noT;
}

/// The good single-trial fits and each measure's half-width of the
/// single-trial mean.
void singleTrialMaps(const VoxelResults& r, std::vector<MapDescriptor>& maps)
{
    const analysis::VoxelStatistics& s = r.statistics;
    // The setting holds the error rate rather than the coverage: 0.05 gives 100 x (1 - 0.05) = 95.
    // Six digits also hide the small residue left when a float is widened to double.
    const std::string confidence = tableNumber(100.0 * (1.0 - double(r.run.settings.confidenceLevel)), 6);
    nlohmann::json good = sidecar("Good single-trial fits", "count",
                                  "Number of the voxel's pooled single trials (every run, at most 100 trials "
                                  "each) whose trapezoid fit is good (amplitude above 0).",
                                  0);
    good["Note"] = "0 in an analysed voxel: no trial fitted well. Voxels outside the analysis hold 0 too.";
    maps.push_back({"count", "goodfits", s.goodFits, 0.0f, "Good single-trial fits", good, NIFTI_INTENT_NONE, ""});
    for (const Measure& m : kMeasures) {
        // m.field, not the position in kMeasures, selects the array of half-widths.
        const int f = m.field;
        nlohmann::json side =
            sidecar(std::string("Half-width of the single-trial mean ") + m.name, m.units,
                    "Half-width of the " + confidence +
                        " % confidence interval of the mean of the good "
                        "single-trial estimates: t* x sqrt(S), S the squared standard error of the good "
                        "trials' mean, t* the Student t quantile with the number of good fits as degrees of "
                        "freedom (the rule of the plug-in's single-trial region report).",
                    0);
        side["MissingValue"] = kNaNInside;
        side["Note"] = std::string("NaN: fewer than 2 good fits or fewer than 2 usable values (no interval). ") +
                       (m.mean == MeasureMean::NonNegative
                            ? "A good fit whose time-to-peak is negative (its peak before the end of its "
                              "baseline) is not a usable value, as in the plug-in's means. "
                            : "") +
                       "0: identical estimates in every good trial.";
        // Stored as the setting has it, so 0.05 stands here beside the 95 % of the description.
        side["ConfidenceLevel"] = r.run.settings.confidenceLevel;
        side["Test"] = "Student t";
        // A negative half-width means that there is no interval and becomes NaN. The test is
        // strictly below 0, because a half-width of 0 is a real result.
        maps.push_back({"halfwidth", std::string(m.label) + kSingleTrialDesc,
                        withNoValue(s.halfWidth[f], [&](size_t u) { return s.halfWidth[f][u] < 0.0f; }), 0.0f,
                        std::string(m.name) + " half-width", side, NIFTI_INTENT_ESTIMATE, "halfwidth"});
    }
}

/// The response test: t, its p and the q over the analysed voxels.
void responseMaps(const VoxelResults& r, std::vector<MapDescriptor>& maps)
{
    const analysis::VoxelStatistics& s = r.statistics;
    // One mask serves the t, p and q maps, so all three are NaN in the same voxels.
    const std::vector<bool> noT = withoutT(s);
    const auto missingT = [&](size_t u) { return bool(noT[u]); };
    const std::string rule =
        "Each trial's response is the mean percent signal change of its window (from the onset over the "
        "run's common window length) against the trial's own pre-onset baseline; every trial of every run "
        "counts, whatever its fit. Degrees of freedom: trials - 1.";
    nlohmann::json t =
        sidecar("Response t", "t", "One-sample t statistic of the trial responses against 0. " + rule, 0);
    t["Test"] = "one-sample Student t against 0";
    t["DegreesOfFreedom"] = r.estimates.responseTrials - 1;
    t["MissingValue"] = kNaNInside;
    t["CappedAt"] = kTCap;
    t["Note"] = "NaN: fewer than 2 trials or a mean response of 0 (no t). A |t| above " + tableNumber(kTCap, 6) +
                ", among them an infinite t (identical responses in every trial), is written as +-" +
                tableNumber(kTCap, 6) + " so that colour scales stay usable; the p map holds its p.";
    std::vector<float> tImage = withNoValue(s.responseT, missingT);
    // Only the image is capped. The voxel table prints responseT itself, so a t of 2500 reads 1000
    // in the map and 2500 in the table.
    for (float& v : tImage)
        v = std::clamp(v, -kTCap, kTCap);  // NaN stays NaN
    // std::max keeps a run without trials from putting -1 degrees of freedom into the image
    // header.
    maps.push_back({"t", "response", std::move(tImage), 0.0f, "Response t", t, NIFTI_INTENT_TTEST, "t",
                    float(std::max(r.estimates.responseTrials - 1, 0))});
    nlohmann::json p =
        sidecar("Response p", "probability", "One-sided p value (response above 0) of the response t. " + rule, 1);
    p["Test"] = "one-sample Student t against 0, one-sided";
    p["MissingValue"] = kNaNInside;
    p["Note"] = "NaN where no t could be formed. 1 outside the analysed voxels (a value that passes no "
                "threshold).";
    // The background is 1 here and in the sidecar above. With 0, every voxel outside the analysis
    // would look highly significant.
    maps.push_back({"p", "response", withNoValue(s.responseP, missingT), 1.0f, "Response p", p, NIFTI_INTENT_PVAL,
                    "p"});
    nlohmann::json q = sidecar("Response q", "probability",
                               "Benjamini-Hochberg false discovery rate q of the response p values over every "
                               "analysed voxel (a voxel without a t counts with p = 1).",
                               1);
    q["Correction"] = "Benjamini-Hochberg FDR";
    // The number of p values that the correction runs over. It includes the voxels without a t,
    // although the map shows those as NaN.
    q["AnalysedVoxels"] = r.units();
    q["MissingValue"] = kNaNInside;
    q["Note"] = "NaN where no t could be formed. 1 outside the analysed voxels.";
    maps.push_back({"q", "response", withNoValue(s.responseQ, missingT), 1.0f, "Response q", q, NIFTI_INTENT_PVAL,
                    "q"});
}

/// The R² of the average response's fit.
void fitMap(const VoxelResults& r, std::vector<MapDescriptor>& maps)
{
    nlohmann::json fit =
        sidecar("Fit R2", "proportion",
                "Share of the variance of the average response (over the common window) that its trapezoid fit "
                "explains, 1 - residual / total sum of squares; the mean over the runs, a run with a bad fit "
                "counting 0.",
                0);
    fit["MissingValue"] = kNaNInside;
    fit["Note"] = "NaN: a bad fit of the average response in every run. 0: a response without variance, or a fit "
                  "worse than the response's mean.";
    // An R² of 0 is a valid result, so fitR2 alone cannot tell a poor fit from a missing one. The
    // summary of the fit measure decides: a negative value there means that no run had a good fit.
    const std::vector<float>& decides = r.estimates.summary[kFitMeasure];
    maps.push_back({"rsquared", "", withNoValue(r.statistics.fitR2, [&](size_t u) { return decides[u] < 0.0f; }),
                    0.0f, "Fit R2", fit, NIFTI_INTENT_ESTIMATE, "rsquared"});
}

/// The plug-in's maps where the response passes the threshold.
void thresholdedMaps(const VoxelResults& r, std::vector<MapDescriptor>& maps)
{
    // Reads r.threshold without testing it, so this may be called only when a threshold is set, as
    // statisticsImages does.
    const analysis::VoxelEstimates& e = r.estimates;
    const size_t units = size_t(r.units());
    // The summaries hold the average response's measures at 0 to kFields - 1 and the single-trial
    // ones at kFields to 2 * kFields - 1. m = kFields + 2 is thus measure 2 of the single trials,
    // and m % kFields finds its catalogue entry.
    for (int m = 0; m < (r.singleTrial() ? 2 : 1) * kFields; m++) {
        const Measure& measure = kMeasures[m % kFields];
        // Starts with every voxel missing and fills in only those that pass and have an estimate;
        // a negative summary means none.
        std::vector<float> values(units, kNoEstimate);
        for (size_t u = 0; u < units; u++)
            if (r.passing[u] && e.summary[m][u] >= 0.0f)
                values[u] = e.summary[m][u];
        const std::string label = std::string(measure.label) + (m >= kFields ? kSingleTrialDesc : "") + "thresholded";
        nlohmann::json side = sidecar(label, measure.units,
                                      "The plug-in's map, only where the response test passes " +
                                          r.threshold->text() + "; NaN in the other analysed voxels.",
                                      0);
        side["Threshold"] = r.threshold->text();
        side["MissingValue"] = kNaNInside;
        side["Note"] = "NaN: an analysed voxel that does not pass, or one without an estimate. 0: outside the "
                       "analysed voxels.";
        // Counts the voxels that pass the test, whether or not they have this measure, so it can
        // exceed the number of values in the map.
        side["PassingVoxels"] = std::count(r.passing.begin(), r.passing.end(), true);
        maps.push_back({"estimate", label, std::move(values), 0.0f, label, side, NIFTI_INTENT_ESTIMATE, "estimate"});
    }
}

}  // namespace

std::vector<StatisticsImage> statisticsImages(const image::Grid& grid, const VoxelResults& r)
{
    // The maps are listed first and written afterwards in parallel, each
    // file by one thread.
    std::vector<MapDescriptor> maps;
    // The order of these calls is the order of the returned images, and so of the paths that
    // writeStatistics lists.
    if (r.singleTrial())
        singleTrialMaps(r, maps);
    responseMaps(r, maps);
    fitMap(r, maps);
    if (r.threshold)
        thresholdedMaps(r, maps);

    const std::string contrast = contrastOfCondition(r.run.condition);
    // Sized before the tasks start, so that each one fills its own slot and the order does not
    // depend on which thread finishes first.
    std::vector<StatisticsImage> images(maps.size());
    ThreadTeam(r.threads).runTasks(int64_t(maps.size()), [&](int64_t task) {
        MapDescriptor& m = maps[size_t(task)];
        // The entries common to all maps are added here, before the sidecar is moved into the
        // image; afterwards m.sidecar must not be used.
        m.sidecar["Contrast"] = contrast;
        m.sidecar["Condition"] = r.run.condition;
        m.sidecar["Statistic"] = m.stat;
        image::WriteOptions intent;
        intent.intentCode = m.intentCode;
        intent.intentP1 = m.intentP1;
        intent.intentName = m.intentName;
        // statmapBase("", ...) is the name after the prefix's "_".
        images[size_t(task)] = {statmapBase("", contrast, m.stat, m.desc).substr(1),
                                onGrid(grid, r, m.values, m.background), m.title, std::move(m.sidecar), intent};
    });
    return images;
}

namespace {

/// The voxel table, sorted for reading: one row per analysed voxel; with
/// `intervals` each measure's se and interval ends.
std::string voxelTableText(const image::Grid& grid, const VoxelResults& r, const analysis::ConditionIntervals* intervals)
{
    const analysis::VoxelStatistics& s = r.statistics;
    const analysis::VoxelEstimates& e = r.estimates;
    // The header is built block by block under the same conditions as the cells in the row
    // function below. A column added, moved or made optional in one place needs the same change in
    // the other.
    std::string table = "i\tj\tk\tx_mm\ty_mm\tz_mm";
    for (int m = 0; m < 2 * kFields; m++)
        if (m < kFields || r.singleTrial())
            table += std::string("\t") + kMeasures[m % kFields].label + (m >= kFields ? "_" : "") +
                     (m >= kFields ? kSingleTrialDesc : "");
    // good_fits of fitted_trials: the pooled single trials of every run.
    const int fittedTrials = r.fittedTrials();
    if (r.singleTrial()) {
        table += "\tgood_fits\tfitted_trials";
        for (const Measure& m : kMeasures)
            table += std::string("\t") + m.label + "_halfwidth";
    }
    if (intervals != nullptr)
        for (const Measure& m : kMeasures)
            for (const char* end : kIntervalColumns)
                table += std::string("\t") + m.label + "_" + end;
    table += "\tresponse_t\tresponse_p\tresponse_q\tfit_r2";
    if (r.threshold)
        table += "\tpasses";
    table += "\n";
    // The order holds unit indices: row is only the position in the file, while c selects the
    // voxel in every per-unit array. Sorting the rows therefore leaves the statistics untouched.
    const std::vector<int> order = r.tableOrder();
    table += formatRows(int64_t(order.size()), r.threads, [&](int64_t row, std::string& text) {
        const size_t c = size_t(order[size_t(row)]);
        const int64_t v = r.run.study.voxels[c];
        const std::array<double, 3> mm = voxelWorld(grid, v);
        text += voxelColumns(grid, v);
        for (double x : mm)
            appendNumber(text, x, kVoxelTableDigits);
        // Summaries are printed as stored, so a voxel without an estimate shows its negative
        // marker here and not n/a as in the interval columns.
        for (int m = 0; m < 2 * kFields; m++)
            if (m < kFields || r.singleTrial())
                appendNumber(text, e.summary[m][c], kVoxelTableDigits);
        if (r.singleTrial()) {
            text += "\t" + std::to_string(e.goodTrials[c]) + "\t" + std::to_string(fittedTrials);
            for (int f = 0; f < kFields; f++)
                appendNumber(text, s.halfWidth[f][c], kVoxelTableDigits);
        }
        if (intervals != nullptr)
            for (int f = 0; f < kFields; f++) {
                const analysis::UnitInterval& i = intervals->field[f];
                // The order se, lower, upper has to match kIntervalColumns, which names these
                // cells in the header.
                for (float x : {i.se[c], i.lower[c], i.upper[c]})
                    appendCell(text, x, kVoxelTableDigits);
            }
        // These are the uncapped, unmasked statistics: a voxel without a t reads t = 0 and p = 1
        // here, where the maps hold NaN.
        appendNumber(text, s.responseT[c], kVoxelTableDigits);
        appendNumber(text, s.responseP[c], kVoxelTableDigits);
        appendNumber(text, s.responseQ[c], kVoxelTableDigits);
        appendNumber(text, s.fitR2[c], kVoxelTableDigits);
        if (r.threshold)
            text += r.passing[c] ? "\tyes" : "\tno";
        text += "\n";
    });
    return table;
}

/// Every trial of every analysed voxel: its response and, for the pooled
/// single trials, its estimates (n/a otherwise).
std::string trialsTableText(const image::Grid& grid, const VoxelResults& r)
{
    const analysis::VoxelEstimates& e = r.estimates;
    std::string trials = "i\tj\tk\trun\ttrial\tresponse";
    for (const Measure& m : kMeasures)
        trials += std::string("\t") + m.label;
    trials += "\n";
    // Rows follow the unit order here, not the sorted order of the voxel table; the two files are
    // matched by i, j and k.
    trials += formatRows(r.units(), r.threads, [&](int64_t unit, std::string& text) {
        const size_t c = size_t(unit);
        const std::string ijk = voxelColumns(grid, r.run.study.voxels[c]);
        for (int P = 0; P < e.passes; P++)
            for (int i = 0; i < e.trialCounts[size_t(P)]; i++) {
                // Run and trial are numbered from 1 in the file, whereas the voxel indices count
                // from 0.
                text += ijk + "\t" + std::to_string(P + 1) + "\t" + std::to_string(i + 1);
                // Responses are stored trial after trial, each trial holding all units: with 1000
                // units, unit 5 of trial index 2 is at 2 x 1000 + 5 = 2005. Nine significant
                // digits are enough to recover any float32 exactly.
                appendNumber(text, e.responses[size_t(P)][size_t(i) * size_t(e.units) + c], 9);
                // Estimates exist only for the first recordedTrials trials of a run. Reading
                // further would go past what was stored, so later trials get n/a in every measure,
                // which keeps the number of columns constant.
                const bool recorded = r.singleTrial() && i < e.recordedTrials[size_t(P)];
                for (int f = 0; f < kFields; f++) {
                    if (recorded)
                        appendNumber(text, e.trials[size_t(P)][(size_t(i) * kFields + size_t(f)) * size_t(e.units) + c],
                                     9);
                    else
                        text += "\tn/a";
                }
                text += "\n";
            }
    });
    return trials;
}

/// Each analysed voxel's average response and fit, per run and sample.
std::string fitsTableText(const image::Grid& grid, const VoxelResults& r)
{
    const analysis::VoxelEstimates& e = r.estimates;
    std::string fits = "i\tj\tk\trun\tfit_good\tsample\taverage\tfit\n";
    fits += formatRows(r.units(), r.threads, [&](int64_t unit, std::string& text) {
        const size_t c = size_t(unit);
        const std::string ijk = voxelColumns(grid, r.run.study.voxels[c]);
        for (int P = 0; P < e.passes; P++) {
            // The window length belongs to the run, so a voxel has as many rows as its runs'
            // windows have samples together, and n also sets the stride of the arrays read below.
            const int n = e.windowLengths[size_t(P)];
            // The flag describes the whole fit of this run, so it is the same on all of the run's
            // sample rows.
            const bool good = e.averageAt(P, kFitMeasure, int(c)) > 0.0f;
            for (int k = 0; k < n; k++) {
                text += ijk + "\t" + std::to_string(P + 1) + (good ? "\t1\t" : "\t0\t") + std::to_string(k);
                // Unlike the trial arrays, the windows are stored voxel after voxel: with n = 20,
                // sample 4 of unit 3 is at 3 x 20 + 4 = 64.
                appendNumber(text, e.averageWindows[size_t(P)][c * size_t(n) + size_t(k)], 9);
                appendNumber(text, e.averageFits[size_t(P)][c * size_t(n) + size_t(k)], 9);
                text += "\n";
            }
        }
    });
    return fits;
}

}  // namespace

// Images that the caller has already built are passed in computed and written as they are; with
// null they are built here. intervals affects only the voxel table, and null leaves its columns
// out.
StatisticsFiles writeStatistics(const std::string& prefix, const image::Grid& grid, const VoxelResults& r, bool details,
                                const std::vector<StatisticsImage>* computed,
                                const analysis::ConditionIntervals* intervals)
{
    StatisticsFiles files;
    // Declared outside the condition because images may refer to it until the last map is written.
    std::vector<StatisticsImage> own;
    if (computed == nullptr)
        own = statisticsImages(grid, r);
    const std::vector<StatisticsImage>& images = computed ? *computed : own;
    // Each task stores its path under its own index, so the list keeps the order of the images.
    files.maps.resize(images.size());
    ThreadTeam(r.threads).runTasks(int64_t(images.size()), [&](int64_t task) {
        const StatisticsImage& image = images[size_t(task)];
        files.maps[size_t(task)] = writeMapWithSidecar(prefix + "_" + image.name, grid, image.values, image.title,
                                                       image.sidecar, image.intent);
    });
    files.table = prefix + "_voxels.tsv";
    host::writeFileChecked(files.table, voxelTableText(grid, r, intervals));
    // The detail tables index the trials by run, so they need one entry for every run. Otherwise
    // the function ends here with the maps and the voxel table written, and files.trials and
    // files.fits stay empty.
    if (!details || r.estimates.trials.size() != size_t(r.estimates.passes))
        return files;
    // Both texts are formatted before either file is written, so an exception while formatting
    // leaves neither of the two behind.
    const std::string trials = trialsTableText(grid, r);
    const std::string fits = fitsTableText(grid, r);
    files.trials = prefix + "_voxeltrials.tsv";
    host::writeFileChecked(files.trials, trials);
    files.fits = prefix + "_voxelfits.tsv";
    host::writeFileChecked(files.fits, fits);
    return files;
}

}  // namespace velmora::cli
