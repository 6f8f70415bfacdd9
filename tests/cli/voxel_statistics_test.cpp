// The host's voxel statistics: its recomputed estimates equal the
// plug-in's maps bit for bit whatever the thread count, its statistics
// agree with an independent numpy/scipy computation, the FDR map finds a
// planted response and little else, and degenerate studies give finite,
// documented values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"
#include "host/analysis/voxel_results.h"
#include "host/inputs/study.h"
#include "host/nifti/nifti_io.h"
#include "host/session/run_session.h"
#include "host/simulation/simulate.h"
#include "host/viewer/viewer.h"

namespace {

using namespace velmora::clitest;
using namespace velmora::cli;
namespace image = velmora::image;
using velmora::analysis::kFields;
using velmora::analysis::VoxelResults;

/// A simulated study on disk and one in-process run of the plug-in on it.
struct VoxelRun {
    // Declared first and so destroyed last, after the session and the study that were made from
    // files below this directory.
    TempDir dir;
    SimulatedStudy files;
    RunRecord session;
    Study study;

    /// Runs `design` in access mode `mode` (2: voxels in the regions, 3:
    /// every voxel) with the answers `flags` (key, value).
    VoxelRun(const StudyDesign& design, int mode, const std::vector<std::pair<AnswerKey, std::string>>& flags)
    {
        files = writeSimulation(design, dir / "study");
        StudyInputs inputs;
        inputs.bold = files.bold;
        inputs.events = files.events;
        // Mode 3 gets the mask alone and mode 2 the labelled regions with their names. The two are
        // not given together, so the units a run analyses come from one image.
        if (mode == 3) {
            inputs.mask = files.mask;
        } else {
            inputs.rois = files.rois;
            inputs.roiNames = files.roiNames;
        }
        study = loadStudy(inputs);
        AnswerSet answers;
        answers.setFromFlag(AnswerKey::Mode, std::to_string(mode), "--mode");
        for (const auto& [key, value] : flags)
            answers.setFromFlag(key, value, std::string("--") + answerKeyName(key));
        SessionOptions options;
        options.pluginPath = VELMORA_PLUGIN_PATH;
    options.preparation.highPass = "none";  // the series as read
    options.preparation.detrend = "none";
        options.outDir = dir / "out";
        session = runSession(study, answers, options);
    }

    // Recomputes the run's estimates and statistics from the workspace that runSession left
    // behind, so it may be called repeatedly with different thread counts on one session. The
    // false leaves out the per-run windows and fits; the test of the viewer's curves makes the
    // same call with true because it reads them.
    VoxelResults analyse(int threads) const
    {
        std::string why;
        std::optional<VoxelResults> r =
            velmora::analysis::analyseVoxelRun(*session.workspace, std::nullopt, threads, false, why);
        // A fatal ASSERT_ needs a function returning void, so the failure is recorded with its
        // reason and an empty result is returned. The calling test goes on from here and has to
        // check the number of units itself.
        if (!r)
            ADD_FAILURE() << why;
        return r ? std::move(*r) : VoxelResults{};
    }
};

// Compares the stored bytes, not the values: two NaNs with the same bits are equal here though ==
// says they differ, and 0.0 and -0.0 differ here though == says they are equal.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// A grid of 5 x 4 x 2 = 40 voxels, of which the 2 x 2 x 1 = 4 at the origin respond and the other
// 36 are silent. The one response kept has the demo's timing and amplitude. The numpy/scipy script
// below exits with an error unless it sees exactly 40 voxels, so a change of the grid must be made
// there as well.
StudyDesign smallDesign()
{
    StudyDesign d = demoSimulation();
    d.nx = 5;
    d.ny = 4;
    d.nz = 2;
    d.trialsPerRun = 6;
    d.responses.resize(1);
    d.responses[0].x0 = d.responses[0].y0 = d.responses[0].z0 = 0;
    d.responses[0].sx = d.responses[0].sy = 2;
    d.responses[0].sz = 1;
    return d;
}

// Each case runs the plug-in once, then recomputes its maps from the same workspace. The
// single-threaded result is compared with the plug-in's maps first and then serves as the
// reference for 2, 3 and 8 threads, so a difference between threads is told apart from a
// difference to the plug-in.
TEST(VoxelStatistics, EstimatesEqualThePluginsMapsBitForBitOnAnyThreadCount)
{
    struct Case {
        const char* name;
        StudyDesign design;
        int mode;
        std::vector<std::pair<AnswerKey, std::string>> answers;
    };
    // The answers change the path through the estimation: the units (regions or mask), the time
    // grid, the window, the return to baseline and the single trials. The last case gives a factor
    // and declines interpolation, so it holds only if the recomputation combines these two answers
    // as the plug-in does.
    const std::vector<Case> cases = {
        {"demo study, voxels in the regions, factor 2",
         demoSimulation(),
         2,
         {{AnswerKey::Factor, "2"}, {AnswerKey::SingleTrial, "yes"}}},
        {"demo study, every voxel, no return to baseline, 12 s window",
         demoSimulation(),
         3,
         {{AnswerKey::Window, "12000"}, {AnswerKey::SingleTrial, "yes"}, {AnswerKey::ReturnToBaseline, "no"}}},
        {"small study, factor 3, confidence 0.01",
         smallDesign(),
         3,
         {{AnswerKey::Factor, "3"}, {AnswerKey::SingleTrial, "yes"}, {AnswerKey::Confidence, "0.01"}}},
        {"small study, interpolation declined, no single trials",
         smallDesign(),
         3,
         {{AnswerKey::Factor, "2"}, {AnswerKey::Interpolate, "no"}, {AnswerKey::SingleTrial, "no"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VoxelRun run(c.design, c.mode, c.answers);
        ASSERT_EQ(run.session.exitStatus, 0);
        const std::vector<velmora::host::Map>& maps = run.session.workspace->maps;
        const VoxelResults one = run.analyse(1);
        const size_t mapCount = maps.size();
        // With single trials the maps come in two groups of four, those of the average response
        // and then those of the trials; without them only the first four exist.
        ASSERT_EQ(mapCount, one.singleTrial() ? 8u : 4u);
        ASSERT_GT(one.units(), 0);
        int compared = 0;
        for (size_t m = 0; m < mapCount; m++)
            for (int u = 0; u < one.units(); u++) {
                // Two index spaces meet here: the plug-in's map holds a value for each voxel of
                // the volume, the estimates one for each analysed unit. The study's voxel list
                // translates: if unit 0 is volume voxel 7, its estimate is compared with
                // values[7].
                const float plugin = maps[m].values[size_t(one.run.study.voxels[size_t(u)])];
                ASSERT_TRUE(sameBits(one.estimates.summary[m][size_t(u)], plugin))
                    << "map " << m << " unit " << u << ": " << one.estimates.summary[m][size_t(u)] << " vs " << plugin;
                compared++;
            }
        EXPECT_EQ(compared, int(mapCount) * one.units());
        // Every estimate and statistic is the same on any number of threads.
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const VoxelResults many = run.analyse(threads);
            const velmora::analysis::VoxelEstimates &a = one.estimates, &b = many.estimates;
            const velmora::analysis::VoxelStatistics &s = one.statistics, &t = many.statistics;
            // The table holds pointers into one and many, so nothing is copied; both results
            // outlive it. A new output column joins the thread comparison by being added here
            // under the name its failure message should show.
            std::vector<std::pair<std::string, std::pair<const std::vector<float>*, const std::vector<float>*>>>
                columns = {{"average", {&a.average, &b.average}},
                           {"fit R2 per run", {&a.fitR2, &b.fitR2}},
                           {"response mean", {&a.responseMean, &b.responseMean}},
                           {"response variance", {&a.responseVar, &b.responseVar}},
                           {"response t", {&s.responseT, &t.responseT}},
                           {"response p", {&s.responseP, &t.responseP}},
                           {"response q", {&s.responseQ, &t.responseQ}},
                           {"fit R2", {&s.fitR2, &t.fitR2}},
                           {"good fits", {&s.goodFits, &t.goodFits}}};
            for (int f = 0; f < kFields; f++) {
                // The offset kFields reaches the second group of maps, those of the single trials:
                // field 0 is summary[4], field 3 is summary[7].
                columns.push_back(
                    {"map " + std::to_string(f + kFields), {&a.summary[f + kFields], &b.summary[f + kFields]}});
                columns.push_back({"sem2 " + std::to_string(f), {&a.sem2[f], &b.sem2[f]}});
                columns.push_back({"half-width " + std::to_string(f), {&s.halfWidth[f], &t.halfWidth[f]}});
            }
            for (const auto& [name, pair] : columns) {
                // The sizes are compared fatally first, because the loop below indexes both
                // columns by the length of the first.
                ASSERT_EQ(pair.first->size(), pair.second->size()) << name;
                for (size_t i = 0; i < pair.first->size(); i++)
                    ASSERT_TRUE(sameBits((*pair.first)[i], (*pair.second)[i])) << name << " [" << i << "]";
            }
            EXPECT_EQ(a.goodTrials, b.goodTrials);
            for (int f = 0; f < kFields; f++)
                EXPECT_EQ(a.usable[f], b.usable[f]);
        }
    }
}

TEST(VoxelStatistics, BenjaminiHochbergSteps)
{
    // p sorted: 0.01 0.02 0.03 0.2 (n = 4): 0.04, 0.04, 0.04, 0.2; order kept.
    const std::vector<float> q = velmora::analysis::benjaminiHochberg({0.2f, 0.03f, 0.01f, 0.02f});
    // Each step is p * n / rank: 0.01 * 4 / 1, 0.02 * 4 / 2 and 0.03 * 4 / 3 all give 0.04, and
    // 0.2 * 4 / 4 gives 0.2. The input is unsorted, so q[0] belongs to the 0.2 given first; this
    // also checks that the values return to their input places. The products are rounded, hence a
    // comparison within a few units in the last place.
    EXPECT_FLOAT_EQ(q[0], 0.2f);
    EXPECT_FLOAT_EQ(q[1], 0.04f);
    EXPECT_FLOAT_EQ(q[2], 0.04f);
    EXPECT_FLOAT_EQ(q[3], 0.04f);
    std::string why;
    EXPECT_TRUE(velmora::analysis::parseThreshold("q=0.05", why));
    EXPECT_TRUE(velmora::analysis::parseThreshold("p=1e-3", why));
    // In turn: no statistic named, a threshold of zero, one above 1, an unknown statistic, no
    // number, and characters left over after the number.
    for (const char* bad : {"0.05", "q=0", "q=1.5", "x=0.1", "p=", "q=0.05x"})
        EXPECT_FALSE(velmora::analysis::parseThreshold(bad, why)) << bad;
}

/// Every value of the statistics maps below `prefix` is finite.
void expectFiniteMaps(const std::string& out)
{
    for (const std::string& file : listFiles(out)) {
        if (file.find("_map.nii.gz") == std::string::npos)
            continue;
        const image::Image image = readNifti(out + "/" + file);
        for (float v : image.values)
            ASSERT_TRUE(std::isfinite(v)) << file;
    }
}

// The command line of a mode 3 run on exactly two runs: it reads bold[1] and events[1], so the
// design must simulate at least two. Callers append their own flags at the end.
std::vector<std::string> runArgs(const SimulatedStudy& files, const std::string& out)
{
    return {"run",      "--bold",        files.bold[0], "--bold",        files.bold[1],
            "--events", files.events[0], "--events",    files.events[1], "--mask",
            files.mask, "--mode",        "3",           "--out",         out};
}

// Runs the program itself, then scores its q map against the planted regions. The region image is
// read only for this scoring; the run is given the mask and never learns where the responses are.
TEST(VoxelStatistics, FdrMapFindsThePlantedRegionsAndFewSilentVoxels)
{
    TempDir dir;
    const StudyDesign design = demoSimulation();
    const SimulatedStudy files = writeSimulation(design, dir / "study");
    std::vector<std::string> args = runArgs(files, dir / "out");
    for (const char* a : {"--single-trial", "yes", "--threshold", "q=0.05", "--report"})
        args.push_back(a);
    const Completed r = runVelmora(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("voxels pass q=0.05"), std::string::npos) << r.err;

    // The report of a voxel mode: the summary, the maps, then the voxels by
    // coordinates in the table's order, colour ranges from the data.
    const std::string page = readFile(dir / "out/report.html");
    // A heading that is not found gives npos, the largest size_t. With the last heading known to
    // be present, the chain summary < maps < distributions < voxels can hold only if the other
    // three are present too, so they need no check of their own.
    const size_t summary = page.find("<h2>Summary</h2>"), maps = page.find("<h2>Latency maps</h2>"),
                 voxels = page.find("<h2>Voxels</h2>");
    ASSERT_NE(voxels, std::string::npos);
    EXPECT_LT(summary, maps);
    const size_t distributions = page.find("<h2>Distributions</h2>");
    EXPECT_LT(maps, distributions);
    EXPECT_LT(distributions, voxels);
    size_t histograms = 0;
    // Restarting one character after each hit moves the search on; starting again at the hit
    // itself would find the same place for ever.
    for (size_t at = page.find("class=\"histogram\""); at != std::string::npos;
         at = page.find("class=\"histogram\"", at + 1))
        histograms++;
    EXPECT_EQ(histograms, 4u);
    EXPECT_NE(page.find("passing (", distributions), std::string::npos);
    // This number follows from the demo design's grid and mask and has to change with them.
    EXPECT_NE(page.find("864 voxels analysed"), std::string::npos);
    EXPECT_NE(page.find("colour range: 2nd to 98th percentile"), std::string::npos);
    EXPECT_NE(page.find("href=\"latency_voxels.tsv\""), std::string::npos);
    // The first data row begins with the voxel's i, j and k in tab-separated cells. The same
    // triple must appear in the report below the Voxels heading, which ties the page to the table
    // without fixing the rest of its rows.
    std::istringstream table(readFile(dir / "out/latency_voxels.tsv"));
    std::string header, first;
    std::getline(table, header);
    std::getline(table, first);
    std::istringstream cells(first);
    std::string i, j, k;
    std::getline(cells, i, '\t');
    std::getline(cells, j, '\t');
    std::getline(cells, k, '\t');
    EXPECT_NE(page.find("<td class=\"ijk\">(" + i + ", " + j + ", " + k + ")</td>", voxels), std::string::npos);

    const image::Image rois = readNifti(files.rois);
    const image::Image q = readNifti(dir / "out/latency_contrast-flash_stat-q_desc-response_statmap.nii.gz");
    const image::Image onset = readNifti(dir / "out/latency_contrast-flash_stat-estimate_desc-onsetthresholded_statmap.nii.gz");
    const image::Image plain = readNifti(dir / "out/latency_desc-onset_map.nii.gz");
    int responsive = 0, found = 0, falsePositives = 0;
    for (size_t v = 0; v < q.values.size(); v++) {
        const bool planted = rois.values[v] > 0;
        // A NaN q compares false and so counts as not passing; the thresholded map is then
        // expected to hold 0 there.
        const bool passes = q.values[v] <= 0.05f;
        responsive += planted;
        found += planted && passes;
        falsePositives += !planted && passes;
        // The thresholded map keeps the plug-in's value where the voxel passes.
        EXPECT_EQ(onset.values[v], passes ? plain.values[v] : 0.0f);
    }
    // The share is the false positives over the voxels that pass, not over the silent ones, since
    // that is the quantity q controls. With 95 found and 5 false it is 5 / 100 = 0.05, which
    // already fails the strict bound below. The max avoids 0 / 0 when nothing passes.
    const double share = double(falsePositives) / double(std::max(1, found + falsePositives));
    std::printf("planted study: %d of %d responsive voxels found at q=0.05, %d false positives (share %.3f)\n", found,
                responsive, falsePositives, share);
    // The product is truncated to a whole voxel: of 55 responsive voxels 49.5 becomes 49, so 49
    // found are enough.
    EXPECT_GE(found, int(0.9 * responsive));
    EXPECT_LT(share, 0.05);
    expectFiniteMaps(dir / "out");
}

TEST(VoxelStatistics, AgreeWithAnIndependentComputation)
{
    const std::string python = pythonWithNibabel();
    // The empty path is tested first, so the scipy import is tried only with an interpreter that
    // was found. A machine without the packages skips the test and does not fail it.
    if (python.empty() || runPython(python, "import scipy.stats") != 0)
        GTEST_SKIP() << "python3 with nibabel, numpy and scipy is not installed (Debian: python3-nibabel, "
                        "python3-scipy); skipped";
    TempDir dir;
    StudyDesign design = smallDesign();
    design.noisePercent = 1.0;
    const SimulatedStudy files = writeSimulation(design, dir / "study");
    std::vector<std::string> args = runArgs(files, dir / "out");
    // The 0.1 is repeated in the script as stats.t.ppf(1 - 0.1 / 2, m), the 95 % quantile, so the
    // two must change together. The script reads the table of voxel trials and the table of voxel
    // fits and recomputes the statistics from those rows.
    for (const char* a : {"--single-trial", "yes", "--confidence", "0.1", "--voxel-trials"})
        args.push_back(a);
    const Completed r = runVelmora(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // numpy/scipy from the trial and fit tables, compared with the maps.
    const std::string script = R"PY(
import sys, csv, collections
import numpy as np, nibabel as nib
from scipy import stats
out = sys.argv[1] if len(sys.argv) > 1 else OUT
NAMES = {'goodfits': 'stat-count_desc-goodfits', 'responset': 'stat-t_desc-response',
         'responsep': 'stat-p_desc-response', 'responseq': 'stat-q_desc-response', 'fitr2': 'stat-rsquared'}
for f in ['onset', 'duration', 'timetopeak', 'amplitude']:
    NAMES[f + 'halfwidth'] = 'stat-halfwidth_desc-' + f + 'singletrial'
def load(name):
    image = nib.load(out + '/latency_contrast-flash_' + NAMES[name] + '_statmap.nii.gz')
    return np.asarray(image.dataobj, dtype=np.float64)
trials = collections.defaultdict(list)
for row in csv.DictReader(open(out + '/latency_voxeltrials.tsv'), delimiter='\t'):
    trials[(int(row['i']), int(row['j']), int(row['k']))].append(row)
fits = collections.defaultdict(lambda: collections.defaultdict(list))
for row in csv.DictReader(open(out + '/latency_voxelfits.tsv'), delimiter='\t'):
    fits[(int(row['i']), int(row['j']), int(row['k']))][int(row['run'])].append(row)
maps = {n: load(n) for n in ['goodfits', 'onsethalfwidth', 'durationhalfwidth', 'timetopeakhalfwidth',
                             'amplitudehalfwidth', 'responset', 'responsep', 'responseq', 'fitr2']}
worst = collections.defaultdict(float)
def check(name, ijk, expected, rel, eps=1e-6):
    # within float rounding: a relative tolerance plus a small absolute one;
    # no value (expected NaN) is NaN in the map
    got = maps[name][ijk]
    if np.isnan(expected) or np.isnan(got):
        worst[name] = max(worst[name], 0.0 if np.isnan(expected) and np.isnan(got) else 2.0)
        return
    worst[name] = max(worst[name], abs(got - expected) / (rel * abs(expected) + eps))
keys = sorted(trials)
pvals = []
for ijk in keys:
    rows = trials[ijk]
    amp = np.array([float(r['amplitude']) for r in rows])
    good = amp > 0
    check('goodfits', ijk, good.sum(), 0)
    for f in ['onset', 'duration', 'timetopeak', 'amplitude']:
        # the usable values of the measure (good fits, no negative time);
        # degrees of freedom: the good fits
        x = np.array([float(r[f]) for r in rows])[good]
        x = x[x >= 0]
        m, u = good.sum(), len(x)
        if m < 2 or u < 2:
            check(f + 'halfwidth', ijk, np.nan, 0)
        else:
            # avevarpos's squared standard error: (s2 - s1^2) / u / (u - 1)
            d = x - x.mean()
            sem2 = (np.sum(d * d) - np.sum(d) ** 2) / u / (u - 1)
            check(f + 'halfwidth', ijk, stats.t.ppf(1 - 0.1 / 2, m) * np.sqrt(max(sem2, 0)), 2e-4)
    resp = np.array([float(r['response']) for r in rows])
    t, p = stats.ttest_1samp(resp, 0.0, alternative='greater')
    check('responset', ijk, t, 1e-4)
    check('responsep', ijk, p, 1e-4, 1e-7)
    pvals.append(maps['responsep'][ijk])
    r2 = []
    for run, rows2 in fits[ijk].items():
        if rows2[0]['fit_good'] == '0':
            r2.append(0.0)
            continue
        w = np.array([float(r['average']) for r in rows2]); f = np.array([float(r['fit']) for r in rows2])
        tot = np.sum((w - w.mean()) ** 2)
        r2.append(max(0.0, 1 - np.sum((w - f) ** 2) / tot) if tot > 0 else 0.0)
    # no value where the average response fitted badly in every run
    anyGood = any(rows2[0]['fit_good'] == '1' for rows2 in fits[ijk].values())
    check('fitr2', ijk, np.mean(r2) if anyGood else np.nan, 1e-5)
# Benjamini-Hochberg in numpy: the running minimum of p * n / rank from the top.
pv = np.array(pvals, dtype=np.float64)
order = np.argsort(pv, kind='stable')
ranked = pv[order] * len(pv) / np.arange(1, len(pv) + 1)
q = np.empty_like(pv)
q[order] = np.minimum(1.0, np.minimum.accumulate(ranked[::-1])[::-1])
for ijk, qv in zip(keys, q):
    check('responseq', ijk, qv, 1e-5, 1e-7)
bad = {k: v for k, v in worst.items() if v > 1}
print('voxels', len(keys), 'worst (in tolerances)', dict(worst))
sys.exit(1 if bad or len(keys) != 40 else 0)
)PY";
    // Three conventions in the script are easy to break. The half-width takes the number of good
    // fits as its degrees of freedom, even when fewer values are usable. A run whose average
    // fitted badly counts as 0 in the mean R2, so runs with 0.8 and a bad fit give 0.4, while bad
    // fits in both give no value. The q values are derived from the p map itself, so an error in p
    // does not show up again as one in q.
    std::string output;
    // The assignment has to stand before the script, which falls back on OUT when it is run
    // without an argument.
    const std::string withOut = "OUT = '" + dir / "out" + "'\n" + script;
    // The script divides each deviation by its tolerance and fails above 1. For an expected t of 2
    // the tolerance is 1e-4 * 2 + 1e-6 = 2.01e-4, so a deviation of 1e-4 scores about 0.5. A NaN
    // on one side only scores 2 and fails; NaN on both sides scores 0.
    EXPECT_EQ(runPython(python, withOut, &output), 0) << output;
    std::printf("%s", output.c_str());
}

TEST(VoxelStatistics, NibabelReadsEveryImageWithItsMissingValuesAndIntents)
{
    const std::string python = pythonWithNibabel();
    if (python.empty())
        GTEST_SKIP() << "python3 with nibabel and numpy is not installed (Debian: python3-nibabel); skipped";
    // Per case: the run, the image of its analysed voxels, and whether an
    // infinite t (identical responses in every trial) must be capped.
    StudyDesign noiseless = smallDesign();
    // Without noise the trials of a planted voxel are identical, so their variance is 0 and t
    // grows without bound, while the silent voxels have neither a response nor a variance. One
    // study thus gives both the capped values and the missing ones.
    noiseless.noisePercent = 0;
    // Regions, one of them silent and noiseless: a flat window, a bad fit.
    StudyDesign silentRegion = demoSimulation();
    silentRegion.noisePercent = 0;
    // The last region keeps its label but responds with nothing, so its voxels are analysed and
    // get no estimate. The script insists on at least one such voxel, as the check from -1 to NaN
    // would otherwise compare nothing.
    silentRegion.responses.back().amplitudePercent = 0;
    struct Case {
        const char* name;
        StudyDesign design;
        // The mode and its value come first in each list: c.flags[1] is read below to tell the
        // script whether this is a region run.
        std::vector<std::string> flags;  // after --bold/--events
        bool maskAnalysed;               // the analysed voxels: the mask's, else the regions'
        // Checked in both directions: the script fails when a cap is expected and absent, and also
        // when one appears in a case that expects none.
        bool cappedT;
    };
    const std::vector<Case> cases = {
        {"mask, single trials, threshold", demoSimulation(),
         {"--mode", "3", "--single-trial", "yes", "--threshold", "q=0.05"}, true, false},
        // (Noiseless series as read: the preparation's rounding would make
        // the identical responses differ in the last bit.)
        {"voxels in the regions, one silent", silentRegion,
         {"--mode", "2", "--single-trial", "no", "--high-pass", "none", "--detrend", "none"}, false, true},
        {"regions, one silent", silentRegion, {"--mode", "1", "--single-trial", "yes"}, false, false},
        {"noiseless: infinite t and voxels without a t", noiseless,
         {"--mode", "3", "--single-trial", "yes", "--high-pass", "none", "--detrend", "none"}, true, true},
    };
    // Conditions that fail are collected and printed together, and the exit status is 1 if there
    // are any. For each plug-in map the rule is: -1 inside the analysed voxels becomes NaN with
    // valid 0, 0 outside stays 0 with valid 0, and another value such as 2.5 stays as it is with
    // valid 1.
    const std::string script = R"PY(
import glob, json, re
import numpy as np, nibabel as nib
problems = []
def need(ok, what):
    if not ok:
        problems.append(what)
analysed = np.asarray(nib.load(ANALYSED).dataobj) != 0
side = json.load(open(OUT + '/latency.json'))
plugin = np.asarray(nib.load(OUT + '/latency.nii.gz').dataobj)
need(plugin.ndim == 4 and side['MissingValue'] == -1, 'the 4D image keeps the plug-in values and says so')
missing = 0
for m, label in enumerate(side['MapDesc']):
    p = plugin[..., m]
    need(np.all(p[~analysed] == 0), label + ': the plug-in writes 0 outside the analysed voxels')
    image = nib.load(OUT + '/latency_desc-' + label + '_map.nii.gz')
    d = np.asarray(image.dataobj)
    expected = np.where(analysed, np.where(p == -1, np.nan, p), 0).astype(np.float32)
    need(np.array_equal(d, expected, equal_nan=True), label + ': NaN for -1 inside, 0 outside, else the value')
    need(not np.any(d == -1), label + ': no -1')
    need(image.header.get_intent()[0] == 'estimate', label + ': intent estimate')
    missing += int(np.isnan(d).sum())
    valid = nib.load(OUT + '/latency_desc-' + label + 'valid_mask.nii.gz')
    need(valid.get_data_dtype() == np.uint8, label + ': the mask is uint8')
    need(np.array_equal(np.asarray(valid.dataobj) == 1, analysed & (p != -1)), label + ': the mask agrees with -1')
need(missing > 0, 'the fixture has analysed voxels without an estimate')
pattern = re.compile(r'latency_contrast-flash_stat-(t|p|q|rsquared|count|halfwidth|estimate)(_desc-[a-z]+)?_statmap')
statmaps = sorted(glob.glob(OUT + '/*_statmap.nii.gz'))
need(len(statmaps) == 0 if REGIONS else len(statmaps) >= 4, 'statistics maps in the voxel modes')
capped = 0
for f in statmaps:
    name = f.split('/')[-1][:-len('.nii.gz')]
    need(pattern.fullmatch(name) is not None, name + ': a BIDS statistics name')
    image = nib.load(f)
    js = json.load(open(f[:-len('.nii.gz')] + '.json'))
    d = np.asarray(image.dataobj, dtype=np.float64)
    need(not np.any(np.isinf(d)) and not np.any(np.abs(d[np.isfinite(d)]) > 1e30), name + ': no infinite value')
    need(np.all(d[~analysed] == js['BackgroundValue']), name + ': the background outside')
    stat = name.split('_stat-')[1].split('_')[0]
    intent = image.header.get_intent()
    if stat == 't':
        need(intent[0] == 't test' and intent[1][0] == js['DegreesOfFreedom'] > 0, name + ': t intent with df')
        need(np.nanmax(np.abs(d)) <= js['CappedAt'], name + ': capped')
        capped += int(np.sum(np.abs(d) == js['CappedAt']))
        need(np.isnan(d[analysed]).sum() == np.isnan(np.asarray(nib.load(f.replace('stat-t', 'stat-p')).dataobj)).sum(),
             name + ': no t exactly where no p')
    elif stat in ('p', 'q'):
        need(intent[0] == 'p value', name + ': p-value intent')
        need(np.all((d[np.isfinite(d)] >= 0) & (d[np.isfinite(d)] <= 1)), name + ': probabilities')
    elif stat in ('halfwidth', 'estimate'):
        need(not np.any(d == -1), name + ': no -1')
need((capped > 0) == CAPPED, 'an infinite t is capped' if CAPPED else 'no t is capped')
print('\n'.join(problems))
raise SystemExit(1 if problems else 0)
)PY";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own directory, because the script collects the statistics maps by
        // pattern and would count those of an earlier case.
        TempDir dir;
        const SimulatedStudy files = writeSimulation(c.design, dir / "study");
        Args args = {"run", "--bold", files.bold[0], "--bold", files.bold[1], "--events", files.events[0],
                     "--events", files.events[1], "--out", dir / "out"};
        if (c.maskAnalysed)
            args = argsWith(args, {"--mask", files.mask});
        else
            args = argsWith(args, {"--rois", files.rois, "--roi-names", files.roiNames});
        const Completed r = runVelmora(argsWith(args, c.flags));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string output;
        // The script's settings are written in front of it as Python literals, hence True and
        // False with capitals. ANALYSED names the image whose nonzero voxels count as analysed,
        // which must be the one given to the run above. With REGIONS the script expects no
        // statistics maps at all, otherwise at least four.
        const std::string head = "OUT = '" + dir / "out" + "'\nANALYSED = '" + (c.maskAnalysed ? files.mask : files.rois) +
                                 "'\nREGIONS = " + (std::string(c.flags[1]) == "1" ? "True" : "False") +
                                 "\nCAPPED = " + (c.cappedT ? "True" : "False") + "\n";
        EXPECT_EQ(runPython(python, head + script, &output), 0) << output;
    }
}

TEST(VoxelStatistics, DegenerateStudiesGiveFiniteDocumentedValues)
{
    // No response and no noise: every window is flat, every fit bad.
    StudyDesign silent = smallDesign();
    // With both the noise and the amplitude at zero the series carry nothing to fit. VoxelRun
    // turns the high-pass filter and the detrending off, so no rounding from them disturbs the
    // flat windows.
    silent.noisePercent = 0;
    silent.responses[0].amplitudePercent = 0;
    // One trial per run.
    StudyDesign oneTrial = smallDesign();
    oneTrial.trialsPerRun = 1;
    // A single run works here because VoxelRun passes on the whole file lists; runArgs would index
    // a second run.
    oneTrial.runs = 1;
    oneTrial.tailS = 30;
    // A single voxel.
    StudyDesign single = smallDesign();
    single.nx = single.ny = single.nz = 1;
    // The response shrinks with the grid, as smallDesign's box of 2 x 2 voxels would reach beyond
    // a single voxel.
    single.responses[0].sx = single.responses[0].sy = single.responses[0].sz = 1;
    struct Case {
        const char* name;
        StudyDesign design;
    };
    for (const Case& c : {Case{"every fit bad", silent}, Case{"one trial", oneTrial}, Case{"one voxel", single}}) {
        SCOPED_TRACE(c.name);
        const VoxelRun run(c.design, 3, {{AnswerKey::SingleTrial, "yes"}});
        ASSERT_EQ(run.session.exitStatus, 0);
        const VoxelResults r = run.analyse(3);
        ASSERT_EQ(r.units(), c.design.nx * c.design.ny * c.design.nz);
        for (size_t u = 0; u < size_t(r.units()); u++) {
            const velmora::analysis::VoxelStatistics& s = r.statistics;
            // In these results a missing half-width is -1, an ordinary finite number; it is in the
            // written images that the scripts above expect NaN. This loop therefore accepts -1 and
            // rejects NaN and infinity.
            for (float v : {s.goodFits[u], s.responseT[u], s.responseP[u], s.responseQ[u], s.fitR2[u],
                            s.halfWidth[0][u], s.halfWidth[3][u]})
                ASSERT_TRUE(std::isfinite(v));
            // The name selects the expectations, so a case renamed in the list above must be
            // renamed here too.
            if (std::string(c.name) == "every fit bad") {
                EXPECT_EQ(s.goodFits[u], 0.0f);
                EXPECT_EQ(s.halfWidth[3][u], -1.0f);
                // Mean and variance are both 0, which would make t 0 / 0; the documented value is
                // t = 0 with p = 1, no evidence of a response. If each of the 40 voxels has p = 1,
                // the last step is 1 * 40 / 40 = 1 and the running minimum keeps q at 1
                // throughout.
                EXPECT_EQ(s.responseT[u], 0.0f);
                EXPECT_EQ(s.responseP[u], 1.0f);
                EXPECT_EQ(s.responseQ[u], 1.0f);
                EXPECT_EQ(s.fitR2[u], 0.0f);
            }
            if (std::string(c.name) == "one trial") {
                EXPECT_EQ(s.halfWidth[0][u], -1.0f);  // no interval from one trial
                // One trial leaves n - 1 = 0 degrees of freedom, so there is no variance to divide
                // by and the same neutral pair, t = 0 and p = 1, is expected even though a
                // response was planted.
                EXPECT_EQ(s.responseT[u], 0.0f);
                EXPECT_EQ(s.responseP[u], 1.0f);
            }
        }
    }
}

}  // namespace

// The viewer's curves: a subset of units, estimated on its own, gives each
// unit's average response and fit as the whole run's details hold them
// (unit 0 among them, whose single-trial windows the plug-in cuts
// differently), and its outputs are the fit's own breakpoints.
TEST(VoxelStatistics, CurvesOfSomeUnitsEqualTheWholeRunsDetails)
{
    const VoxelRun run(smallDesign(), 3, {{AnswerKey::SingleTrial, "yes"}, {AnswerKey::Factor, "2"}});
    std::string why;
    const std::optional<VoxelResults> all =
        velmora::analysis::analyseVoxelRun(*run.session.workspace, std::nullopt, 2, true, why);
    ASSERT_TRUE(all) << why;
    const velmora::analysis::VoxelEstimates& e = all->estimates;
    // The first unit, one from the middle and the last: the gaps between them show a mix-up of a
    // unit's position in this list with its number in the study.
    const std::vector<int> units = {0, 3, e.units - 1};
    for (int threads : {1, 3}) {
        const auto curves = velmora::analysis::estimateUnitCurves(all->run.study, all->run.settings, units, threads);
        ASSERT_EQ(curves.size(), units.size());
        for (size_t c = 0; c < units.size(); c++) {
            SCOPED_TRACE("unit " + std::to_string(units[c]) + ", threads " + std::to_string(threads));
            ASSERT_EQ(curves[c].unit, units[c]);
            ASSERT_EQ(int(curves[c].passes.size()), e.passes);
            for (int P = 0; P < e.passes; P++) {
                const auto& p = curves[c].passes[size_t(P)];
                // The details are laid out unit by unit, n samples each, and n may differ between
                // runs. With n = 28, sample 5 of unit 3 is at 3 * 28 + 5 = 89, whereas the curve
                // of that unit starts at 0.
                const size_t n = size_t(e.windowLengths[size_t(P)]);
                ASSERT_EQ(size_t(p.length), n);
                ASSERT_EQ(p.trials.size(), n * size_t(e.trialCounts[size_t(P)]));
                for (size_t k = 0; k < n; k++) {
                    EXPECT_TRUE(sameBits(p.average[k], e.averageWindows[size_t(P)][size_t(units[c]) * n + k])) << k;
                    EXPECT_TRUE(sameBits(p.fit[k], e.averageFits[size_t(P)][size_t(units[c]) * n + k])) << k;
                }
                // Field 3 is the amplitude, which is above 0 only for a good fit, and field 0 is
                // the onset in seconds. After a bad fit there is no onset to compare, so the block
                // is skipped.
                if (e.averageAt(P, 3, units[c]) > 0.0f) {  // a good fit: its onset is i1's
                    // The breakpoints count steps of the interpolated grid, so TR is divided by
                    // the factor. At a TR of 1000 ms and factor 2 a step is 500 ms, and an i1 of 4
                    // gives (4 * 500 + 100) / 1000 = 2.1 s.
                    const float dtMs = float(all->run.study.trMs) / float(all->run.settings.interpolationFactor);
                    EXPECT_FLOAT_EQ(e.averageAt(P, 0, units[c]),
                                    (float(p.fitOutputs.i1) * dtMs + 100.0f) / 1000.0f);
                    EXPECT_LE(p.fitOutputs.i1, p.fitOutputs.i2);
                    EXPECT_LE(p.fitOutputs.i2, p.fitOutputs.i3);
                    EXPECT_LE(p.fitOutputs.i3, p.fitOutputs.i4);
                }
            }
        }
    }
}

// Which units the viewer embeds curves for: all when they fit, else the
// priority units up to three quarters of the budget and an even sample of
// the others, never more than the budget, in unit order.
TEST(VoxelStatistics, ViewerCurveUnitsUnderTheBudget)
{
    using velmora::viewer::curveUnits;
    // Five units at 10 each cost exactly the budget of 50, which still counts as fitting, so the
    // priority list plays no part.
    EXPECT_EQ(curveUnits(5, {4}, 10, 50), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(curveUnits(5, {}, 0, 0).size(), 5u);  // records without data cost nothing
    struct Case {
        int units;
        std::vector<int> priority;
        size_t capacity;
    };
    std::vector<int> many;
    // Gives 334 units from 999 down to 0 in steps of 3. The descending order makes priority order
    // differ from unit order, so the result has to be sorted again after the first of them are
    // taken.
    for (int u = 999; u >= 0; u -= 3)
        many.push_back(u);
    for (const Case& c : {Case{100, {7, 9}, 10}, Case{1000, many, 40}, Case{1000, {}, 64}, Case{10, {1, 2}, 1}}) {
        SCOPED_TRACE(std::to_string(c.units) + " units, capacity " + std::to_string(c.capacity));
        // A unit costs 100 and the budget is 99 above a whole number of them, so the division must
        // round down: capacity 10 gives 1099, which pays for 10 units and not for 11.
        const std::vector<int> chosen = curveUnits(c.units, c.priority, 100, c.capacity * 100 + 99);
        EXPECT_EQ(chosen.size(), c.capacity);
        EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
        // In a sorted list equal units are neighbours, so finding no equal pair proves that no
        // unit was chosen twice.
        EXPECT_EQ(std::adjacent_find(chosen.begin(), chosen.end()), chosen.end());
        // Whole-number arithmetic: capacity 40 reserves 30 places for priority units and capacity
        // 10 reserves 7, of which the two given fill only 2. Capacity 1 reserves 3 / 4 = 0, so
        // there no priority unit is guaranteed.
        const size_t first = std::min(c.priority.size(), c.capacity * 3 / 4);
        for (size_t k = 0; k < first; k++)
            EXPECT_TRUE(std::binary_search(chosen.begin(), chosen.end(), c.priority[k])) << c.priority[k];
        // The others are spread: none of the gaps between them is more than twice the even gap.
        std::vector<int> others;
        // Only the guaranteed priority units are taken out. One further down the priority list
        // that was picked as part of the even sample counts among the others.
        for (int u : chosen)
            if (std::find(c.priority.begin(), c.priority.begin() + long(first), u) == c.priority.begin() + long(first))
                others.push_back(u);
        if (others.size() > 2) {
            // For 1000 units with 10 others the even gap is 100, so neighbours may lie up to 202
            // apart; the 2 added at the end allows for rounding to whole units.
            const double even = double(c.units) / double(others.size());
            for (size_t k = 1; k < others.size(); k++)
                EXPECT_LE(others[k] - others[k - 1], 2 * even + 2) << others[k - 1] << " " << others[k];
        }
    }
}
