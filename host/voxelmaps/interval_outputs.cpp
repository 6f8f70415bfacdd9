// Writing the resampled trials' intervals and contrasts.
#include "host/voxelmaps/interval_outputs.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <tuple>

#include <nifti1.h>

#include "common/measures.h"
#include "common/thread_team.h"
#include "host/common/files.h"
#include "host/common/output_file.h"
#include "host/outputs/map_writer.h"
#include "host/outputs/output_names.h"
#include "host/voxelmaps/statistics_maps.h"

namespace velmora::cli {

namespace {

using analysis::kFields;
using analysis::ReplayedRun;
using analysis::ResamplingResults;
using analysis::UnitInterval;

/// The measures whose differences between regions are tabled.
std::vector<int> regionPairFields()
{
    // The result holds field numbers, ready to index kMeasures and the per-field arrays; a measure
    // without betweenRegions gets no columns in the region pairs table.
    std::vector<int> fields;
    for (const Measure& m : kMeasures)
        if (m.betweenRegions)
            fields.push_back(m.field);
    return fields;
}

// Positions in kMeasures must equal field numbers: this lookup, and the label lookups in the loops
// over kFields, index it by field directly.
std::string unitsOf(int field) { return kMeasures[field].units; }

// Six significant digits hide the rounding of a single-precision alpha: 0.05f gives about
// 94.9999999, which prints as 95, while 97.5 keeps its decimal.
std::string percentText(double v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

// Map sidecars and table descriptions both take this wording, so they state the same level,
// resample count and seed. It is a phrase without a final full stop, because callers continue the
// sentence after it.
std::string methodText(const ResamplingResults& r)
{
    return percentText(100.0 * (1.0 - double(r.alpha))) + " % percentile interval (mid-distribution ends) of " +
           std::to_string(r.resamples) + " bootstrap resamples of the trials within each run (seed " +
           std::to_string(r.seed) + "), the trial average refitted as the plug-in fits it";
}

/// Values of one measure's statistic per unit, placed on the grid:
/// `background` outside the analysed units.
std::vector<float> onGrid(const image::Grid& grid, const ReplayedRun& run, const std::vector<float>& values,
                          float background)
{
    // Starting from a full background volume leaves just the analysed voxels to fill. With voxels
    // {5, 9} and values {0.2, NaN}, out[5] is 0.2, out[9] is NaN and the rest is background, so a
    // unit without a value stays distinct from one outside the analysis. The values must not
    // outnumber the run's voxels, and each voxel index must lie inside the grid.
    std::vector<float> out(size_t(grid.voxelCount()), background);
    for (size_t u = 0; u < values.size(); u++)
        out[size_t(run.study.voxels[u])] = values[u];
    return out;
}

// One map still to be built. The values are borrowed from the resampling results, which must
// therefore outlive the call of images(); the title and sidecar are the job's own copies.
struct MapJob {
    std::string name;  ///< after "<prefix>_"
    const std::vector<float>* values;
    std::string title;
    nlohmann::json sidecar;
    bool probability = false;  ///< p or q: 1 outside, intent p value; else 0 outside, intent estimate
};

/// The images of `jobs`, each built by one of `threads` threads.
std::vector<StatisticsImage> images(const image::Grid& grid, const ReplayedRun& run, const std::vector<MapJob>& jobs,
                                    int threads)
{
    // The images are in the order of the jobs whichever thread finishes first. Each holds a float
    // per grid voxel, and all of them are in memory together: a 64 x 64 x 36 grid takes 147456 * 4
    // = 589824 bytes per map.
    std::vector<StatisticsImage> out(jobs.size());
    // A task writes just the element of its own number, and the vector already has its full size,
    // so the threads need no lock.
    ThreadTeam(threads).runTasks(int64_t(jobs.size()), [&](int64_t task) {
        const MapJob& job = jobs[size_t(task)];
        StatisticsImage& image = out[size_t(task)];
        image.name = job.name;
        image.title = job.title;
        image.intent.intentCode = job.probability ? NIFTI_INTENT_PVAL : NIFTI_INTENT_ESTIMATE;
        // The job's sidecar is const here, and looking up an absent key in a const JSON object is
        // undefined; mapSidecar puts "Statistic" into each sidecar that reaches this line.
        image.intent.intentName = job.sidecar["Statistic"].get<std::string>();
        image.sidecar = job.sidecar;
        // The recorded background must agree with the fill value passed to onGrid below.
        // Probabilities use 1, so that a search for small values does not pick up the voxels
        // outside the analysis.
        image.sidecar["BackgroundValue"] = job.probability ? 1 : 0;
        image.values = onGrid(grid, run, *job.values, job.probability ? 1.0f : 0.0f);
    });
    return out;
}

/// The name of a statistics image after "<prefix>_".
std::string statmapName(const std::string& contrast, const std::string& stat, const std::string& measure)
{
    // The base name is made with an empty prefix and cut after its first underscore, as
    // writeResampledOutputs joins the real prefix and an underscore itself. Without an underscore,
    // find returns npos, npos + 1 wraps to 0 and the whole name is kept.
    const std::string base = statmapBase("", contrast, stat, measure);
    return base.substr(base.find('_') + 1);
}

// Builds the entries that condition and contrast maps share. The callers add the condition names
// afterwards, and images() adds BackgroundValue, which depends on whether the map holds
// probabilities.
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

using Kind = ResampledColumn::Kind;

// Appends a column without values and returns a reference for the caller to fill. The reference
// points into table.columns, so the next column added may invalidate it: fill it at once and do
// not keep it.
ResampledColumn& addColumn(ResampledTable& table, const std::string& name, Kind kind, nlohmann::json description,
                           int digits = 6)
{
    ResampledColumn c;
    c.name = name;
    c.kind = kind;
    c.digits = digits;
    c.description = std::move(description);
    table.columns.push_back(std::move(c));
    return table.columns.back();
}

// Copies the values, so the table stays valid after the results or the caller's local vectors are
// gone. There must be one value per table row, and NaN stands for a missing one.
ResampledColumn& singleColumn(ResampledTable& table, const std::string& name, const std::vector<float>& values,
                              nlohmann::json description, int digits = 6)
{
    ResampledColumn& c = addColumn(table, name, Kind::Single, std::move(description), digits);
    c.single = values;
    return c;
}

// Takes its vector by value and moves it into the table, so a temporary passed here is not copied
// again; an lvalue such as the region numbers is copied once.
void wholeColumn(ResampledTable& table, const std::string& name, std::vector<int64_t> values,
                 nlohmann::json description)
{
    addColumn(table, name, Kind::Whole, std::move(description)).whole = std::move(values);
}

/// The columns of the units `units` (indices into the run's units): region
/// and name, or the voxel's grid indices and world coordinates.
void unitColumns(ResampledTable& table, const image::Grid& grid, const ReplayedRun& run, const std::vector<int>& units,
                 const std::string& suffix = "", const std::string& which = "")
{
    // Access mode 1 is region mode, where a unit is a region and has no voxel position. In the
    // other modes a unit is a voxel, and suffix and which have no effect.
    if (run.accessMode == 1) {
        std::vector<int64_t> numbers;
        std::vector<std::string> names;
        for (int u : units) {
            numbers.push_back(u + 1);
            // A region beyond the end of the name list gets an empty name, which keeps the name
            // column as long as the number column.
            names.push_back(size_t(u) < run.regionNames.size() ? run.regionNames[size_t(u)] : "");
        }
        // Without a role the columns are plain "region" and "name". The pairs table calls this
        // function twice, with suffixes "_a" and "_b", because equal column names would share one
        // key in its dictionary.
        if (which.empty()) {
            wholeColumn(table, "region", numbers,
                        {{"Description", "Region number: the VOI's position in the run (1-based), as in the "
                                         "plug-in's region table"}});
            addColumn(table, "name", Kind::Text, {{"Description", "Region name"}}).text = names;
        } else {
            wholeColumn(table, "region" + suffix, numbers,
                        {{"Description", which == "First" ? "First region's number (VOI position, 1-based)"
                                                          : "Second region's number"}});
            addColumn(table, "name" + suffix, Kind::Text, {{"Description", which + " region's name"}}).text = names;
        }
        return;
    }
    std::vector<int64_t> index[3];
    std::vector<double> world[3];
    for (int u : units) {
        const int64_t v = run.study.voxels[size_t(u)];
        // Undoes the x-fastest voxel numbering. On a grid with nx 4 and ny 5, voxel 33 gives i =
        // 33 % 4 = 1, j = (33 / 4) % 5 = 3 and k = 33 / 20 = 1; back again, 1 + 3 * 4 + 1 * 20 =
        // 33.
        index[0].push_back(v % grid.nx);
        index[1].push_back((v / grid.nx) % grid.ny);
        index[2].push_back(v / (grid.nx * grid.ny));
        const std::array<double, 3> mm = voxelWorld(grid, v);
        for (int a = 0; a < 3; a++)
            world[a].push_back(mm[size_t(a)]);
    }
    const char* const axes[] = {"i", "j", "k"};
    for (int a = 0; a < 3; a++)
        wholeColumn(table, axes[a], index[a],
                    {{"Description", std::string("Voxel index along the grid's ") + axes[a] + " axis (0-based)"}});
    const char* const mm[] = {"x_mm", "y_mm", "z_mm"};
    for (int a = 0; a < 3; a++)
        addColumn(table, mm[a], Kind::Coordinate,
                  {{"Description", "World coordinate of the voxel centre (the BOLD grid's affine)"}, {"Units", "mm"}})
            .coordinate = world[a];
}

/// The table contrast-<label>_intervals of every unit of `r`, its unit
/// columns filled.
ResampledTable intervalsTable(const std::string& label, const image::Grid& grid, const ReplayedRun& run,
                              const ResamplingResults& r)
{
    // The row count is set here, before the callers add columns, because they size their constant
    // trial columns from table.rows.
    ResampledTable table;
    table.name = "contrast-" + label + "_intervals";
    table.rows = size_t(r.units);
    // The rows are the units in their own order, so row u of a column copied straight from the
    // per-unit results belongs to unit u.
    std::vector<int> units(table.rows);
    for (int u = 0; u < r.units; u++)
        units[size_t(u)] = u;
    unitColumns(table, grid, run, units);
    return table;
}

// Adds up the entries of trials. The sum belongs to the condition, not to a unit, so the tables
// repeat it in each row.
int trialsOf(const analysis::ConditionIntervals& c)
{
    int trials = 0;
    for (int t : c.trials)
        trials += t;
    return trials;
}

}  // namespace

// Writes the header line, then one line per row, with tabs between cells and a newline after the
// last line. Each column's vector for its kind must hold at least `rows` entries, as the lengths
// are not checked; with no rows the text is the header alone.
std::string ResampledTable::text() const
{
    std::string out;
    for (size_t c = 0; c < columns.size(); c++)
        out += (c ? "\t" : "") + columns[c].name;
    out += "\n";
    for (size_t row = 0; row < rows; row++) {
        for (size_t c = 0; c < columns.size(); c++) {
            const ResampledColumn& column = columns[c];
            if (c > 0)
                out += "\t";
            char text[40];
            switch (column.kind) {
            case Kind::Whole:
                out += std::to_string(column.whole[row]);
                break;
            case Kind::Text:
                out += column.text[row];
                break;
            case Kind::Coordinate:
                std::snprintf(text, sizeof(text), "%.6g", column.coordinate[row]);
                out += text;
                break;
            case Kind::Single:
                // NaN is written as n/a, the missing-value mark that the column descriptions refer
                // to, since printf would give a platform's own spelling of nan.
                if (std::isnan(column.single[row])) {
                    out += "n/a";
                } else {
                    // The precision counts significant digits, not decimals: with 4 digits
                    // 0.0123456 becomes 0.01235, and with the default 6 it stays 0.0123456 rounded
                    // to 0.0123456's first six digits, 0.0123456 -> 0.0123456.
                    std::snprintf(text, sizeof(text), "%.*g", column.digits, double(column.single[row]));
                    out += text;
                }
                break;
            }
        }
        out += "\n";
    }
    return out;
}

nlohmann::json ResampledTable::dictionary() const
{
    // Starting from an explicit object makes a table without columns give {} instead of null. Keys
    // are the column names, so these must be unique within a table; JSON sorts them by name, and
    // the column order is found in the table's header.
    nlohmann::json d = nlohmann::json::object();
    for (const ResampledColumn& c : columns)
        d[c.name] = c.description;
    return d;
}

// Maps are made for voxels and a table for either kind of unit; regions may get a second table of
// their pairwise differences. Nothing is written to disk here, so a caller can use the images and
// tables in memory.
ResampledOutputs conditionOutputs(const image::Grid& grid, const ReplayedRun& run, const ResamplingResults& r,
                                  int condition, int threads)
{
    ResampledOutputs out;
    const analysis::ConditionIntervals& c = r.conditions[size_t(condition)];
    const std::string label = contrastOfCondition(c.name);
    const char* const stats[] = {"se", "cilower", "ciupper"};
    if (run.accessMode != 1) {
        std::vector<MapJob> jobs;
        for (int f = 0; f < kFields; f++) {
            const UnitInterval& i = c.field[f];
            // The order must match stats and what, since s picks the value array, the file's
            // statistic and its wording together. The pointers lead into r, which outlives the
            // jobs.
            const std::vector<float>* values[] = {&i.se, &i.lower, &i.upper};
            const std::string what[] = {"Standard error", "Lower end of the interval", "Upper end of the interval"};
            for (int s = 0; s < 3; s++) {
                nlohmann::json side =
                    mapSidecar(label, stats[s],
                               what[s] + " of the average-trial " + kMeasures[f].label + ", trial_type '" + c.name + "'",
                               unitsOf(f),
                               what[s] + " of the average-trial estimate (the plug-in's map): " + methodText(r) +
                                   ". Standard error: the resamples' standard deviation.",
                               r);
                side["Condition"] = c.name;
                jobs.push_back({statmapName(label, stats[s], kMeasures[f].label), values[s],
                                std::string(kMeasures[f].label) + " " + stats[s], side});
            }
        }
        // Three statistics for each of the kFields measures are built in this one call, so the
        // memory in use grows with 3 * kFields whole volumes.
        out.images = images(grid, run, jobs, threads);
    }

    ResampledTable table = intervalsTable(label, grid, run, r);
    wholeColumn(table, "trials", std::vector<int64_t>(table.rows, trialsOf(c)),
                {{"Description",
                  "Trials of trial_type '" + c.name + "' analysed, every run (after the plug-in's trial rules)"}});
    for (int f = 0; f < kFields; f++) {
        const std::string m = kMeasures[f].label;
        const UnitInterval& i = c.field[f];
        singleColumn(table, m, i.estimate,
                     {{"Description", "Average-trial " + m + " (the plug-in's map value); n/a: a bad fit"},
                      {"Units", unitsOf(f)}});
        singleColumn(table, m + "_se", i.se,
                     {{"Description", "Standard deviation of the resamples' " + m}, {"Units", unitsOf(f)}});
        singleColumn(table, m + "_cilower", i.lower,
                     {{"Description", "Lower end of the " + methodText(r)}, {"Units", unitsOf(f)}});
        singleColumn(table, m + "_ciupper", i.upper,
                     {{"Description", "Upper end of the interval"}, {"Units", unitsOf(f)}});
        // The constructor widens the counts to the 64-bit integers of a whole-number column. Even
        // where the interval reads n/a, the count is written and shows how many resamples were
        // usable.
        wholeColumn(table, m + "_resamples", std::vector<int64_t>(i.usable.begin(), i.usable.end()),
                    {{"Description", "Resamples with a usable " + m + " (of " + std::to_string(r.resamples) +
                                         "); fewer than half: no interval (n/a)"}});
    }
    out.tables.push_back(std::move(table));

    // The pairs table needs region mode and a filled first entry of the condition's replicates;
    // otherwise the condition yields its intervals table alone.
    if (run.accessMode == 1 && !c.replicates[0].empty()) {
        ResampledTable pairs;
        pairs.name = "contrast-" + label + "_regionpairs";
        std::vector<int> first, second;
        // Each unordered pair appears once, with the lower region first, so n regions give n * (n
        // - 1) / 2 rows: three regions give (0,1), (0,2) and (1,2), printed as 1-2, 1-3 and 2-3. A
        // single region gives a table with a header and no rows.
        for (int a = 0; a < r.units; a++)
            for (int b = a + 1; b < r.units; b++) {
                first.push_back(a);
                second.push_back(b);
            }
        pairs.rows = first.size();
        unitColumns(pairs, grid, run, first, "_a", "First");
        unitColumns(pairs, grid, run, second, "_b", "Second");
        for (int f : regionPairFields()) {
            const std::string m = kMeasures[f].label;
            std::vector<float> effect, se, lower, upper;
            for (size_t k = 0; k < first.size(); k++) {
                // The arguments' order sets the sign: the effect is the first region minus the
                // second, as the column description says. One call yields all four values of the
                // row, so they come from the same pair and measure.
                const analysis::UnitDifference diff = analysis::unitDifference(r, condition, f, first[k], second[k]);
                effect.push_back(diff.effect);
                se.push_back(diff.se);
                lower.push_back(diff.lower);
                upper.push_back(diff.upper);
            }
            singleColumn(pairs, m + "_effect", effect,
                         {{"Description", "Average-trial " + m + " of region a minus that of region b"},
                          {"Units", unitsOf(f)}});
            singleColumn(pairs, m + "_se", se,
                         {{"Description", "Standard deviation of the difference over the resamples, both regions "
                                          "resampled with the same trials"},
                          {"Units", unitsOf(f)}});
            singleColumn(pairs, m + "_cilower", lower,
                         {{"Description", "Lower end of the " + methodText(r) + ", the same resamples for "
                                                                                "both regions"},
                          {"Units", unitsOf(f)}});
            singleColumn(pairs, m + "_ciupper", upper,
                         {{"Description", "Upper end of the interval"}, {"Units", unitsOf(f)}});
        }
        out.tables.push_back(std::move(pairs));
    }
    return out;
}

// Follows the pattern of conditionOutputs for a difference of two conditions: six maps per measure
// for voxels, and one table for either kind of unit. The table also carries both conditions' own
// estimates, so a reader can see what was subtracted.
ResampledOutputs contrastOutputs(const image::Grid& grid, const ReplayedRun& run, const ResamplingResults& r,
                                 int contrast, int threads)
{
    ResampledOutputs out;
    const analysis::ContrastResult& k = r.contrasts[size_t(contrast)];
    // The contrast stores positions in r.conditions, not names. Their order fixes the label, the
    // wording and the sign of the effect, so they must not be swapped in one place alone.
    const analysis::ConditionIntervals& a = r.conditions[size_t(k.a)];
    const analysis::ConditionIntervals& b = r.conditions[size_t(k.b)];
    const std::string label = contrastLabel(a.name, b.name);
    const std::string what = "trial_type '" + a.name + "' minus trial_type '" + b.name + "'";
    if (run.accessMode != 1) {
        std::vector<MapJob> jobs;
        for (int f = 0; f < kFields; f++) {
            const UnitInterval& i = k.field[f];
            const std::string m = kMeasures[f].label;
            const std::string units = unitsOf(f);
            const std::string permutation =
                "Two-sided permutation test of the difference, the trials' condition labels exchanged within each "
                "run (" +
                std::to_string(r.resamples) + " permutations, seed " + std::to_string(r.seed) +
                "); ties count half (mid-p)";
            // Each row ties a statistic's file label to its values, units and description. The
            // first four are in the measure's units; the last two are probabilities and take their
            // values from the contrast's own arrays instead of the interval.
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
                // A list of two strings becomes a JSON array, with the condition subtracted from
                // in first place.
                side["Conditions"] = {a.name, b.name};
                // The label is a C string, so it is turned into std::string to compare the text;
                // == on the bare pointers would compare addresses. The result selects background 1
                // and the p-value intent in images().
                const bool probability = std::string(stat) == "p" || std::string(stat) == "q";
                jobs.push_back({statmapName(label, stat, m), values, m + " " + stat, side, probability});
            }
        }
        out.images = images(grid, run, jobs, threads);
    }

    ResampledTable table = intervalsTable(label, grid, run, r);
    wholeColumn(table, "trials_a", std::vector<int64_t>(table.rows, trialsOf(a)),
                {{"Description", "Trials of condition a, trial_type '" + a.name + "', every run"}});
    wholeColumn(table, "trials_b", std::vector<int64_t>(table.rows, trialsOf(b)),
                {{"Description", "Trials of condition b, trial_type '" + b.name + "', every run"}});
    for (int f = 0; f < kFields; f++) {
        const std::string m = kMeasures[f].label;
        const std::string units = unitsOf(f);
        const UnitInterval& i = k.field[f];
        // The two single-condition columns come from the conditions' results and the effect from
        // the contrast's, all indexed by the same unit, so a row can be checked by hand: estimates
        // 5.5 and 5.2 belong with an effect near 0.3.
        singleColumn(table, m + "_a", a.field[f].estimate,
                     {{"Description", "Average-trial " + m + " of condition a ('" + a.name + "')"}, {"Units", units}});
        singleColumn(table, m + "_b", b.field[f].estimate,
                     {{"Description", "Average-trial " + m + " of condition b ('" + b.name + "')"}, {"Units", units}});
        singleColumn(table, m + "_effect", i.estimate,
                     {{"Description", m + " of a minus b; n/a when either fit is bad"}, {"Units", units}});
        singleColumn(table, m + "_se", i.se,
                     {{"Description", "Standard deviation of the difference over the resamples"}, {"Units", units}});
        singleColumn(table, m + "_cilower", i.lower,
                     {{"Description", "Lower end of the " + methodText(r) + ", of the difference"}, {"Units", units}});
        singleColumn(table, m + "_ciupper", i.upper,
                     {{"Description", "Upper end of the interval of the difference"}, {"Units", units}});
        // Four significant digits are written here and for the next column, against six for the
        // estimates.
        singleColumn(table, m + "_p", k.p[f],
                     {{"Description", "Two-sided permutation p of the difference (condition labels exchanged "
                                      "within each run, ties counted half)"}},
                     4);
        singleColumn(table, m + "_q", k.q[f],
                     {{"Description", "Benjamini-Hochberg FDR q of the p values over the units with one"}}, 4);
        // This count is separate from the resamples behind the interval: a permutation counts when
        // both conditions' estimates are usable in it.
        wholeColumn(table, m + "_permutations", std::vector<int64_t>(k.permutations[f].begin(), k.permutations[f].end()),
                    {{"Description",
                      "Permutations with both estimates usable (of " + std::to_string(r.resamples) + ")"}});
    }
    out.tables.push_back(std::move(table));
    return out;
}

IntervalFiles writeResampledOutputs(const std::string& prefix, const image::Grid& grid, const ResampledOutputs& outputs,
                                    int threads)
{
    IntervalFiles files;
    // The list gets its full size before the threads start, so each can store its result at its
    // own position, and the list keeps the order of the images.
    files.maps.resize(outputs.images.size());
    ThreadTeam(threads).runTasks(int64_t(outputs.images.size()), [&](int64_t task) {
        const StatisticsImage& image = outputs.images[size_t(task)];
        files.maps[size_t(task)] =
            writeMapWithSidecar(prefix + "_" + image.name, grid, image.values, image.title, image.sidecar, image.intent);
    });
    // Tables are written one after another once the maps are done. The .json beside each .tsv
    // describes its columns and shares its base name, but the returned list names the .tsv alone.
    for (const ResampledTable& table : outputs.tables) {
        const std::string path = prefix + "_" + table.name + ".tsv";
        host::writeFileChecked(path, table.text());
        writeJsonFile(prefix + "_" + table.name + ".json", table.dictionary());
        files.tables.push_back(path);
    }
    return files;
}

IntervalFiles writeConditionIntervals(const std::string& prefix, const image::Grid& grid, const ReplayedRun& run,
                                      const ResamplingResults& r, int condition, int threads)
{
    // All images and tables of the condition are complete in memory before the first file is
    // written; the same thread count serves the building and the writing.
    return writeResampledOutputs(prefix, grid, conditionOutputs(grid, run, r, condition, threads), threads);
}

IntervalFiles writeContrast(const std::string& prefix, const image::Grid& grid, const ReplayedRun& run,
                            const ResamplingResults& r, int contrast, int threads)
{
    // Here `contrast` is a position in r.contrasts, not a condition number; contrastOutputs finds
    // the two conditions from it.
    return writeResampledOutputs(prefix, grid, contrastOutputs(grid, run, r, contrast, threads), threads);
}

}  // namespace velmora::cli
