// The preparation of the series before the plug-in reads them: the same
// bits at any thread count, agreement with numpy's least squares on the
// same design, confounds tables that are bad input, and the record in the
// answers file that repeats a run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "cli_test_support.h"
#include "host/analysis/deconvolution_glm.h"
#include "host/analysis/series_preparation.h"
#include "host/common/input_error.h"
#include "study_fixture.h"

namespace {

using namespace velmora::cli;
using namespace velmora::clitest;

/// A study in memory: `runs` runs of `voxels` held rows and `volumes`
/// volumes at TR 2 s, the rows drifting noise around 1000 (run 2 stored as
/// int16, as a series of integers is held).
Study memoryStudy(int runs, int voxels, int volumes)
{
    Study study;
    study.volumes = volumes;
    study.trMs = 2000;
    // The grid is a single line of voxels, so its voxel count equals the number of held rows.
    study.grid.nx = voxels;
    study.grid.ny = 1;
    study.grid.nz = 1;
    // The fixed seed makes two calls with the same arguments give the same study, so a failure can
    // be repeated.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 5.0f);
    for (int r = 0; r < runs; r++) {
        StudyRun run;
        run.boldPath = "run-" + std::to_string(r + 1) + "_bold.nii.gz";
        velmora::host::HeldSeries& s = run.series;
        s.volumes = volumes;
        std::vector<float> rows(size_t(voxels) * size_t(volumes));
        // Rows lie one voxel after another, volume t of voxel v at v * volumes + t. The drift per
        // volume is 0.05 * (v % 17): none for voxel 0, 0.8 for voxel 16, which is about 71 over 90
        // volumes. Rounding to whole numbers lets the int16 run below hold the same values without
        // loss.
        for (int v = 0; v < voxels; v++)
            for (int t = 0; t < volumes; t++)
                rows[size_t(v) * size_t(volumes) + size_t(t)] =
                    std::round(1000.0f + 0.05f * float(v % 17) * float(t) + noise(random));
        if (r == 1) {
            s.rowType = velmora::host::RowType::Int16;
            // Two bytes for each value; memcpy writes the int16 into the byte buffer without
            // relying on its alignment.
            s.storedRows.resize(rows.size() * 2);
            for (size_t i = 0; i < rows.size(); i++) {
                const int16_t q = int16_t(rows[i]);
                std::memcpy(s.storedRows.data() + 2 * i, &q, 2);
            }
        } else {
            // The other runs fill the float rows instead and leave the row type at its default.
            s.timeCourses = rows;
        }
        study.runs.push_back(std::move(run));
    }
    return study;
}

/// A confounds table of `volumes` rows: two motion-like columns, one
/// derivative with fMRIPrep's n/a in its first row.
std::string confoundsTable(int volumes, int seed)
{
    std::mt19937 random{unsigned(seed)};
    std::normal_distribution<double> step(0.0, 0.02);
    std::string text = "trans_x\trot_z\ttrans_x_derivative1\tcsf\n";
    double x = 0, z = 0;
    for (int t = 0; t < volumes; t++) {
        // The step itself is the derivative column and its running sum is trans_x, so from the
        // second row on the two agree as a column and its difference. The first row has no row
        // before it, hence its n/a.
        const double dx = step(random);
        x += dx;
        z += step(random);
        char line[160];
        // The string made by std::to_string lives until the end of this whole statement, so its
        // c_str() is still valid while snprintf reads it.
        std::snprintf(line, sizeof line, "%.6f\t%.6f\t%s\t%.3f\n", x, z, t == 0 ? "n/a" : std::to_string(dx).c_str(),
                      500.0 + 3.0 * std::sin(0.3 * t));
        text += line;
    }
    return text;
}

SeriesPreparation plan(const Study& study, const PreparationSettings& settings, bool confounds)
{
    // Without confounds the list stays empty and the plan is made from the settings alone.
    std::vector<std::string> files;
    if (confounds)
        for (size_t r = 0; r < study.runs.size(); r++)
            files.push_back("run-" + std::to_string(r + 1) + "_desc-confounds_timeseries.tsv");
    // No file is read: the reader builds the table from the path. The character at index 4 of
    // "run-1_desc-..." is the run's digit, which becomes the seed, so each run gets its own
    // confounds. This holds for up to nine runs, and the names above must keep the digit at that
    // place.
    return planPreparation(study, settings, files,
                           [&study](const std::string& path) { return confoundsTable(study.volumes, path[4] - '0'); });
}

TEST(SeriesPreparation, SameBitsAtEveryThreadCount)
{
    // The high-pass is left at its default, which the two cosines expected below depend on.
    PreparationSettings settings;
    settings.detrendOrder = 2;
    settings.confoundColumns = {"trans_x", "rot_*", "*_derivative1", "csf"};
    // 700 rows: five full blocks and a short one.
    const Study original = memoryStudy(2, 700, 90);
    const SeriesPreparation prep = plan(original, settings, true);
    ASSERT_TRUE(prep.active());
    // The names come out in the order of the settings, with each pattern replaced by the columns
    // it matches. A plain trans_x takes just that column and not trans_x_derivative1, which comes
    // in through its own pattern.
    EXPECT_EQ(prep.runs[0].confounds, (std::vector<std::string>{"trans_x", "rot_z", "trans_x_derivative1", "csf"}));
    // 90 volumes of 2 s: floor(2 * 180 / 128) = 2 cosines.
    EXPECT_EQ(prep.runs[0].cosines, 2);
    EXPECT_EQ(prep.runs[0].polynomials, 2);
    std::vector<std::vector<float>> first;
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        // prepareSeries changes the study in place, so each thread count needs a fresh copy of the
        // series as read.
        Study study = original;
        prepareSeries(study, prep, threads);
        std::vector<std::vector<float>> rows;
        for (const StudyRun& run : study.runs) {
            // Both runs end as float rows, also the one that was held as int16, and its integer
            // storage must be emptied.
            EXPECT_EQ(run.series.rowType, velmora::host::RowType::Float);
            EXPECT_TRUE(run.series.storedRows.empty());
            rows.push_back(run.series.timeCourses);
        }
        // The result with one thread becomes the reference for the others; in that first pass the
        // comparison below is of the rows with themselves.
        if (first.empty())
            first = rows;
        // memcmp is stricter than comparing floats: it also tells 0.0 from -0.0, so a different
        // order of summing that shows in the last bit fails here.
        for (size_t r = 0; r < rows.size(); r++)
            EXPECT_EQ(std::memcmp(rows[r].data(), first[r].data(), rows[r].size() * sizeof(float)), 0) << r;
    }
    // The mean is kept and the drift is gone: each row's mean as read, and
    // no linear trend left.
    Study study = original;
    prepareSeries(study, prep, 4);
    for (size_t r = 0; r < study.runs.size(); r++) {
        std::vector<float> before(90), after(90);
        // Row 0 has no drift, row 16 has the steepest, and row 699 is the last row of the short
        // block (699 % 17 = 2, so 0.1 per volume).
        for (int64_t row : {int64_t(0), int64_t(16), int64_t(699)}) {
            // copyRow hands out floats for either row type, so the int16 run can be compared
            // before and after in the same way.
            original.runs[r].series.copyRow(row, before.data());
            study.runs[r].series.copyRow(row, after.data());
            double mb = 0, ma = 0, slope = 0;
            for (int t = 0; t < 90; t++) {
                mb += before[size_t(t)] / 90.0;
                ma += after[size_t(t)] / 90.0;
            }
            // 44.5 is the mean of 0 to 89, so this sum is the numerator of the least-squares
            // slope; the denominator is 90 * (90 * 90 - 1) / 12 = 60742.5. The bound of 0.5 is
            // thus a slope of about 0.000008 per volume, while the 0.8 of row 16 would give about
            // 48600.
            for (int t = 0; t < 90; t++)
                slope += (t - 44.5) * (after[size_t(t)] - ma);
            EXPECT_NEAR(ma, mb, 1e-3) << r << " " << row;
            EXPECT_NEAR(slope, 0.0, 0.5) << r << " " << row;
        }
    }
}

TEST(SeriesPreparation, NothingToDoLeavesTheSeriesAsRead)
{
    PreparationSettings off;
    // The high-pass is on by default, so an empty setting, not an untouched one, is what switches
    // it off.
    off.highPassS.reset();
    off.detrendOrder.reset();
    const Study original = memoryStudy(2, 10, 40);
    const SeriesPreparation prep = plan(original, off, false);
    EXPECT_FALSE(prep.active());
    EXPECT_EQ(prep.summaryLine(), "series read as they are (no high-pass, no detrending, no confounds)");
    Study study = original;
    // Applying an inactive plan must not even convert the rows: the second run stays int16 with
    // the same bytes, and the first keeps its float values.
    prepareSeries(study, prep, 3);
    EXPECT_EQ(study.runs[1].series.rowType, velmora::host::RowType::Int16);
    EXPECT_EQ(study.runs[1].series.storedRows, original.runs[1].series.storedRows);
    EXPECT_EQ(study.runs[0].series.timeCourses, original.runs[0].series.timeCourses);
}

TEST(SeriesPreparation, TheGlmWithTheNuisanceColumnsIsTheSameAtEveryThreadCount)
{
    Study original = memoryStudy(2, 300, 80);
    for (StudyRun& run : original.runs) {
        for (int k = 0; k < 8; k++) {
            Event e;
            // The onset is held in milliseconds and in seconds, and the two must agree. The eight
            // events run from 4 s to 130 s, inside the 160 s of a run.
            e.onsetMs = 4000 + 18000 * k;
            e.onsetS = e.onsetMs / 1000.0;
            e.trialType = "go";
            run.events.events.push_back(e);
        }
    }
    original.conditions = {"go"};
    PreparationSettings settings;
    settings.confoundColumns = {"motion6"};
    EXPECT_THROW(plan(original, settings, true), InputError);  // the table lacks trans_y
    settings.confoundColumns = {"trans_x", "csf"};
    const SeriesPreparation prep = plan(original, settings, true);
    // One design: the GLM of the series as read with the nuisance columns
    // beside its sticks gives the constant and the betas of the prepared
    // series' GLM (the sticks are cleaned by the same columns), within float
    // rounding of the prepared series. (The fit's R^2, map 0, counts the
    // variance of the series read, which the preparation lowers.)
    const velmora::host::Glm asRead = fitDeconvolutionGlm(original, 6, 1, &prep);
    prepareSeries(original, prep, 2);
    // The fit with one thread is the reference for the thread counts below, and it gets the same
    // plan, so the sticks are cleaned here too.
    const velmora::host::Glm one = fitDeconvolutionGlm(original, 6, 1, &prep);
    ASSERT_EQ(asRead.maps.size(), one.maps.size());
    double largest = 0;
    // Maps are stored one after another, each with one value per voxel, so starting at the voxel
    // count (300 here) skips map 0.
    for (size_t i = size_t(original.grid.voxelCount()); i < one.maps.size(); i++)
        largest = std::max(largest, double(std::fabs(asRead.maps[i] - one.maps[i])));
    EXPECT_LT(largest, 1e-3);
    // A difference of exactly zero would mean that the preparation had changed nothing, and the
    // bound above would then prove nothing.
    EXPECT_GT(largest, 0.0) << "the two fits read different series";
    for (int threads : {2, 3, 8}) {
        const velmora::host::Glm glm = fitDeconvolutionGlm(original, 6, threads, &prep);
        ASSERT_EQ(glm.maps.size(), one.maps.size());
        EXPECT_EQ(std::memcmp(glm.maps.data(), one.maps.data(), glm.maps.size() * sizeof(float)), 0) << threads;
    }
    // Two runs with six betas and a constant each make 14. The count would be larger if trans_x
    // and csf were counted as predictors.
    EXPECT_EQ(one.predictors, 2 * 7);  // the nuisance columns are not maps
}

// Every preset is listed with all its columns, in velmora run's and velmora
// bids' help.
TEST(SeriesPreparation, TheHelpListsEveryPresetWithItsColumns)
{
    const std::vector<ConfoundPreset>& presets = confoundPresets();
    for (const char* command : {"run", "bids"}) {
        SCOPED_TRACE(command);
        const Completed r = runVelmora({command, "--help"});
        ASSERT_EQ(r.status, 0) << r.err;
        for (size_t p = 0; p < presets.size(); p++) {
            SCOPED_TRACE(presets[p].name);
            // The two spaces before the name and the colon after it keep the search from stopping
            // at the name inside other text.
            const size_t at = r.out.find(std::string("  ") + presets[p].name + ": ");
            ASSERT_NE(at, std::string::npos) << r.out;
            // An entry ends where the next preset's begins, so the help must list the presets in
            // the order of confoundPresets(). The last entry runs to the end of the output.
            const size_t end =
                p + 1 < presets.size() ? r.out.find(std::string("  ") + presets[p + 1].name + ": ", at) : r.out.size();
            const std::string entry = r.out.substr(at, end - at);
            // The space before and the comma or line end after make the match a whole name:
            // trans_x is not found in trans_x_derivative1. The last column is told by its address,
            // since it is followed by the line end.
            for (const std::string& column : presets[p].columns)
                EXPECT_NE(entry.find(" " + column + (&column == &presets[p].columns.back() ? "\n" : ",")),
                          std::string::npos)
                    << column << " in " << entry;
        }
    }
}

// The prepared series against numpy: the design built independently (the
// cosines as nilearn defines them, numpy's Legendre polynomials, the
// confounds with the n/a of the derivative's first row taken from the row
// after it), solved with lstsq on the series nibabel reads.
TEST(SeriesPreparation, AgreesWithNumpyLeastSquares)
{
    const std::string python = pythonWithNibabel();
    if (python.empty())
        GTEST_SKIP() << "python3 with nibabel and numpy is not installed (Debian: python3-nibabel); skipped";
    TempDir dir;
    const int volumes = 120;
    writeFile(dir / "confounds.tsv", confoundsTable(volumes, 3));
    std::string out;
    // The folder is put in front as a Python assignment because a raw string takes no values. The
    // script makes 60 voxels of int16 data with a TR of 1.5 s, and gives the header a slope of 0.5
    // and an intercept of 10, so the reader's scaling is tested along with the preparation.
    const std::string make = "DIR = '" + dir.path() + "'\n" + R"PY(
import nibabel as nib, numpy as np
rng = np.random.default_rng(5)
t = np.arange(120)
data = (800 + 40 * rng.random((5, 4, 3, 1)) + 0.3 * t + 6 * np.sin(2 * np.pi * t / 90)
        + rng.normal(0, 2, (5, 4, 3, 120))).astype(np.int16)
img = nib.Nifti1Image(data, np.diag([2.5, 2.5, 2.5, 1]))
img.header.set_xyzt_units('mm', 'sec')
z = list(img.header.get_zooms()); z[3] = 1.5; img.header.set_zooms(z)
img.header.set_slope_inter(0.5, 10.0)
nib.save(img, DIR + '/bold.nii.gz')
)PY";
    ASSERT_EQ(runPython(python, make, &out), 0) << out;
    // The events let the study load; the numpy design below has no columns from them.
    writeFile(dir / "events.tsv", "onset\tduration\ttrial_type\n10\t1\tgo\n60\t1\tgo\n");

    StudyInputs inputs;
    inputs.bold = {dir / "bold.nii.gz"};
    inputs.events = {dir / "events.tsv"};
    Study study = loadStudy(inputs);
    PreparationSettings settings;
    // With 120 volumes of 1.5 s this gives floor(2 * 180 / 40) = 9 cosines, and the script
    // computes the same count by itself.
    settings.highPassS = 40.0;
    settings.detrendOrder = 2;
    // trans_* already matches trans_x_derivative1, so that column is asked for twice, while the
    // numpy design holds it once.
    settings.confoundColumns = {"trans_*", "trans_x_derivative1", "csf"};
    const SeriesPreparation prep =
        planPreparation(study, settings, {dir / "confounds.tsv"}, [](const std::string& p) { return readFile(p); });
    prepareSeries(study, prep, 2);
    const velmora::host::HeldSeries& s = study.runs[0].series;
    ASSERT_EQ(s.rowCount(), 60);
    // The rows are dumped without a header, voxel by voxel, which is the layout the script
    // reshapes to. The file is closed before Python starts, so that no values remain in the
    // stream's buffer.
    std::FILE* f = std::fopen((dir / "prepared.f32").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(s.timeCourses.data(), sizeof(float), s.timeCourses.size(), f);
    std::fclose(f);

    // The expected series is the residual of the fit plus the voxel's own mean, as the preparation
    // keeps the mean. The error is taken relative to the value, with values below 1 counted as 1:
    // at 800 the bound of 2 to the power -22 allows about 0.0002.
    const std::string check = "DIR = '" + dir.path() + "'\n" + R"PY(
import csv, nibabel as nib, numpy as np
n, tr, cutoff = 120, 1.5, 40.0
y = np.asarray(nib.load(DIR + '/bold.nii.gz').get_fdata(dtype=np.float32), dtype=np.float64)
y = y.reshape(-1, n, order='F')          # voxel-major, x fastest
k = int(np.floor(2 * n * tr / cutoff))
times = np.arange(n)
cosines = [np.sqrt(2.0 / n) * np.cos(np.pi / n * (times + 0.5) * j) for j in range(1, k + 1)]
x = np.linspace(-1, 1, n)
legendre = [np.polynomial.legendre.Legendre.basis(d)(x) for d in (1, 2)]
rows = list(csv.DictReader(open(DIR + '/confounds.tsv'), delimiter='\t'))
def column(name):
    v = [np.nan if r[name] == 'n/a' else float(r[name]) for r in rows]
    v = np.array(v); v[0] = v[1] if np.isnan(v[0]) else v[0]
    return v
confounds = [column(c) for c in ('trans_x', 'trans_x_derivative1', 'csf')]
design = np.column_stack([np.ones(n)] + cosines + legendre + confounds)
beta, *_ = np.linalg.lstsq(design, y.T, rcond=None)
want = (y.T - design @ beta + y.mean(axis=1)).T
got = np.fromfile(DIR + '/prepared.f32', dtype='<f4').reshape(-1, n).astype(np.float64)
assert got.shape == want.shape, (got.shape, want.shape)
err = np.abs(got - want) / np.maximum(np.abs(want), 1)
assert err.max() < 2 ** -22, err.max()
print('ok', k, err.max())
)PY";
    ASSERT_EQ(runPython(python, check, &out), 0) << out;
}

TEST(SeriesPreparation, BadConfoundsAndSettingsAreBadInputNamingTheColumn)
{
    SmallStudy study;
    const int volumes = study.files.volumes;
    auto table = [volumes](const std::string& header, const std::function<std::string(int)>& row) {
        std::string text = header + "\n";
        for (int t = 0; t < volumes; t++)
            text += row(t) + "\n";
        return text;
    };
    auto number = [](double v) { return std::to_string(v); };
    struct Case {
        const char* name;
        std::string table;  ///< the confounds of run 1 (run 2 gets a good one)
        std::vector<std::string> flags;
        std::string message;  ///< a part of the one line
        size_t tables = 2;    ///< --confounds given with a table: c1.tsv, then c2.tsv
    };
    // Both columns vary, csf by cycling through 0, 1 and 2, so this table passes the check for
    // constant columns and a case fails for its own reason alone.
    const std::string good = table("trans_x\tcsf", [&](int t) { return number(0.01 * t * t) + "\t" + number(t % 3); });
    // An empty table means that no --confounds is given at all, as in the cases that test a flag
    // by itself.
    const std::vector<Case> cases = {
        {"missing column", good, {"--confound-columns", "trans_x,rot_y"}, "no confound column 'rot_y'"},
        {"preset column missing",
         good,
         {"--confound-columns", "motion6"},
         "no column 'trans_y' (of the confounds preset motion6)"},
        {"pattern matching nothing",
         good,
         {"--confound-columns", "a_comp_cor_*"},
         "no column matches the confound pattern 'a_comp_cor_*'"},
        {"constant column",
         table("trans_x\tcsf", [&](int t) { return number(t) + "\t4"; }),
         {"--confound-columns", "csf"},
         "column 'csf' is constant"},
        {"not a number",
         table("trans_x\tcsf", [&](int t) { return number(t) + (t == 5 ? "\tabc" : "\t1." + std::to_string(t)); }),
         {"--confound-columns", "csf"},
         "line 7: column 'csf' holds 'abc', not a number"},
        {"n/a outside a difference column",
         table("trans_x\tcsf", [&](int t) { return number(t) + (t == 0 ? "\tn/a" : "\t" + number(t % 4)); }),
         {"--confound-columns", "csf"},
         "line 2: column 'csf' holds 'n/a'"},
        {"too few rows", "trans_x\n1\n2\n3\n", {"--confound-columns", "trans_x"}, "3 rows, but"},
        {"columns without confounds", "", {"--confound-columns", "trans_x"}, "--confound-columns: needs --confounds"},
        {"one table for two runs", good, {"--confound-columns", "trans_x"}, "--confounds: 1 given for 2", 1},
        {"confounds without columns", good, {}, "--confounds: say which columns"},
        {"cut-off within two TRs", "", {"--high-pass", "1.5"}, "--high-pass: 1.5 s is at most two TRs"},
        {"cut-off not a number", "", {"--high-pass", "slow"}, "--high-pass: 'slow' is not a cut-off period"},
        {"order out of range", "", {"--detrend", "11"}, "--detrend: '11' is not a polynomial order from 1 to 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = study.runArgs();
        if (!c.table.empty()) {
            writeFile(study.dir / "c1.tsv", c.table);
            writeFile(study.dir / "c2.tsv", good);
            // The tables are matched to the runs by order, so the faulty one belongs to run 1.
            // With tables at 1 the second flag is left out, which gives the count error of one
            // table for two runs.
            const std::string files[] = {study.dir / "c1.tsv", study.dir / "c2.tsv"};
            for (size_t f = 0; f < c.tables; f++)
                args = argsWith(args, {"--confounds", files[f]});
        }
        args = argsWith(args, c.flags);
        const Completed r = runVelmora(args);
        // Status 2 stands for bad input, reported as exactly one problem line. The output folder
        // must not exist afterwards, so these checks have to come before anything is created.
        EXPECT_EQ(r.status, 2) << r.err;
        const std::vector<std::string> problems = problemLines(r.err);
        ASSERT_EQ(problems.size(), 1u) << r.err;
        EXPECT_NE(problems[0].find(c.message), std::string::npos) << problems[0];
        EXPECT_FALSE(exists(study.out())) << "nothing is written";
    }
}

TEST(SeriesPreparation, TheAnswersFileRepeatsThePreparation)
{
    SmallStudy study;
    std::string confounds = "trans_x\ttrans_x_derivative1\n";
    for (int t = 0; t < study.files.volumes; t++)
        confounds +=
            std::to_string(0.002 * t * t) + "\t" + (t == 0 ? std::string("n/a") : std::to_string(0.004 * t)) + "\n";
    writeFile(study.dir / "c.tsv", confounds);
    // Both runs may name the same table; the flag is still needed once per run.
    const std::vector<std::string> files = {"--confounds", study.dir / "c.tsv", "--confounds", study.dir / "c.tsv"};
    const Completed first =
        runVelmora(argsWith(study.runArgs(), argsWith(files, {"--high-pass", "30", "--detrend", "2",
                                                              "--confound-columns", "trans_*", "--report"})));
    ASSERT_EQ(first.status, 0) << first.err;
    // The number of cosines depends on the length and TR of the small study's runs as well as on
    // the 30 s, so a change to that fixture changes this text.
    const std::string prepared = "series prepared: high-pass 30 s (6 cosines), detrending order 2, 2 confounds "
                                 "(trans_x, trans_x_derivative1)";
    EXPECT_NE(first.err.find("velmora: " + prepared + "; each voxel's mean kept"), std::string::npos) << first.err;
    // The report states the filter and the columns regressed too.
    EXPECT_NE(readFile(study.out() + "/report.html").find(prepared), std::string::npos);
    const nlohmann::json answers = nlohmann::json::parse(readFile(study.out() + "/latency_answers.json"));
    // The answers keep the pattern as it was typed, so it can be matched afresh against other
    // tables, whereas the sidecar below lists the columns it matched in each run.
    EXPECT_EQ(answers["preparation"],
              nlohmann::json::parse(R"({"high-pass": 30.0, "detrend": 2, "confound-columns": ["trans_*"]})"));
    const nlohmann::json sidecar = nlohmann::json::parse(readFile(study.out() + "/latency_desc-onset_map.json"));
    EXPECT_EQ(sidecar["SeriesPreparation"]["runs"][1]["confounds"],
              nlohmann::json::parse(R"(["trans_x", "trans_x_derivative1"])"));
    const std::string maps = readFile(study.out() + "/latency.nii.gz");
    writeFile(study.dir / "answers.json", readFile(study.out() + "/latency_answers.json"));

    // The preparation flags are left out on purpose: the settings must come from the answers file.
    // The tables are given again, as the recorded preparation holds no paths.
    std::vector<std::string> again =
        argsWith(study.runArgs(), argsWith(files, {"--answers", study.dir / "answers.json"}));
    again = argsReplaced(again, "--out", study.dir / "again");
    const Completed second = runVelmora(again);
    ASSERT_EQ(second.status, 0) << second.err;
    // The compressed files are compared byte for byte, so a time stamp or anything else that
    // varies between runs must not get into them.
    EXPECT_EQ(readFile(study.dir / "again/latency.nii.gz"), maps);
    // Off by flag, the maps differ: the preparation is what was repeated.
    again = argsWith(argsReplaced(again, "--out", study.dir / "raw"),
                     {"--high-pass", "none", "--detrend", "none", "--confound-columns", "none"});
    // Four elements go: two flags and their two paths, which stand next to each other in files.
    // The raw run has to drop them because tables without chosen columns are bad input. The
    // answers file stays on the command line, so this run also shows that a flag wins over a
    // recorded answer.
    again.erase(std::find(again.begin(), again.end(), "--confounds"),
                std::find(again.begin(), again.end(), "--confounds") + 4);
    const Completed raw = runVelmora(again);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_NE(raw.err.find("velmora: series read as they are"), std::string::npos);
    EXPECT_NE(readFile(study.dir / "raw/latency.nii.gz"), maps);
}

}  // namespace
