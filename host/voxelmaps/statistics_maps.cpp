// Writing the host's voxel statistics.
#include "host/voxelmaps/statistics_maps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>

#include "common/parallel_tasks.h"
#include "host/common/output_file.h"
#include <nifti2_io.h>

#include "host/outputs/map_writer.h"
#include "host/outputs/output_names.h"

namespace velmora::cli {

namespace {

using analysis::kFields;
using analysis::VoxelResults;

const char* const kMeasureLabels[kFields] = {"onset", "duration", "timetopeak", "amplitude"};
const char* const kMeasureNames[kFields] = {"onset", "duration", "time-to-peak", "amplitude"};

/// The largest |t| a t map holds: larger ones, an infinite t among them,
/// are written as +-kTCap.
constexpr float kTCap = 1000.0f;

/// Rows of the tables formatted per chunk on one thread.
constexpr int64_t kRowsPerChunk = 64;

std::string format(double v, int digits)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%.*g", digits, v);
    return text;
}

/// Appends a tab and v with `digits` significant digits (%g).
void appendNumber(std::string& out, double v, int digits)
{
    char text[40];
    const int n = std::snprintf(text, sizeof(text), "\t%.*g", digits, v);
    out.append(text, size_t(n));
}

/// The rows of `count` items formatted by row(item, text) on `threads`
/// threads, each chunk of items into its own text, joined in item order:
/// the text of a loop over the items in order.
std::string formatRows(int64_t count, int threads, const std::function<void(int64_t item, std::string& text)>& row)
{
    const int64_t chunks = (count + kRowsPerChunk - 1) / kRowsPerChunk;
    std::vector<std::string> parts(size_t(std::max<int64_t>(chunks, 0)));
    forEachChunk(count, threads, kRowsPerChunk, [&](int64_t first, int64_t last, int) {
        std::string& text = parts[size_t(first / kRowsPerChunk)];
        for (int64_t i = first; i < last; i++)
            row(i, text);
    });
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
std::vector<float> onGrid(const NiftiGrid& grid, const VoxelResults& r, const std::vector<float>& values,
                          float background)
{
    std::vector<float> out(size_t(grid.voxelCount()), background);
    for (size_t u = 0; u < values.size(); u++)
        out[size_t(r.run.study.voxels[u])] = values[u];
    return out;
}

nlohmann::json sidecar(const std::string& name, const std::string& units, const std::string& description,
                       double background)
{
    return {{"Name", name}, {"Units", units}, {"Description", description}, {"BackgroundValue", background}};
}

}  // namespace

std::string voxelColumns(const NiftiGrid& grid, int64_t v)
{
    const int64_t i = v % grid.nx, j = (v / grid.nx) % grid.ny, k = v / (grid.nx * grid.ny);
    return std::to_string(i) + "\t" + std::to_string(j) + "\t" + std::to_string(k);
}

const char* measureLabel(int field) { return kMeasureLabels[field]; }

std::array<double, 3> voxelWorld(const NiftiGrid& grid, int64_t v)
{
    const double ijk[3] = {double(v % grid.nx), double((v / grid.nx) % grid.ny), double(v / (grid.nx * grid.ny))};
    const std::array<double, 16> a = grid.affine();
    std::array<double, 3> world{};
    for (int r = 0; r < 3; r++)
        world[size_t(r)] = a[size_t(4 * r)] * ijk[0] + a[size_t(4 * r + 1)] * ijk[1] + a[size_t(4 * r + 2)] * ijk[2] +
                           a[size_t(4 * r + 3)];
    return world;
}

std::string contrastOfCondition(const std::string& condition)
{
    const std::string label = bidsLabel(condition);
    return label.empty() ? "condition" : label;
}

std::vector<StatisticsImage> statisticsImages(const NiftiGrid& grid, const VoxelResults& r)
{
    const analysis::VoxelStatistics& s = r.statistics;
    const analysis::VoxelEstimates& e = r.estimates;
    const std::string confidence = format(100.0 * (1.0 - double(r.run.settings.confidenceLevel)), 6);
    const std::string contrast = contrastOfCondition(r.run.condition);
    const size_t units = size_t(r.units());
    // The maps are listed first and written afterwards in parallel, each
    // file by one thread. Each holds one value per analysed voxel: NaN where
    // the voxel has none, and `background` outside.
    struct MapJob {
        std::string name;
        std::vector<float> values;
        float background;
        std::string title;
        nlohmann::json sidecar;
        NiftiWriteOptions intent;
    };
    std::vector<MapJob> jobs;
    auto write = [&](const std::string& stat, const std::string& desc, std::vector<float> values, float background,
                     const std::string& title, nlohmann::json side, int intentCode, const std::string& intentName,
                     float intentP1 = 0) {
        side["Contrast"] = contrast;
        side["Condition"] = r.run.condition;
        side["Statistic"] = stat;
        NiftiWriteOptions intent;
        intent.intentCode = intentCode;
        intent.intentP1 = intentP1;
        intent.intentName = intentName;
        // statmapBase("", ...) is the name after the prefix's "_".
        jobs.push_back({statmapBase("", contrast, stat, desc).substr(1), std::move(values), background, title,
                        std::move(side), intent});
    };
    // A t could not be formed (fewer than 2 trials, or a mean response of 0).
    std::vector<bool> noT(units);
    for (size_t u = 0; u < units; u++)
        noT[u] = s.responseT[u] == 0.0f && s.responseP[u] == 1.0f;
    const auto withNoValue = [&](const std::vector<float>& values, const std::function<bool(size_t)>& missing) {
        std::vector<float> out(values);
        for (size_t u = 0; u < units; u++)
            if (missing(u))
                out[u] = kNoEstimate;
        return out;
    };
    const char* const kNaNInside = "NaN";

    if (r.singleTrial()) {
        nlohmann::json good = sidecar("Good single-trial fits", "count",
                                      "Number of the voxel's pooled single trials (every run, at most 100 trials "
                                      "each) whose trapezoid fit is good (amplitude above 0).",
                                      0);
        good["Note"] = "0 in an analysed voxel: no trial fitted well. Voxels outside the analysis hold 0 too.";
        write("count", "goodfits", s.goodFits, 0.0f, "Good single-trial fits", good, NIFTI_INTENT_NONE, "");
        for (int f = 0; f < kFields; f++) {
            nlohmann::json side =
                sidecar(std::string("Half-width of the single-trial mean ") + kMeasureNames[f],
                        f == 3 ? "percent signal change" : "s",
                        "Half-width of the " + confidence +
                            " % confidence interval of the mean of the good "
                            "single-trial estimates: t* x sqrt(S), S the squared standard error of the good "
                            "trials' mean, t* the Student t quantile with the number of good fits as degrees of "
                            "freedom (the rule of the plug-in's single-trial region report).",
                        0);
            side["MissingValue"] = kNaNInside;
            side["Note"] = std::string("NaN: fewer than 2 good fits or fewer than 2 usable values (no interval). ") +
                           (f == 2 ? "A good fit whose time-to-peak is negative (its peak before the end of its "
                                     "baseline) is not a usable value, as in the plug-in's means. "
                                   : "") +
                           "0: identical estimates in every good trial.";
            side["ConfidenceLevel"] = r.run.settings.confidenceLevel;
            side["Test"] = "Student t";
            write("halfwidth", std::string(kMeasureLabels[f]) + "singletrial",
                  withNoValue(s.halfWidth[f], [&](size_t u) { return s.halfWidth[f][u] < 0.0f; }), 0.0f,
                  std::string(kMeasureNames[f]) + " half-width", side, NIFTI_INTENT_ESTIMATE, "halfwidth");
        }
    }
    const std::string rule =
        "Each trial's response is the mean percent signal change of its window (from the onset over the "
        "run's common window length) against the trial's own pre-onset baseline; every trial of every run "
        "counts, whatever its fit. Degrees of freedom: trials - 1.";
    nlohmann::json t =
        sidecar("Response t", "t", "One-sample t statistic of the trial responses against 0. " + rule, 0);
    t["Test"] = "one-sample Student t against 0";
    t["DegreesOfFreedom"] = e.responseTrials - 1;
    t["MissingValue"] = kNaNInside;
    t["CappedAt"] = kTCap;
    t["Note"] = "NaN: fewer than 2 trials or a mean response of 0 (no t). A |t| above " + format(kTCap, 6) +
                ", among them an infinite t (identical responses in every trial), is written as +-" +
                format(kTCap, 6) + " so that colour scales stay usable; the p map holds its p.";
    std::vector<float> tImage = withNoValue(s.responseT, [&](size_t u) { return bool(noT[u]); });
    for (float& v : tImage)
        v = std::clamp(v, -kTCap, kTCap);  // NaN stays NaN
    write("t", "response", std::move(tImage), 0.0f, "Response t", t, NIFTI_INTENT_TTEST, "t",
          float(std::max(e.responseTrials - 1, 0)));
    nlohmann::json p =
        sidecar("Response p", "probability", "One-sided p value (response above 0) of the response t. " + rule, 1);
    p["Test"] = "one-sample Student t against 0, one-sided";
    p["MissingValue"] = kNaNInside;
    p["Note"] = "NaN where no t could be formed. 1 outside the analysed voxels (a value that passes no "
                "threshold).";
    write("p", "response", withNoValue(s.responseP, [&](size_t u) { return bool(noT[u]); }), 1.0f, "Response p", p,
          NIFTI_INTENT_PVAL, "p");
    nlohmann::json q = sidecar("Response q", "probability",
                               "Benjamini-Hochberg false discovery rate q of the response p values over every "
                               "analysed voxel (a voxel without a t counts with p = 1).",
                               1);
    q["Correction"] = "Benjamini-Hochberg FDR";
    q["AnalysedVoxels"] = r.units();
    q["MissingValue"] = kNaNInside;
    q["Note"] = "NaN where no t could be formed. 1 outside the analysed voxels.";
    write("q", "response", withNoValue(s.responseQ, [&](size_t u) { return bool(noT[u]); }), 1.0f, "Response q", q,
          NIFTI_INTENT_PVAL, "q");
    nlohmann::json fit =
        sidecar("Fit R2", "proportion",
                "Share of the variance of the average response (over the common window) that its trapezoid fit "
                "explains, 1 - residual / total sum of squares; the mean over the runs, a run with a bad fit "
                "counting 0.",
                0);
    fit["MissingValue"] = kNaNInside;
    fit["Note"] = "NaN: a bad fit of the average response in every run. 0: a response without variance, or a fit "
                  "worse than the response's mean.";
    write("rsquared", "", withNoValue(s.fitR2, [&](size_t u) { return e.summary[3][u] < 0.0f; }), 0.0f, "Fit R2",
          fit, NIFTI_INTENT_ESTIMATE, "rsquared");

    if (r.threshold) {
        for (int m = 0; m < (r.singleTrial() ? 2 : 1) * kFields; m++) {
            std::vector<float> values(units, kNoEstimate);
            for (size_t u = 0; u < units; u++)
                if (r.passing[u] && e.summary[m][u] >= 0.0f)
                    values[u] = e.summary[m][u];
            const std::string label =
                std::string(kMeasureLabels[m % kFields]) + (m >= kFields ? "singletrial" : "") + "thresholded";
            nlohmann::json side = sidecar(label, m % kFields == 3 ? "percent signal change" : "s",
                                          "The plug-in's map, only where the response test passes " +
                                              r.threshold->text() + "; NaN in the other analysed voxels.",
                                          0);
            side["Threshold"] = r.threshold->text();
            side["MissingValue"] = kNaNInside;
            side["Note"] = "NaN: an analysed voxel that does not pass, or one without an estimate. 0: outside the "
                           "analysed voxels.";
            side["PassingVoxels"] = std::count(r.passing.begin(), r.passing.end(), true);
            write("estimate", label, std::move(values), 0.0f, label, side, NIFTI_INTENT_ESTIMATE, "estimate");
        }
    }

    std::vector<StatisticsImage> images(jobs.size());
    runTasks(int64_t(jobs.size()), r.threads, [&](int64_t task) {
        MapJob& job = jobs[size_t(task)];
        images[size_t(task)] = {job.name, onGrid(grid, r, job.values, job.background), job.title,
                                std::move(job.sidecar), job.intent};
    });
    return images;
}

StatisticsFiles writeStatistics(const std::string& prefix, const NiftiGrid& grid, const VoxelResults& r, bool details,
                                const std::vector<StatisticsImage>* computed)
{
    StatisticsFiles files;
    const analysis::VoxelStatistics& s = r.statistics;
    const analysis::VoxelEstimates& e = r.estimates;
    std::vector<StatisticsImage> own;
    if (computed == nullptr)
        own = statisticsImages(grid, r);
    const std::vector<StatisticsImage>& images = computed ? *computed : own;
    files.maps.resize(images.size());
    runTasks(int64_t(images.size()), r.threads, [&](int64_t task) {
        const StatisticsImage& image = images[size_t(task)];
        files.maps[size_t(task)] = writeMapWithSidecar(prefix + "_" + image.name, grid, image.values, image.title,
                                                       image.sidecar, image.intent);
    });

    // The voxel table, sorted for reading.
    std::string table = "i\tj\tk\tx_mm\ty_mm\tz_mm";
    for (int m = 0; m < 2 * kFields; m++)
        if (m < kFields || r.singleTrial())
            table += std::string("\t") + kMeasureLabels[m % kFields] + (m >= kFields ? "_singletrial" : "");
    // good_fits of fitted_trials: the pooled single trials of every run.
    const int fittedTrials = std::accumulate(e.recordedTrials.begin(), e.recordedTrials.end(), 0);
    if (r.singleTrial()) {
        table += "\tgood_fits\tfitted_trials";
        for (int f = 0; f < kFields; f++)
            table += std::string("\t") + kMeasureLabels[f] + "_halfwidth";
    }
    table += "\tresponse_t\tresponse_p\tresponse_q\tfit_r2";
    if (r.threshold)
        table += "\tpasses";
    table += "\n";
    const std::vector<int> order = r.tableOrder();
    table += formatRows(int64_t(order.size()), r.threads, [&](int64_t row, std::string& text) {
        const size_t c = size_t(order[size_t(row)]);
        const int64_t v = r.run.study.voxels[c];
        const std::array<double, 3> mm = voxelWorld(grid, v);
        text += voxelColumns(grid, v);
        for (double x : mm)
            appendNumber(text, x, 6);
        for (int m = 0; m < 2 * kFields; m++)
            if (m < kFields || r.singleTrial())
                appendNumber(text, e.summary[m][c], 6);
        if (r.singleTrial()) {
            text += "\t" + std::to_string(e.goodTrials[c]) + "\t" + std::to_string(fittedTrials);
            for (int f = 0; f < kFields; f++)
                appendNumber(text, s.halfWidth[f][c], 6);
        }
        appendNumber(text, s.responseT[c], 6);
        appendNumber(text, s.responseP[c], 6);
        appendNumber(text, s.responseQ[c], 6);
        appendNumber(text, s.fitR2[c], 6);
        if (r.threshold)
            text += r.passing[c] ? "\tyes" : "\tno";
        text += "\n";
    });
    files.table = prefix + "_voxels.tsv";
    host::writeFileChecked(files.table, table);

    if (!details || e.trials.size() != size_t(e.passes))
        return files;
    std::string trials = "i\tj\tk\trun\ttrial\tresponse\tonset\tduration\ttimetopeak\tamplitude\n";
    trials += formatRows(r.units(), r.threads, [&](int64_t unit, std::string& text) {
        const size_t c = size_t(unit);
        const std::string ijk = voxelColumns(grid, r.run.study.voxels[c]);
        for (int P = 0; P < e.passes; P++)
            for (int i = 0; i < e.trialCounts[size_t(P)]; i++) {
                text += ijk + "\t" + std::to_string(P + 1) + "\t" + std::to_string(i + 1);
                appendNumber(text, e.responses[size_t(P)][size_t(i) * size_t(e.units) + c], 9);
                // Single-trial estimates of the pooled trials; n/a otherwise.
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
    std::string fits = "i\tj\tk\trun\tfit_good\tsample\taverage\tfit\n";
    fits += formatRows(r.units(), r.threads, [&](int64_t unit, std::string& text) {
        const size_t c = size_t(unit);
        const std::string ijk = voxelColumns(grid, r.run.study.voxels[c]);
        for (int P = 0; P < e.passes; P++) {
            const int n = e.windowLengths[size_t(P)];
            const bool good = e.averageAt(P, 3, int(c)) > 0.0f;
            for (int k = 0; k < n; k++) {
                text += ijk + "\t" + std::to_string(P + 1) + (good ? "\t1\t" : "\t0\t") + std::to_string(k);
                appendNumber(text, e.averageWindows[size_t(P)][c * size_t(n) + size_t(k)], 9);
                appendNumber(text, e.averageFits[size_t(P)][c * size_t(n) + size_t(k)], 9);
                text += "\n";
            }
        }
    });
    files.trials = prefix + "_voxeltrials.tsv";
    host::writeFileChecked(files.trials, trials);
    files.fits = prefix + "_voxelfits.tsv";
    host::writeFileChecked(files.fits, fits);
    return files;
}

}  // namespace velmora::cli
