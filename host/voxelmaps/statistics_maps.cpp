// Writing the host's voxel statistics.
#include "host/voxelmaps/statistics_maps.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>

#include "host/common/output_file.h"
#include "host/common/parallel_tasks.h"
#include "host/outputs/map_writer.h"

namespace velmora::cli {

namespace {

using analysis::kFields;
using analysis::VoxelResults;

const char* const kMeasureLabels[kFields] = {"onset", "duration", "timetopeak", "amplitude"};
const char* const kMeasureNames[kFields] = {"onset", "duration", "time-to-peak", "amplitude"};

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
    host::forEachChunk(count, threads, kRowsPerChunk, [&](int64_t first, int64_t last, int) {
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

std::string voxelColumns(const NiftiGrid& grid, int64_t v)
{
    const int64_t i = v % grid.nx, j = (v / grid.nx) % grid.ny, k = v / (grid.nx * grid.ny);
    return std::to_string(i) + "\t" + std::to_string(j) + "\t" + std::to_string(k);
}

}  // namespace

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

StatisticsFiles writeStatistics(const std::string& prefix, const NiftiGrid& grid, const VoxelResults& r, bool details)
{
    StatisticsFiles files;
    const analysis::VoxelStatistics& s = r.statistics;
    const analysis::VoxelEstimates& e = r.estimates;
    const std::string confidence = format(100.0 * (1.0 - double(r.run.settings.confidenceLevel)), 6);
    // The maps are listed first and written afterwards in parallel, each
    // file by one thread.
    struct MapJob {
        std::string desc;
        const std::vector<float>* values;
        float background;
        std::string title;
        nlohmann::json sidecar;
    };
    std::vector<MapJob> jobs;
    // The values of the thresholded maps: at most 2 * kFields, so that no
    // growth moves the ones the jobs point to.
    std::vector<std::vector<float>> thresholded;
    thresholded.reserve(2 * kFields);
    auto write = [&](const std::string& desc, const std::vector<float>& values, float background,
                     const std::string& title, nlohmann::json side) {
        jobs.push_back({desc, &values, background, title, std::move(side)});
    };

    if (r.singleTrial()) {
        nlohmann::json good = sidecar("Good single-trial fits", "count",
                                      "Number of the voxel's pooled single trials (every run, at most 100 trials "
                                      "each) whose trapezoid fit is good (amplitude above 0).",
                                      0);
        good["Note"] = "0 in an analysed voxel: no trial fitted well. Voxels outside the analysis hold 0 too.";
        write("goodfits", s.goodFits, 0.0f, "Good single-trial fits", good);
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
            side["MissingValue"] = -1;
            side["Note"] = "-1: fewer than 2 good fits (no interval). 0: identical estimates in every good trial.";
            side["ConfidenceLevel"] = r.run.settings.confidenceLevel;
            side["Test"] = "Student t";
            write(std::string(kMeasureLabels[f]) + "halfwidth", s.halfWidth[f], 0.0f,
                  std::string(kMeasureNames[f]) + " half-width", side);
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
    t["Note"] = "0: fewer than 2 trials or every response 0. +-3.40282e+38 (the largest float): identical "
                "responses in every trial (an infinite t).";
    write("responset", s.responseT, 0.0f, "Response t", t);
    nlohmann::json p =
        sidecar("Response p", "probability", "One-sided p value (response above 0) of the response t. " + rule, 1);
    p["Test"] = "one-sample Student t against 0, one-sided";
    p["Note"] = "1 where no t could be formed and outside the analysed voxels.";
    write("responsep", s.responseP, 1.0f, "Response p", p);
    nlohmann::json q = sidecar("Response q", "probability",
                               "Benjamini-Hochberg false discovery rate q of the response p values over every "
                               "analysed voxel.",
                               1);
    q["Correction"] = "Benjamini-Hochberg FDR";
    q["AnalysedVoxels"] = r.units();
    q["Note"] = "1 outside the analysed voxels.";
    write("responseq", s.responseQ, 1.0f, "Response q", q);
    nlohmann::json fit =
        sidecar("Fit R2", "proportion",
                "Share of the variance of the average response (over the common window) that its trapezoid fit "
                "explains, 1 - residual / total sum of squares; the mean over the runs.",
                0);
    fit["Note"] = "0: a bad fit, a response without variance, or a fit worse than the response's mean.";
    write("fitr2", s.fitR2, 0.0f, "Fit R2", fit);

    if (r.threshold) {
        for (int m = 0; m < (r.singleTrial() ? 2 : 1) * kFields; m++) {
            std::vector<float>& values = thresholded.emplace_back(size_t(r.units()), 0.0f);
            for (size_t u = 0; u < values.size(); u++)
                if (r.passing[u])
                    values[u] = e.summary[m][u];
            const std::string label =
                std::string(kMeasureLabels[m % kFields]) + (m >= kFields ? "singletrial" : "") + "thresholded";
            nlohmann::json side = sidecar(
                label, m % kFields == 3 ? "percent signal change" : "s",
                "The plug-in's map, only where the response test passes " + r.threshold->text() + "; 0 elsewhere.", 0);
            side["Threshold"] = r.threshold->text();
            side["MissingValue"] = -1;
            side["PassingVoxels"] = std::count(r.passing.begin(), r.passing.end(), true);
            write(label, values, 0.0f, label, side);
        }
    }

    files.maps.resize(jobs.size());
    host::runTasks(int64_t(jobs.size()), r.threads, [&](int64_t task) {
        const MapJob& job = jobs[size_t(task)];
        files.maps[size_t(task)] =
            writeMapWithSidecar(prefix + "_desc-" + job.desc + "_map", grid,
                                onGrid(grid, r, *job.values, job.background), job.title, job.sidecar);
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
