// High-pass filtering, detrending and confound regression of the series.
#include "host/analysis/series_preparation.h"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "common/thread_team.h"
#include "host/common/display_text.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/inputs/tsv.h"

namespace velmora::cli {

namespace {

// Turns flag text and an answers file's record into settings, builds one matrix of nuisance
// regressors per run from them, and removes each held voxel's fit to that matrix from its series.
// The stages run in order: resolvePreparation settles the settings, planPreparation reads the
// confounds and checks counts and degrees of freedom, and prepareSeries rewrites the study. The
// last stage looks up planned runs by the study's run number, so it needs a plan made for the same
// study. An empty list of planned runs marks the preparation as off. Bad input surfaces as an
// InputError that names the flag or file.
const char* const kNone = "none";

/// The six rigid-body motion parameters of fMRIPrep's confounds table.
const std::vector<std::string> kMotion6 = {"trans_x", "trans_y", "trans_z", "rot_x", "rot_y", "rot_z"};

// Keeps the order of the names, so trans_x with _derivative1 gives trans_x_derivative1 in the same
// position. The motion presets rely on this to build each larger set from a smaller one.
std::vector<std::string> withSuffix(const std::vector<std::string>& names, const std::string& suffix)
{
    std::vector<std::string> out;
    for (const std::string& n : names)
        out.push_back(n + suffix);
    return out;
}

// Concatenates without removing duplicates; a column named twice is dropped later, in
// selectColumns.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

/// Columns fMRIPrep builds from differences of successive volumes: their
/// first rows hold n/a (there is no volume before the first).
bool isDifferenceColumn(const std::string& name)
{
    // These names carry no "derivative" in them, so they must be listed to have their leading n/a
    // accepted. In a column that matches neither test, a leading n/a is an error.
    static const std::set<std::string> kNamed = {"framewise_displacement", "dvars", "std_dvars", "non_std_dvars",
                                                 "vx_wise_std_dvars",      "rmsd"};
    // The substring test also covers squared derivatives such as trans_x_derivative1_power2, whose
    // first row is missing for the same reason.
    return name.find("derivative") != std::string::npos || kNamed.count(name) != 0;
}

bool isPattern(const std::string& spec) { return spec.find_first_of("*?[") != std::string::npos; }

// The pointer goes into the static list of confoundPresets and stays valid for the rest of the
// program. Null means the name is no preset, and the caller then tries it as a pattern or a plain
// column.
const ConfoundPreset* findPreset(const std::string& name)
{
    for (const ConfoundPreset& p : confoundPresets())
        if (name == p.name)
            return &p;
    return nullptr;
}

/// The confound columns of one run's table that `specs` name, in the order
/// given (a pattern's matches in the table's order), each once.
std::vector<size_t> selectColumns(const TsvTable& table, const std::vector<std::string>& specs)
{
    std::vector<size_t> chosen;
    // Keeps the first position of a column that several specs name. With motion6,trans_* the three
    // translations stay where motion6 put them and are not regressed twice.
    auto add = [&chosen](size_t c) {
        if (std::find(chosen.begin(), chosen.end(), c) == chosen.end())
            chosen.push_back(c);
    };
    for (const std::string& spec : specs) {
        // Presets are looked up first, so a preset name wins over a table column of the same name.
        // Their columns are looked up literally, without pattern matching, and one missing column
        // rejects the whole preset.
        if (const ConfoundPreset* preset = findPreset(spec)) {
            for (const std::string& name : preset->columns) {
                const std::optional<size_t> c = table.column(name);
                if (!c)
                    throw InputError(table.path,
                                     "no column " + host::quoted(name) + " (of the confounds preset " + spec + ")");
                add(*c);
            }
        } else if (isPattern(spec)) {
            bool any = false;
            for (size_t c = 0; c < table.columns.size(); c++)
                if (fnmatch(spec.c_str(), table.columns[c].c_str(), 0) == 0) {
                    add(c);
                    // Set on a match even when add finds the column already chosen, so a pattern
                    // that only repeats earlier columns is still accepted.
                    any = true;
                }
            if (!any)
                throw InputError(table.path, "no column matches the confound pattern " + host::quoted(spec));
        } else {
            const std::optional<size_t> c = table.column(spec);
            if (!c)
                throw InputError(table.path, "no confound column " + host::quoted(spec));
            add(*c);
        }
    }
    return chosen;
}

/// Column c of the table as numbers, centred: n/a in the first rows of a
/// difference column takes the first value after them; anything else that
/// is not a number, and a constant column, is bad input.
Eigen::VectorXd confoundColumn(const TsvTable& table, size_t c)
{
    const std::string& name = table.columns[c];
    const size_t n = table.rows.size();
    Eigen::VectorXd x(static_cast<Eigen::Index>(n));
    size_t leading = 0;
    for (size_t t = 0; t < n; t++) {
        const std::string& field = table.rows[t].fields[c];
        // The test leading == t holds only while every row so far was n/a. An n/a after the first
        // number therefore falls through to parseNumber and is reported with its line.
        if (field == "n/a" && leading == t && isDifferenceColumn(name)) {
            leading++;
            continue;
        }
        const std::optional<double> v = parseNumber(field);
        if (!v)
            throw InputError(table.path, "line " + std::to_string(table.rows[t].line) + ": column " +
                                             host::quoted(name) + " holds " + host::quoted(field) + ", not a number");
        x(Eigen::Index(t)) = *v;
    }
    // Also catches a table without rows, where both counts are 0. Without this check the fill
    // below would read past the end, and minCoeff and maxCoeff would run on an empty vector.
    if (leading == n)
        throw InputError(table.path, "column " + host::quoted(name) + " holds no number");
    // Backfills with the first real value: n/a, 0.2, 0.5 becomes 0.2, 0.2, 0.5. This must come
    // before the constancy test and the centring, since those rows are still uninitialised here.
    for (size_t t = 0; t < leading; t++)
        x(Eigen::Index(t)) = x(Eigen::Index(leading));
    if (x.maxCoeff() == x.minCoeff())
        throw InputError(table.path, "column " + host::quoted(name) +
                                         " is constant; the design has its own constant, leave it out");
    // Centring makes the column orthogonal to the constant, so regressing it leaves the voxel's
    // mean untouched.
    x.array() -= x.mean();
    return x;
}

/// Legendre polynomials of orders 1 .. order over the run (x from -1 at the
/// first volume to 1 at the last), centred.
Eigen::MatrixXd legendrePolynomials(int volumes, int order)
{
    Eigen::MatrixXd p(volumes, order);
    for (int t = 0; t < volumes; t++) {
        // Maps the volumes evenly onto -1 to 1; five volumes give -1, -0.5, 0, 0.5, 1. A single
        // volume would divide by zero and gets 0 instead.
        const double x = volumes > 1 ? 2.0 * t / (volumes - 1) - 1.0 : 0.0;
        double previous = 1.0, current = x;
        for (int k = 1; k <= order; k++) {
            p(t, k - 1) = current;
            // The three-term recurrence of the Legendre polynomials, started from orders 0 and 1.
            // For k = 1 it gives (3x² - 1) / 2, which is -0.125 at x = 0.5. Order 0 is never
            // stored because the design has its own constant.
            const double next = ((2.0 * k + 1.0) * x * current - k * previous) / (k + 1.0);
            previous = current;
            current = next;
        }
    }
    // Sampled at discrete volumes, the even orders do not sum to zero. With five volumes order 2
    // is 1, -0.125, -0.5, -0.125, 1, whose mean of 0.25 is removed here.
    for (int k = 0; k < order; k++)
        p.col(k).array() -= p.col(k).mean();
    return p;
}

/// One thread's storage, reused for every block.
struct BlockWork {
    Eigen::MatrixXd y;          ///< volumes x kPreparationBlockVoxels
    Eigen::MatrixXd c;          ///< the fits in the orthonormal basis
    std::vector<float> series;  ///< one row as float
};

}  // namespace

const std::vector<ConfoundPreset>& confoundPresets()
{
    // Each list is built from the ones above it, so their order matters. As function-local statics
    // they are built once, on the first call, and callers may keep references to them.
    static const std::vector<std::string> derivatives = withSuffix(kMotion6, "_derivative1");
    static const std::vector<std::string> motion12 = joined({kMotion6, derivatives});
    static const std::vector<std::string> motion24 = joined({motion12, withSuffix(motion12, "_power2")});
    static const std::vector<std::string> wmCsf = {"white_matter", "csf"};
    static const std::vector<ConfoundPreset> presets = {
        {"motion6", "the six motion parameters", kMotion6},
        {"motion12", "motion6 and their derivatives", motion12},
        {"motion24", "motion12 and their squares", motion24},
        {"motion6+wm+csf", "motion6, white-matter and CSF signals", joined({kMotion6, wmCsf})},
        {"motion24+wm+csf", "motion24, white-matter and CSF signals", joined({motion24, wmCsf})},
        {"motion6+acompcor", "motion6 and the first six anatomical CompCor components",
         joined(
             {kMotion6,
              {"a_comp_cor_00", "a_comp_cor_01", "a_comp_cor_02", "a_comp_cor_03", "a_comp_cor_04", "a_comp_cor_05"}})},
    };
    return presets;
}

std::string confoundPresetsHelp()
{
    // Every column of each preset, the list wrapped under its preset's name.
    constexpr size_t kWidth = 96;
    // Builds one open line at a time and moves it to the text when the next column would not fit.
    // The last line of a preset is added without a newline, and the next preset puts one in front
    // of itself.
    std::string text;
    for (const ConfoundPreset& p : confoundPresets()) {
        if (!text.empty())
            text += "\n";
        std::string line = std::string("  ") + p.name + ": " + p.description + ":";
        for (size_t i = 0; i < p.columns.size(); i++) {
            const std::string column = p.columns[i] + (i + 1 < p.columns.size() ? "," : "");
            // Counts the separating space and the trailing comma, so no comma hangs over the edge.
            // A wrapped line starts with its indent and needs no extra space.
            if (line.size() + 1 + column.size() > kWidth) {
                text += line + "\n";
                line = "    ";
            } else {
                line += " ";
            }
            line += column;
        }
        text += line;
    }
    return text;
}

nlohmann::json PreparationSettings::json() const
{
    nlohmann::json j;
    // A part that is off is written as the word none rather than left out. Reading the record back
    // then switches the part off instead of falling back to the default.
    j["high-pass"] = highPassS ? nlohmann::json(*highPassS) : nlohmann::json(kNone);
    j["detrend"] = detrendOrder ? nlohmann::json(*detrendOrder) : nlohmann::json(kNone);
    j["confound-columns"] = confoundColumns;
    return j;
}

std::optional<double> parseHighPass(const std::string& text, const std::string& where)
{
    if (text == kNone)
        return std::nullopt;
    const std::optional<double> v = parseNumber(text);
    if (!v || *v <= 0)
        throw InputError(where, host::quoted(text) + " is not a cut-off period in seconds (a number above 0) or none");
    return v;
}

std::optional<int> parseDetrend(const std::string& text, const std::string& where)
{
    if (text == kNone)
        return std::nullopt;
    const std::optional<double> v = parseNumber(text);
    // The range is checked before the cast below, which is therefore exact. A whole number written
    // as a decimal fits, while 1.5 or 11 is refused.
    if (!v || *v != std::floor(*v) || *v < 1 || *v > kDetrendMaximumOrder)
        throw InputError(where, host::quoted(text) + " is not a polynomial order from 1 to " +
                                    std::to_string(kDetrendMaximumOrder) + " or none");
    return int(*v);
}

std::vector<std::string> parseConfoundColumns(const std::string& text)
{
    std::vector<std::string> out;
    if (text == kNone)
        return out;
    size_t start = 0;
    // The bound includes the text's size, so the part after the last comma is seen too. For "a,,b"
    // the starts are 0, 2 and 3; the second part is empty and dropped. Empty text gives an empty
    // list, and blanks around a name are kept as part of it.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start)
            out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

void applyPreparationJson(const nlohmann::json& json, const std::string& where, PreparationSettings& settings)
{
    if (!json.is_object())
        throw InputError(where, "\"preparation\" must be an object");
    // A JSON number is turned back into text so that flags and answers file go through the same
    // parsers and limits. Both 128 and "128" are accepted; a null becomes the text null and is
    // refused as no number.
    auto text = [](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    for (auto it = json.begin(); it != json.end(); ++it) {
        const std::string field = where + " (preparation." + it.key() + ")";
        if (it.key() == "high-pass")
            settings.highPassS = parseHighPass(text(it.value()), field);
        else if (it.key() == "detrend")
            settings.detrendOrder = parseDetrend(text(it.value()), field);
        else if (it.key() == "confound-columns") {
            if (!it.value().is_array())
                throw InputError(field, "must be a list of column names and patterns");
            // The recorded list replaces what the settings held, it does not add to it. A key that
            // is absent leaves its setting alone.
            settings.confoundColumns.clear();
            for (const nlohmann::json& c : it.value()) {
                if (!c.is_string())
                    throw InputError(field, "must be a list of column names and patterns");
                settings.confoundColumns.push_back(c.get<std::string>());
            }
        } else {
            throw InputError(where, "unknown preparation setting " + host::quoted(it.key()));
        }
    }
}

PreparationSettings resolvePreparation(const PreparationRequest& request, const nlohmann::json& recorded,
                                       const std::string& recordedSource)
{
    // Starts from the defaults and lets each later source overwrite only the parts it gives. A
    // flag with the value none clears the optional, so it can switch off a filter that the answers
    // file recorded.
    PreparationSettings settings;
    if (!recorded.is_null())
        applyPreparationJson(recorded, recordedSource, settings);
    if (request.highPass)
        settings.highPassS = parseHighPass(*request.highPass, "--high-pass");
    if (request.detrend)
        settings.detrendOrder = parseDetrend(*request.detrend, "--detrend");
    if (request.confoundColumns)
        settings.confoundColumns = parseConfoundColumns(*request.confoundColumns);
    return settings;
}

nlohmann::json SeriesPreparation::json() const
{
    nlohmann::json j = settings.json();
    j["confounds"] = confoundFiles;
    nlohmann::json runList = nlohmann::json::array();
    for (const RunNuisance& r : runs)
        runList.push_back({{"cosines", r.cosines}, {"polynomials", r.polynomials}, {"confounds", r.confounds}});
    j["runs"] = runList;
    j["mean"] = "kept";
    return j;
}

std::string SeriesPreparation::summaryLine() const
{
    if (!active())
        return "series read as they are (no high-pass, no detrending, no confounds)";
    // The first run can speak for all in the counts of cosines, since every run is planned with
    // the study's one volume count, repetition time and cut-off.
    const RunNuisance& first = runs.front();
    std::string line = "series prepared:";
    if (settings.highPassS)
        line += " high-pass " + numberText(*settings.highPassS) + " s (" + std::to_string(first.cosines) +
                (first.cosines == 1 ? " cosine)," : " cosines),");
    else
        line += " no high-pass,";
    if (settings.detrendOrder)
        line += " detrending order " + std::to_string(*settings.detrendOrder) + ",";
    else
        line += " no detrending,";
    // A pattern may match different columns in different runs, so this gathers the union, in order
    // of first appearance. The number printed can exceed what any single run regresses.
    std::vector<std::string> names;
    for (const RunNuisance& r : runs)
        for (const std::string& c : r.confounds)
            if (std::find(names.begin(), names.end(), c) == names.end())
                names.push_back(c);
    if (names.empty()) {
        line += " no confounds";
    } else {
        line += " " + std::to_string(names.size()) + (names.size() == 1 ? " confound (" : " confounds (");
        for (size_t i = 0; i < names.size(); i++)
            line += (i > 0 ? ", " : "") + names[i];
        line += ")";
    }
    line += "; each voxel's mean kept";
    return line;
}

Eigen::MatrixXd highPassCosines(int volumes, double trS, double cutoffS)
{
    // Cosine j completes j half periods over the run, so its period is 2 n TR / j seconds. With
    // 200 volumes, a TR of 2 s and a cut-off of 128 s this is floor(800 / 128) = 6 columns. A run
    // shorter than half the cut-off gets none.
    const double order = std::floor(2.0 * volumes * trS / cutoffS);
    const int k = int(std::min(order, double(volumes - 1)));
    Eigen::MatrixXd x(volumes, std::max(k, 0));
    // Gives every cosine unit length. The half-volume offset below makes each column sum to zero
    // over the run, so these columns need no centring of their own.
    const double scale = std::sqrt(2.0 / volumes);
    for (int j = 1; j <= k; j++)
        for (int t = 0; t < volumes; t++)
            x(t, j - 1) = scale * std::cos(M_PI * j * (t + 0.5) / volumes);
    return x;
}

SeriesPreparation planPreparation(const Study& study, const PreparationSettings& settings,
                                  const std::vector<std::string>& confoundFiles,
                                  const std::function<std::string(const std::string&)>& readText)
{
    SeriesPreparation prep;
    prep.settings = settings;
    prep.confoundFiles = confoundFiles;
    const size_t runs = study.runs.size();
    if (!confoundFiles.empty() && confoundFiles.size() != runs)
        throw InputError("--confounds", std::to_string(confoundFiles.size()) + " given for " + std::to_string(runs) +
                                            " --bold series; give one confounds file per series, in the same order");
    if (!confoundFiles.empty() && settings.confoundColumns.empty())
        throw InputError("--confounds", "say which columns to regress with --confound-columns (a preset such as "
                                        "motion6, names or patterns)");
    if (confoundFiles.empty() && !settings.confoundColumns.empty())
        throw InputError("--confound-columns", "needs --confounds FILE.tsv for every --bold");
    // With every part off the result has no runs, which is how active() and prepareSeries
    // recognise that nothing is to be done. No confounds file is read in that case.
    const bool any = settings.highPassS || settings.detrendOrder || !confoundFiles.empty();
    if (!any)
        return prep;
    const int volumes = study.volumes;
    const double trS = study.trMs / 1000.0;
    // At exactly two TRs the cosine count would reach the cap of n - 1, and together with the
    // constant they would span every possible series.
    if (settings.highPassS && *settings.highPassS <= 2.0 * trS)
        throw InputError("--high-pass", numberText(*settings.highPassS) + " s is at most two TRs (" +
                                            numberText(2.0 * trS) +
                                            " s): it would remove every frequency of the series");
    for (size_t r = 0; r < runs; r++) {
        RunNuisance n;
        std::vector<Eigen::VectorXd> columns;
        if (settings.highPassS) {
            // A long cut-off on a short run may give zero columns. The run is still planned, and
            // with no other regressor its series keep their values up to rounding.
            const Eigen::MatrixXd cosines = highPassCosines(volumes, trS, *settings.highPassS);
            n.cosines = int(cosines.cols());
            for (int k = 0; k < cosines.cols(); k++)
                columns.push_back(cosines.col(k));
        }
        if (settings.detrendOrder) {
            const Eigen::MatrixXd p = legendrePolynomials(volumes, *settings.detrendOrder);
            n.polynomials = int(p.cols());
            for (int k = 0; k < p.cols(); k++)
                columns.push_back(p.col(k));
        }
        if (!confoundFiles.empty()) {
            const std::string& path = confoundFiles[r];
            // Tables are read run by run, so a pattern may select a different number of columns in
            // each.
            const TsvTable table = parseTsv(path, readText(path));
            if (int(table.rows.size()) != volumes)
                throw InputError(path, std::to_string(table.rows.size()) + " rows, but " + study.runs[r].boldPath +
                                           " has " + std::to_string(volumes) + " volumes");
            for (size_t c : selectColumns(table, settings.confoundColumns)) {
                columns.push_back(confoundColumn(table, c));
                n.confounds.push_back(table.columns[c]);
            }
        }
        // The constant is not among the columns, hence the added 1. With 200 volumes, 198
        // regressors pass and leave one degree of freedom, while 199 are refused. Collinear
        // columns count in full here, although the solver later drops them.
        if (int(columns.size()) + 1 >= volumes)
            throw InputError(confoundFiles.empty() ? std::string("--high-pass") : confoundFiles[r],
                             std::to_string(columns.size()) +
                                 " regressors and the constant leave no degrees of "
                                 "freedom with " +
                                 std::to_string(volumes) + " volumes");
        n.columns.resize(volumes, Eigen::Index(columns.size()));
        for (size_t k = 0; k < columns.size(); k++)
            n.columns.col(Eigen::Index(k)) = columns[k];
        prep.runs.push_back(std::move(n));
    }
    return prep;
}

void prepareSeries(Study& study, const SeriesPreparation& preparation, int threads)
{
    if (!preparation.active())
        return;
    const int volumes = study.volumes;
    const ThreadTeam team(threads);
    // One storage per worker, kept across runs, so the threads share only read-only data and write
    // to separate rows of the output.
    std::vector<BlockWork> work(size_t(team.size()));
    for (size_t r = 0; r < study.runs.size(); r++) {
        host::HeldSeries& series = study.runs[r].series;
        const int64_t rows = series.rowCount();
        if (rows == 0)
            continue;
        // An orthonormal basis of the design's column space (the constant
        // and the nuisance columns), from a rank-revealing QR: collinear
        // confounds are harmless.
        const RunNuisance& nuisance = preparation.runs[r];
        // The constant joins the design only here; planPreparation keeps it out of the nuisance
        // columns so that their counts describe what was asked for.
        Eigen::MatrixXd design(volumes, nuisance.columns.cols() + 1);
        design.col(0).setOnes();
        design.rightCols(nuisance.columns.cols()) = nuisance.columns;
        const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(design);
        const Eigen::Index rank = qr.rank();
        // Column pivoting puts the independent directions first, so the first rank columns of Q
        // span the whole design. Using Q directly avoids solving for coefficients, which would not
        // be unique with collinear confounds.
        const Eigen::MatrixXd q = Eigen::MatrixXd(qr.householderQ()).leftCols(rank);

        // Results go to a separate buffer because the workers still read the stored rows of the
        // series while others write.
        std::vector<float> prepared(size_t(rows) * size_t(volumes));
        team.forEachChunk(rows, kPreparationBlockVoxels, [&](int64_t first, int64_t last, int worker) {
            BlockWork& w = work[size_t(worker)];
            w.y.resize(volumes, kPreparationBlockVoxels);
            w.series.resize(size_t(volumes));
            const int count = int(last - first);
            for (int j = 0; j < count; j++) {
                series.copyRow(first + j, w.series.data());
                for (int t = 0; t < volumes; t++)
                    w.y(t, j) = double(w.series[size_t(t)]);
            }
            // The last block may be short. Zeros overwrite what an earlier block left and keep the
            // products below at one fixed size, on which the identical rounding for any thread
            // count depends.
            if (count < kPreparationBlockVoxels)
                w.y.rightCols(kPreparationBlockVoxels - count).setZero();
            // The fits must be taken from the untouched series, before the mean is added below.
            w.c.noalias() = q.transpose() * w.y;
            for (int j = 0; j < count; j++) {
                // The projection includes the constant, so subtracting it alone would leave a mean
                // of zero. Adding the mean first and subtracting the fit of the original series
                // ends with the original level.
                const double mean = w.y.col(j).sum() / volumes;
                w.y.col(j).array() += mean;
            }
            w.y.noalias() -= q * w.c;
            for (int j = 0; j < count; j++) {
                float* out = prepared.data() + size_t(first + j) * size_t(volumes);
                for (int t = 0; t < volumes; t++)
                    out[t] = float(w.y(t, j));
            }
        });
        // The new rows are moved in only after all blocks have finished. The row type and scaling
        // that follow must change with them, or later readers would decode the floats as stored
        // integers or scale them again.
        series.timeCourses = std::move(prepared);
        // Swapping with an empty vector releases the memory, which clear() would keep.
        std::vector<unsigned char>().swap(series.storedRows);
        series.rowType = host::RowType::Float;
        series.scaling = ValueScaling{};
    }
}

}  // namespace velmora::cli
