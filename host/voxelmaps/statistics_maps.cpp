// Writing the host's voxel statistics.
#include "host/voxelmaps/statistics_maps.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <stdexcept>

#include "host/common/temporary_file.h"
#include "host/outputs/map_writer.h"

namespace velmora::cli {

namespace {

using analysis::kFields;
using analysis::VoxelResults;

const char* const kMeasureLabels[kFields] = {"onset", "duration", "timetopeak", "amplitude"};
const char* const kMeasureNames[kFields] = {"onset", "duration", "time-to-peak", "amplitude"};

std::string format(double v, int digits)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%.*g", digits, v);
    return text;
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

/// Writes a text file under a temporary name and moves it into place.
void writeText(const std::string& path, const std::string& text)
{
    const std::string temporary = host::temporaryName(path);
    std::ofstream out(temporary);
    out << text;
    out.close();
    if (!out || !host::commitTemporary(temporary, path)) {
        std::remove(temporary.c_str());
        throw std::runtime_error(path + ": cannot write the file");
    }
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
    auto write = [&](const std::string& desc, const std::vector<float>& values, float background,
                     const std::string& title, nlohmann::json side) {
        files.maps.push_back(writeMapWithSidecar(prefix + "_desc-" + desc + "_map", grid,
                                                 onGrid(grid, r, values, background), title, side));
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
            std::vector<float> values(size_t(r.units()), 0.0f);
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
    for (int u : r.tableOrder()) {
        const size_t c = size_t(u);
        const int64_t v = r.run.study.voxels[c];
        const std::array<double, 3> mm = voxelWorld(grid, v);
        table += voxelColumns(grid, v);
        for (double x : mm)
            table += "\t" + format(x, 6);
        for (int m = 0; m < 2 * kFields; m++)
            if (m < kFields || r.singleTrial())
                table += "\t" + format(e.summary[m][c], 6);
        if (r.singleTrial()) {
            table += "\t" + std::to_string(e.goodTrials[c]) + "\t" + std::to_string(fittedTrials);
            for (int f = 0; f < kFields; f++)
                table += "\t" + format(s.halfWidth[f][c], 6);
        }
        table += "\t" + format(s.responseT[c], 6) + "\t" + format(s.responseP[c], 6) + "\t" +
                 format(s.responseQ[c], 6) + "\t" + format(s.fitR2[c], 6);
        if (r.threshold)
            table += r.passing[c] ? "\tyes" : "\tno";
        table += "\n";
    }
    files.table = prefix + "_voxels.tsv";
    writeText(files.table, table);

    if (!details || e.trials.size() != size_t(e.passes))
        return files;
    std::string trials = "i\tj\tk\trun\ttrial\tresponse\tonset\tduration\ttimetopeak\tamplitude\n";
    std::string fits = "i\tj\tk\trun\tfit_good\tsample\taverage\tfit\n";
    for (size_t c = 0; c < size_t(r.units()); c++) {
        const std::string ijk = voxelColumns(grid, r.run.study.voxels[c]);
        for (int P = 0; P < e.passes; P++) {
            for (int i = 0; i < e.trialCounts[size_t(P)]; i++) {
                trials += ijk + "\t" + std::to_string(P + 1) + "\t" + std::to_string(i + 1) + "\t" +
                          format(e.responses[size_t(P)][size_t(i) * size_t(e.units) + c], 9);
                // Single-trial estimates of the pooled trials; n/a otherwise.
                const bool recorded = r.singleTrial() && i < e.recordedTrials[size_t(P)];
                for (int f = 0; f < kFields; f++)
                    trials +=
                        "\t" +
                        (recorded
                             ? format(e.trials[size_t(P)][(size_t(i) * kFields + size_t(f)) * size_t(e.units) + c], 9)
                             : std::string("n/a"));
                trials += "\n";
            }
            const int n = e.windowLengths[size_t(P)];
            const bool good = e.averageAt(P, 3, int(c)) > 0.0f;
            for (int k = 0; k < n; k++)
                fits += ijk + "\t" + std::to_string(P + 1) + (good ? "\t1\t" : "\t0\t") + std::to_string(k) + "\t" +
                        format(e.averageWindows[size_t(P)][c * size_t(n) + size_t(k)], 9) + "\t" +
                        format(e.averageFits[size_t(P)][c * size_t(n) + size_t(k)], 9) + "\n";
        }
    }
    files.trials = prefix + "_voxeltrials.tsv";
    writeText(files.trials, trials);
    files.fits = prefix + "_voxelfits.tsv";
    writeText(files.fits, fits);
    return files;
}

}  // namespace velmora::cli
