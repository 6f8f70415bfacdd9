// Writing the resampled trials' intervals and contrasts.
#include "host/voxelmaps/interval_outputs.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <tuple>

#include <nifti1.h>

#include "host/common/files.h"
#include "host/common/output_file.h"
#include "host/common/parallel_tasks.h"
#include "host/outputs/map_writer.h"
#include "host/outputs/output_names.h"
#include "host/voxelmaps/statistics_maps.h"

namespace velmora::cli {

namespace {

using analysis::kFields;
using analysis::ReplayedRun;
using analysis::ResamplingResults;
using analysis::UnitInterval;

/// The measures whose differences between regions are tabled: onset and
/// time-to-peak.
constexpr int kRegionPairFields[] = {0, 2};

/// "\t" + v with `digits` significant digits, "\tn/a" for NaN.
void cell(std::string& out, float v, int digits = 6)
{
    if (std::isnan(v)) {
        out += "\tn/a";
        return;
    }
    char text[40];
    std::snprintf(text, sizeof(text), "\t%.*g", digits, double(v));
    out += text;
}

std::string unitsOf(int field) { return mapUnits(measureLabel(field)); }

std::string percentText(double v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

/// The first columns of every table: the unit.
std::string unitHeader(const ReplayedRun& run) { return run.accessMode == 1 ? "region\tname" : "i\tj\tk\tx_mm\ty_mm\tz_mm"; }

std::string unitCells(const NiftiGrid& grid, const ReplayedRun& run, size_t u)
{
    if (run.accessMode == 1)
        return std::to_string(u + 1) + "\t" + (u < run.regionNames.size() ? run.regionNames[u] : "");
    const int64_t v = run.study.voxels[u];
    std::string text = voxelColumns(grid, v);
    for (double x : voxelWorld(grid, v)) {
        char mm[32];
        std::snprintf(mm, sizeof(mm), "\t%.6g", x);
        text += mm;
    }
    return text;
}

nlohmann::json unitDictionary(const ReplayedRun& run)
{
    if (run.accessMode == 1)
        return {{"region", {{"Description", "Region number: the VOI's position in the run (1-based), as in the "
                                            "plug-in's region table"}}},
                {"name", {{"Description", "Region name"}}}};
    nlohmann::json d;
    for (const char* axis : {"i", "j", "k"})
        d[axis] = {{"Description", std::string("Voxel index along the grid's ") + axis + " axis (0-based)"}};
    for (const char* axis : {"x_mm", "y_mm", "z_mm"})
        d[axis] = {{"Description", "World coordinate of the voxel centre (the BOLD grid's affine)"}, {"Units", "mm"}};
    return d;
}

std::string methodText(const ResamplingResults& r)
{
    return percentText(100.0 * (1.0 - double(r.alpha))) + " % percentile interval (mid-distribution ends) of " +
           std::to_string(r.resamples) + " bootstrap resamples of the trials within each run (seed " +
           std::to_string(r.seed) + "), the trial average refitted as the plug-in fits it";
}

/// Values of one measure's statistic per unit, placed on the grid:
/// `background` outside the analysed units.
std::vector<float> onGrid(const NiftiGrid& grid, const ReplayedRun& run, const std::vector<float>& values,
                          float background)
{
    std::vector<float> out(size_t(grid.voxelCount()), background);
    for (size_t u = 0; u < values.size(); u++)
        out[size_t(run.study.voxels[u])] = values[u];
    return out;
}

struct MapJob {
    std::string base;
    const std::vector<float>* values;
    std::string title;
    nlohmann::json sidecar;
    bool probability = false;  ///< p or q: 1 outside, intent p value; else 0 outside, intent estimate
};

void writeMaps(const NiftiGrid& grid, const ReplayedRun& run, const std::vector<MapJob>& jobs, int threads,
               IntervalFiles& files)
{
    files.maps.resize(jobs.size());
    host::runTasks(int64_t(jobs.size()), threads, [&](int64_t task) {
        const MapJob& job = jobs[size_t(task)];
        NiftiWriteOptions intent;
        intent.intentCode = job.probability ? NIFTI_INTENT_PVAL : NIFTI_INTENT_ESTIMATE;
        intent.intentName = job.sidecar["Statistic"].get<std::string>();
        nlohmann::json side = job.sidecar;
        side["BackgroundValue"] = job.probability ? 1 : 0;
        files.maps[size_t(task)] = writeMapWithSidecar(
            job.base, grid, onGrid(grid, run, *job.values, job.probability ? 1.0f : 0.0f), job.title, side, intent);
    });
}

nlohmann::json mapSidecar(const std::string& contrast, const std::string& stat, const std::string& name,
                          const std::string& units, const std::string& description, const ResamplingResults& r)
{
    return {{"Name", name},
            {"Units", units},
            {"Description", description},
            {"Contrast", contrast},
            {"Statistic", stat},
            {"MissingValue", "NaN"},
            {"Note", "NaN in an analysed unit without a value (a bad fit of the estimate, fewer than half of the "
                     "resamples usable, or a run with a single trial); BackgroundValue outside the analysed units."},
            {"Resamples", r.resamples},
            {"Seed", r.seed},
            {"ConfidenceLevel", 1.0 - double(r.alpha)},
            {"Method", methodText(r)}};
}

void writeTable(const std::string& path, const std::string& text, const nlohmann::json& dictionary,
                IntervalFiles& files)
{
    host::writeFileChecked(path, text);
    writeJsonFile(path.substr(0, path.size() - 4) + ".json", dictionary);
    files.tables.push_back(path);
}

}  // namespace

IntervalFiles writeConditionIntervals(const std::string& prefix, const NiftiGrid& grid, const ReplayedRun& run,
                                      const ResamplingResults& r, int condition, int threads)
{
    IntervalFiles files;
    const analysis::ConditionIntervals& c = r.conditions[size_t(condition)];
    const std::string label = contrastOfCondition(c.name);
    const char* const stats[] = {"se", "cilower", "ciupper"};
    if (run.accessMode != 1) {
        std::vector<MapJob> jobs;
        for (int f = 0; f < kFields; f++) {
            const UnitInterval& i = c.field[f];
            const std::vector<float>* values[] = {&i.se, &i.lower, &i.upper};
            const std::string what[] = {"Standard error", "Lower end of the interval", "Upper end of the interval"};
            for (int s = 0; s < 3; s++) {
                nlohmann::json side =
                    mapSidecar(label, stats[s],
                               what[s] + " of the average-trial " + measureLabel(f) + ", trial_type '" + c.name + "'",
                               unitsOf(f),
                               what[s] + " of the average-trial estimate (the plug-in's map): " + methodText(r) +
                                   ". Standard error: the resamples' standard deviation.",
                               r);
                side["Condition"] = c.name;
                jobs.push_back({statmapBase(prefix, label, stats[s], measureLabel(f)), values[s],
                                std::string(measureLabel(f)) + " " + stats[s], side});
            }
        }
        writeMaps(grid, run, jobs, threads, files);
    }

    int trials = 0;
    for (int t : c.trials)
        trials += t;
    std::string text = unitHeader(run) + "\ttrials";
    nlohmann::json dictionary = unitDictionary(run);
    dictionary["trials"] = {{"Description", "Trials of trial_type '" + c.name +
                                                "' analysed, every run (after the plug-in's trial rules)"}};
    for (int f = 0; f < kFields; f++) {
        const std::string m = measureLabel(f);
        text += "\t" + m + "\t" + m + "_se\t" + m + "_cilower\t" + m + "_ciupper\t" + m + "_resamples";
        dictionary[m] = {{"Description", "Average-trial " + m + " (the plug-in's map value); n/a: a bad fit"},
                         {"Units", unitsOf(f)}};
        dictionary[m + "_se"] = {{"Description", "Standard deviation of the resamples' " + m}, {"Units", unitsOf(f)}};
        dictionary[m + "_cilower"] = {{"Description", "Lower end of the " + methodText(r)}, {"Units", unitsOf(f)}};
        dictionary[m + "_ciupper"] = {{"Description", "Upper end of the interval"}, {"Units", unitsOf(f)}};
        dictionary[m + "_resamples"] = {
            {"Description", "Resamples with a usable " + m + " (of " + std::to_string(r.resamples) +
                                "); fewer than half: no interval (n/a)"}};
    }
    text += "\n";
    for (size_t u = 0; u < size_t(r.units); u++) {
        text += unitCells(grid, run, u) + "\t" + std::to_string(trials);
        for (int f = 0; f < kFields; f++) {
            const UnitInterval& i = c.field[f];
            cell(text, i.estimate[u]);
            cell(text, i.se[u]);
            cell(text, i.lower[u]);
            cell(text, i.upper[u]);
            text += "\t" + std::to_string(i.usable[u]);
        }
        text += "\n";
    }
    writeTable(prefix + "_contrast-" + label + "_intervals.tsv", text, dictionary, files);

    if (run.accessMode == 1 && !c.replicates[0].empty()) {
        std::string pairs = "region_a\tname_a\tregion_b\tname_b";
        nlohmann::json d = {
            {"region_a", {{"Description", "First region's number (VOI position, 1-based)"}}},
            {"name_a", {{"Description", "First region's name"}}},
            {"region_b", {{"Description", "Second region's number"}}},
            {"name_b", {{"Description", "Second region's name"}}}};
        for (int f : kRegionPairFields) {
            const std::string m = measureLabel(f);
            pairs += "\t" + m + "_effect\t" + m + "_se\t" + m + "_cilower\t" + m + "_ciupper";
            d[m + "_effect"] = {{"Description", "Average-trial " + m + " of region a minus that of region b"},
                                {"Units", unitsOf(f)}};
            d[m + "_se"] = {{"Description", "Standard deviation of the difference over the resamples, both regions "
                                            "resampled with the same trials"},
                            {"Units", unitsOf(f)}};
            d[m + "_cilower"] = {{"Description", "Lower end of the " + methodText(r) + ", the same resamples for "
                                                 "both regions"},
                                 {"Units", unitsOf(f)}};
            d[m + "_ciupper"] = {{"Description", "Upper end of the interval"}, {"Units", unitsOf(f)}};
        }
        pairs += "\n";
        for (int a = 0; a < r.units; a++)
            for (int b = a + 1; b < r.units; b++) {
                pairs += unitCells(grid, run, size_t(a)) + "\t" + unitCells(grid, run, size_t(b));
                for (int f : kRegionPairFields) {
                    const analysis::UnitDifference diff = analysis::unitDifference(r, condition, f, a, b);
                    cell(pairs, diff.effect);
                    cell(pairs, diff.se);
                    cell(pairs, diff.lower);
                    cell(pairs, diff.upper);
                }
                pairs += "\n";
            }
        writeTable(prefix + "_contrast-" + label + "_regionpairs.tsv", pairs, d, files);
    }
    return files;
}

IntervalFiles writeContrast(const std::string& prefix, const NiftiGrid& grid, const ReplayedRun& run,
                            const ResamplingResults& r, int contrast, int threads)
{
    IntervalFiles files;
    const analysis::ContrastResult& k = r.contrasts[size_t(contrast)];
    const analysis::ConditionIntervals& a = r.conditions[size_t(k.a)];
    const analysis::ConditionIntervals& b = r.conditions[size_t(k.b)];
    const std::string label = contrastLabel(a.name, b.name);
    const std::string what = "trial_type '" + a.name + "' minus trial_type '" + b.name + "'";
    if (run.accessMode != 1) {
        std::vector<MapJob> jobs;
        for (int f = 0; f < kFields; f++) {
            const UnitInterval& i = k.field[f];
            const std::string m = measureLabel(f);
            const std::string units = unitsOf(f);
            const std::string permutation =
                "Two-sided permutation test of the difference, the trials' condition labels exchanged within each "
                "run (" +
                std::to_string(r.resamples) + " permutations, seed " + std::to_string(r.seed) +
                "); ties count half (mid-p)";
            const std::tuple<const char*, const std::vector<float>*, std::string, std::string> stats[] = {
                {"effect", &i.estimate, units, "Difference of the average-trial " + m + ", " + what},
                {"se", &i.se, units, "Standard deviation of the difference over the resamples"},
                {"cilower", &i.lower, units, "Lower end of the " + methodText(r) + ", the difference of A's and "
                                                                                   "B's resamples"},
                {"ciupper", &i.upper, units, "Upper end of the interval of the difference"},
                {"p", &k.p[f], "probability", permutation},
                {"q", &k.q[f], "probability", "Benjamini-Hochberg FDR q of the permutation p over the units with one"}};
            for (const auto& [stat, values, statUnits, description] : stats) {
                nlohmann::json side = mapSidecar(label, stat, m + " " + stat + ", " + what, statUnits, description, r);
                side["Conditions"] = {a.name, b.name};
                const bool probability = std::string(stat) == "p" || std::string(stat) == "q";
                jobs.push_back({statmapBase(prefix, label, stat, m), values, m + " " + stat, side, probability});
            }
        }
        writeMaps(grid, run, jobs, threads, files);
    }

    int trialsA = 0, trialsB = 0;
    for (int t : a.trials)
        trialsA += t;
    for (int t : b.trials)
        trialsB += t;
    std::string text = unitHeader(run) + "\ttrials_a\ttrials_b";
    nlohmann::json d = unitDictionary(run);
    d["trials_a"] = {{"Description", "Trials of condition a, trial_type '" + a.name + "', every run"}};
    d["trials_b"] = {{"Description", "Trials of condition b, trial_type '" + b.name + "', every run"}};
    for (int f = 0; f < kFields; f++) {
        const std::string m = measureLabel(f);
        const std::string units = unitsOf(f);
        for (const char* s : {"_a", "_b", "_effect", "_se", "_cilower", "_ciupper", "_p", "_q", "_permutations"})
            text += "\t" + m + s;
        d[m + "_a"] = {{"Description", "Average-trial " + m + " of condition a ('" + a.name + "')"}, {"Units", units}};
        d[m + "_b"] = {{"Description", "Average-trial " + m + " of condition b ('" + b.name + "')"}, {"Units", units}};
        d[m + "_effect"] = {{"Description", m + " of a minus b; n/a when either fit is bad"}, {"Units", units}};
        d[m + "_se"] = {{"Description", "Standard deviation of the difference over the resamples"}, {"Units", units}};
        d[m + "_cilower"] = {{"Description", "Lower end of the " + methodText(r) + ", of the difference"},
                             {"Units", units}};
        d[m + "_ciupper"] = {{"Description", "Upper end of the interval of the difference"}, {"Units", units}};
        d[m + "_p"] = {{"Description", "Two-sided permutation p of the difference (condition labels exchanged "
                                       "within each run, ties counted half)"}};
        d[m + "_q"] = {{"Description", "Benjamini-Hochberg FDR q of the p values over the units with one"}};
        d[m + "_permutations"] = {{"Description", "Permutations with both estimates usable (of " +
                                                      std::to_string(r.resamples) + ")"}};
    }
    text += "\n";
    for (size_t u = 0; u < size_t(r.units); u++) {
        text += unitCells(grid, run, u) + "\t" + std::to_string(trialsA) + "\t" + std::to_string(trialsB);
        for (int f = 0; f < kFields; f++) {
            const UnitInterval& i = k.field[f];
            cell(text, a.field[f].estimate[u]);
            cell(text, b.field[f].estimate[u]);
            cell(text, i.estimate[u]);
            cell(text, i.se[u]);
            cell(text, i.lower[u]);
            cell(text, i.upper[u]);
            cell(text, k.p[f][u], 4);
            cell(text, k.q[f][u], 4);
            text += "\t" + std::to_string(k.permutations[f][u]);
        }
        text += "\n";
    }
    writeTable(prefix + "_contrast-" + label + "_intervals.tsv", text, d, files);
    return files;
}

}  // namespace velmora::cli
