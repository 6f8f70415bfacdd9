// velmora run --contrast and --intervals: each condition's folder is that
// condition's own run, the contrast's files are named and laid out as
// documented, bad requests stop before anything is written, and the edge
// cases (one trial per run, a condition missing from a run, every fit bad,
// regions) say what they cannot give.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"
#include "host/outputs/output_names.h"
#include "host/simulation/simulate.h"
#include "study_fixture.h"

namespace {

using namespace velmora::clitest;
using namespace velmora::cli;

// Runs the built program on small simulated studies and checks its contrast and interval tables,
// images and report pages against each other, against single-condition runs and against the
// planted responses. TwoConditionStudy plants a second condition 1 s later, so an onset effect can
// be judged against a known number. The tables are read through rows() and addressed by fixed
// column numbers or by header name, so the order of the columns matters. The order of the measures
// in kMeasures is the order of their column groups in the contrast table.
const char* const kMeasures[] = {"onset", "duration", "timetopeak", "amplitude"};

/// A small two-condition study: trials alternate between congruent and
/// incongruent, whose responses start 1 s later.
struct TwoConditionStudy {
    // The folder is removed with the study, so the paths in files can be used only while the
    // object lives.
    TempDir dir;
    StudyDesign design;
    SimulatedStudy files;

    explicit TwoConditionStudy(double amplitude = 2.0, double noise = 0.3)
    {
        // The demo design supplies every setting that is not changed below.
        design = demoSimulation();
        design.nx = 6;
        design.ny = 5;
        design.nz = 2;
        // The trials alternate between the two conditions, so each run has 4 of each and the two
        // runs together 8. The trial counts checked in the contrast table follow from this.
        design.trialsPerRun = 8;
        design.noisePercent = noise;
        design.task = "flash";
        design.condition = "congruent";
        design.secondCondition = "incongruent";
        design.secondShiftS = 1;
        design.responses.resize(2);
        // The first region has 2 x 2 x 2 = 8 voxels and the second, further down, 2 x 2 x 1 = 4.
        // They do not overlap, which gives the 12 rows expected of a region-limited table.
        design.responses[0].x0 = design.responses[0].y0 = design.responses[0].z0 = 0;
        design.responses[0].sx = design.responses[0].sy = design.responses[0].sz = 2;
        design.responses[1].x0 = design.responses[1].y0 = 3;
        design.responses[1].z0 = 0;
        design.responses[1].sx = design.responses[1].sy = 2;
        design.responses[1].sz = 1;
        // An amplitude of 0 together with no noise gives the flat study of the edge cases.
        for (PlantedResponse& r : design.responses)
            r.amplitudePercent = amplitude;
        files = writeSimulation(design, dir / "study");
    }

    /// `velmora run` on it in access mode `mode`, into `out`.
    Args args(const std::string& mode, const std::string& out) const
    {
        // The value of --out can be swapped later with argsReplaced; further options go at the end
        // with argsWith.
        Args a = {"run", "--bold", files.bold[0], "--bold", files.bold[1], "--events", files.events[0],
                  "--events", files.events[1], "--mode", mode, "--factor", "2", "--single-trial", "no", "--out", out};
        // Mode 3 gets a mask, while the other modes used here get the regions and their names.
        if (mode == "3")
            return argsWith(a, {"--mask", files.mask});
        return argsWith(a, {"--rois", files.rois, "--roi-names", files.roiNames});
    }
};

std::vector<std::string> split(const std::string& line, char sep = '\t')
{
    std::vector<std::string> cells;
    std::stringstream in(line);
    // getline gives no cell after a final separator: "a", tab, "b", tab splits into two cells, and
    // an empty line into none.
    for (std::string cell; std::getline(in, cell, sep);)
        cells.push_back(cell);
    return cells;
}

std::vector<std::vector<std::string>> rows(const std::string& tsv)
{
    std::vector<std::vector<std::string>> out;
    std::stringstream in(tsv);
    // An empty or missing file gives no rows at all, so the tests assert the row count before they
    // index into the table.
    for (std::string line; std::getline(in, line);)
        out.push_back(split(line));
    return out;
}

// One mode 2 run supplies the table and images checked at the end. Between them come 2 modes x 3
// thread counts = 6 contrast runs, compared with 2 modes x 2 conditions = 4 runs of a single
// condition.
TEST(Contrast, EachConditionsFolderIsItsOwnRunAndTheContrastLiesBesideThem)
{
    const TwoConditionStudy study;
    const std::string out = study.dir / "out";
    const Args base = argsWith(study.args("2", out), {"--intervals", "60"});
    const Completed r = runVelmora(argsWith(base, {"--contrast", "incongruent-congruent"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing with an empty list, rather than asking whether it is empty, prints the unexpected
    // lines on failure.
    EXPECT_EQ(problemLines(r.err), std::vector<std::string>()) << r.err;

    // Each condition's folder holds, byte for byte, what `velmora run
    // --condition C` writes (its intervals, interval maps and the voxel
    // table's interval columns included), in both voxel modes and whatever
    // the thread count of the contrast run; the contrast's own files do
    // not depend on the thread count either.
    for (const std::string mode : {"2", "3"}) {
        // The --out given here is never written to: both runs built from these arguments replace
        // it.
        const Args modeBase = argsWith(study.args(mode, study.dir / ("out-" + mode)), {"--intervals", "60"});
        // Made anew for each mode, as the contrast files are compared between thread counts but
        // not between modes.
        std::map<std::string, std::string> contrastFiles;
        for (const std::string threads : {"1", "3", "8"}) {
            const std::string run = study.dir / ("contrast-" + mode + "-" + threads);
            const Completed c = runVelmora(argsWith(argsReplaced(modeBase, "--out", run),
                                                    {"--contrast", "incongruent-congruent", "--threads", threads}));
            ASSERT_EQ(c.status, 0) << c.err;
            for (const std::string& f : listFiles(run)) {
                if (f.find("_contrast-") == std::string::npos)
                    continue;
                // The first thread count fills the map and is then compared with itself; the real
                // checks are those of 3 and 8 threads against 1.
                if (contrastFiles.count(f) == 0)
                    contrastFiles[f] = readFile(run + "/" + f);
                EXPECT_TRUE(readFile(run + "/" + f) == contrastFiles[f]) << f << " differs at " << threads;
            }
            for (const std::string condition : {"congruent", "incongruent"}) {
                SCOPED_TRACE("mode " + mode + ", " + threads + " threads, " + condition);
                const std::string alone = study.dir / ("alone-" + mode + "-" + condition);
                // The single-condition run is made only in the first pass and has no --threads
                // option. The later passes compare with the same folder.
                if (threads == "1") {
                    const Completed one =
                        runVelmora(argsWith(argsReplaced(modeBase, "--out", alone), {"--condition", condition}));
                    ASSERT_EQ(one.status, 0) << one.err;
                }
                const std::string folder = run + "/condition-" + condition;
                const std::vector<std::string> files = listFiles(folder);
                // The names must agree before the contents are compared, since the loop below
                // takes them from one folder and reads them in both.
                ASSERT_EQ(files, listFiles(alone));
                // Without this check, two runs that both lacked the interval files would still
                // count as equal.
                for (const char* expected : {"_intervals.tsv", "_stat-cilower_desc-onset_statmap.nii.gz"})
                    EXPECT_NE(std::find_if(files.begin(), files.end(),
                                           [&](const std::string& f) { return f.find(expected) != std::string::npos; }),
                              files.end())
                        << expected;
                // Comparing inside EXPECT_TRUE keeps the bytes of compressed images out of the
                // failure message.
                for (const std::string& f : files)
                    EXPECT_TRUE(readFile(folder + "/" + f) == readFile(alone + "/" + f)) << f << " differs";
            }
        }
        // Had no contrast file been written, the comparison above would have passed with nothing
        // compared.
        EXPECT_FALSE(contrastFiles.empty());
    }

    // The contrast: every statistics image with its sidecar, and the table
    // with a data dictionary entry for every column.
    const std::string prefix = out + "/latency";
    const std::string label = contrastLabel("incongruent", "congruent");
    // Six statistics of four measures make 24 images, each with its own sidecar.
    for (const char* stat : {"effect", "se", "cilower", "ciupper", "p", "q"})
        for (const char* m : kMeasures) {
            const std::string base = statmapBase(prefix, label, stat, m);
            EXPECT_TRUE(exists(base + ".nii.gz") && exists(base + ".json")) << base;
        }
    const std::string table = prefix + "_contrast-" + label + "_intervals";
    const auto t = rows(readFile(table + ".tsv"));
    ASSERT_GE(t.size(), 2u);
    // Eight leading columns and 4 x 9 = 36 for the measures make 44. Counted from 0, trials_a is
    // column 6, trials_b 7, onset_a 8, onset_b 9 and onset_effect 10; the checks below use these
    // numbers.
    std::vector<std::string> expected = {"i", "j", "k", "x_mm", "y_mm", "z_mm", "trials_a", "trials_b"};
    for (const char* m : kMeasures)
        for (const char* s : {"_a", "_b", "_effect", "_se", "_cilower", "_ciupper", "_p", "_q", "_permutations"})
            expected.push_back(std::string(m) + s);
    // The whole header is compared in order, which is what makes the fixed column numbers below
    // valid.
    EXPECT_EQ(t[0], expected);
    const nlohmann::json dictionary = nlohmann::json::parse(readFile(table + ".json"));
    for (const std::string& column : t[0])
        EXPECT_TRUE(dictionary.contains(column)) << column;
    // One row per voxel of the two regions (8 + 4), 8 trials of each
    // condition over the two runs.
    EXPECT_EQ(t.size(), 1u + 12u);
    EXPECT_EQ(t[1][6], "8");
    EXPECT_EQ(t[1][7], "8");
    // The planted 1 s difference: the effect of a responding voxel is near 1 s.
    int near = 0;
    // The test for n/a has to come first, because stod throws on text that is not a number.
    for (size_t i = 1; i < t.size(); i++)
        near += t[i][10] != "n/a" && std::abs(std::stod(t[i][10]) - 1.0) <= 0.5;
    // At least 9 of the 12 voxels must lie between 0.5 and 1.5 s, which leaves room for three that
    // the noise spoils.
    EXPECT_GE(near, 9) << readFile(table + ".tsv");

    // The images: NaN where a unit has no value, 0 outside the analysed
    // voxels, as nibabel reads them.
    const std::string python = pythonWithNibabel();
    // The skip comes after the table checks, so those still run on a machine without nibabel.
    if (python.empty())
        GTEST_SKIP() << "no Python with nibabel";
    // A failed Python assert ends the script with a nonzero status and its message in output.
    // Outside the regions a NaN fails too, as it does not equal 0; inside, NaN is left out before
    // the values are compared.
    const std::string check = "import nibabel as nib, numpy as np\n"
                              "e = nib.load('" + statmapBase(prefix, label, "effect", "onset") + ".nii.gz').get_fdata()\n"
                              "rois = nib.load('" + study.files.rois + "').get_fdata() > 0\n"
                              "assert e.shape == rois.shape, e.shape\n"
                              "assert (e[~rois] == 0).all()\n"
                              "inside = e[rois]\n"
                              "assert np.isfinite(inside).sum() >= 9, inside\n"
                              "assert (np.abs(inside[np.isfinite(inside)] - 1) <= 0.5).sum() >= 9, inside\n";
    std::string output;
    EXPECT_EQ(runPython(python, check, &output), 0) << output;
}

TEST(Contrast, ItsPageShowsEachRegionsDifferenceAndSumsUpTheVoxels)
{
    const TwoConditionStudy study;
    const std::string label = contrastLabel("incongruent", "congruent");
    // Mode 1 gives a table with one row per region, and mode 3 one row per voxel, which the page
    // sums up instead of listing.
    for (const std::string mode : {"1", "3"}) {
        SCOPED_TRACE(mode);
        const std::string out = study.dir / ("page-" + mode);
        const Completed r = runVelmora(
            argsWith(study.args(mode, out), {"--contrast", "incongruent-congruent", "--report", "--intervals", "60"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("velmora: report written: " + out + "/report.html"), std::string::npos) << r.err;
        const std::string page = readFile(out + "/report.html");
        EXPECT_NE(page.find("<h2>Contrast incongruent − congruent</h2>"), std::string::npos);
        for (const char* condition : {"congruent", "incongruent"}) {
            const std::string link = std::string("condition-") + condition + "/report.html";
            EXPECT_NE(page.find("<a href=\"" + link + "\">"), std::string::npos) << link;
            EXPECT_TRUE(exists(out + "/" + link)) << link;
        }
        const auto t = rows(readFile(out + "/latency_contrast-" + label + "_intervals.tsv"));
        ASSERT_GE(t.size(), 2u);
        // Gives the column of a header name. An unknown name gives the number of columns, one past
        // the last cell, so the names asked for must exist.
        const auto at = [&](const std::string& name) {
            return size_t(std::find(t[0].begin(), t[0].end(), name) - t[0].begin());
        };
        size_t found = 0;
        for (size_t row = 1; row < t.size(); row++) {
            const std::string q = t[row][at("onset_q")];
            // A q of exactly 0.05 counts as found, and n/a never does.
            const bool passes = q != "n/a" && std::stod(q) <= 0.05;
            found += passes;
            // The count above is needed in both modes, so the skip comes after it; only the region
            // page has a cell for every row.
            if (mode != "1")
                continue;
            // Each region's onset: the table's difference, interval, p and q.
            const std::string cells = std::string("<td") + (passes ? " class=\"found\"" : "") + ">" +
                                      t[row][at("onset_effect")] + " [" + t[row][at("onset_cilower")] + ", " +
                                      t[row][at("onset_ciupper")] + "]</td><td>" + t[row][at("onset_p")] +
                                      "</td><td>" + q + "</td>";
            // The name cell marks where a region's row starts on the page, so the values are tied
            // to the right region.
            const size_t name = page.find("<td class=\"name\">" + t[row][at("name")] + "</td>");
            ASSERT_NE(name, std::string::npos) << t[row][at("name")];
            // Searching from name + 1 steps over the name's own cell to the next one, which must
            // be the onset. The expected text has to start exactly there, so a value that appears
            // elsewhere on the page does not count.
            EXPECT_EQ(page.compare(page.find("<td", name + 1), cells.size(), cells), 0) << cells;
        }
        if (mode == "3") {
            // The voxels summed up: as many found as the table and the run's line say.
            const std::string line = "onset differs at q <= 0.05 in " + std::to_string(found) + " of " +
                                     std::to_string(t.size() - 1) + " voxels";
            EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
            EXPECT_NE(page.find("<td class=\"name\">onset (s)</td><td>"), std::string::npos);
            EXPECT_NE(page.find(" of " + std::to_string(t.size() - 1) + "</td><td>" + std::to_string(found) + "</td>"),
                      std::string::npos);
        }
    }
}

TEST(Contrast, BadRequestsStopWithOneLineBeforeAnythingIsWritten)
{
    const TwoConditionStudy study;
    // All cases share this folder, which works because none of them may create it.
    const std::string out = study.dir / "out";
    struct Case {
        Args extra;
        std::string says;
    };
    // Each case holds the options added to a valid run and a part of the message expected for
    // them.
    const std::vector<Case> cases = {
        {{"--contrast", "nosuch-congruent"}, "--contrast: 'nosuch-congruent' is not A-B with A and B trial types"},
        {{"--contrast", "congruent"}, "is not A-B"},
        {{"--contrast", "congruent-congruent"}, "compares a trial type with itself"},
        {{"--contrast", "incongruent-congruent", "--condition", "congruent"}, "--condition: cannot go with --contrast"},
        {{"--contrast", "incongruent-congruent", "--maps-out", "m.nii.gz"}, "--maps-out: cannot go with --contrast"},
        {{"--contrast", "incongruent-congruent", "--intervals", "none"}, "--intervals: none cannot go with --contrast"},
        {{"--contrast", "incongruent-congruent", "--glm-fir", "8"}, "--glm-fir: cannot go with --contrast"},
        {{"--intervals", "5"}, "--intervals: '5': give a number of resamples from 20"},
        {{"--intervals", "many"}, "--intervals: 'many'"},
        {{"--report-band", "sideways"}, "--report-band: 'sideways' is neither single-trial nor average-trial"},
        {{"--report-band", "average-trial", "--intervals", "none"},
         "--report-band: average-trial draws the intervals of the average-trial estimates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.back());
        const Completed r = runVelmora(argsWith(study.args("3", out), c.extra));
        // Status 2 stands for a request refused at the start; a run that fails later ends with 1,
        // as in the edge cases below.
        EXPECT_EQ(r.status, 2) << r.err;
        const std::vector<std::string> problems = problemLines(r.err);
        // An assertion, because the next line reads the first problem.
        ASSERT_EQ(problems.size(), 1u) << r.err;
        EXPECT_NE(problems[0].find(c.says), std::string::npos) << problems[0];
        EXPECT_FALSE(exists(out)) << "something was written";
    }
}

/// The study's events rewritten: every trial of trial type `from` at a
/// position in `positions` (per run, 0-based among that type's trials)
/// becomes `to`.
void relabel(const TwoConditionStudy& study, const std::string& from, const std::string& to,
             const std::vector<std::vector<int>>& positions)
{
    // Each events file is rewritten in place, so the study stays changed for every later run on
    // it. positions needs an entry for each run, an empty one where nothing is renamed.
    for (size_t run = 0; run < study.files.events.size(); run++) {
        const auto lines = rows(readFile(study.files.events[run]));
        std::string text;
        // Counting starts again in each run. With {{0}, {1}} the first matching trial of run 1 and
        // the second of run 2 are renamed.
        int seen = 0;
        for (const auto& cells : lines) {
            std::vector<std::string> c = cells;
            // The header passes through unchanged, since its third cell is a column name and not
            // the trial type looked for.
            if (c.size() == 3 && c[2] == from) {
                if (std::find(positions[run].begin(), positions[run].end(), seen) != positions[run].end())
                    c[2] = to;
                // Renamed trials are counted too, so the positions refer to the order before any
                // change: {0, 1} means the first two.
                seen++;
            }
            // Exactly three columns are written back, so each row must have at least that many.
            text += c[0] + "\t" + c[1] + "\t" + c[2] + "\n";
        }
        writeFile(study.files.events[run], text);
    }
}

// Each block makes its own study, because relabel changes the events files and one case would
// otherwise spoil the next.
TEST(Contrast, EdgeCasesSayWhatTheyCannotGive)
{
    {
        SCOPED_TRACE("a condition with one trial in each run: its estimate, no interval, said");
        const TwoConditionStudy study;
        // This leaves 'rare' with one trial in each run, two in all, and 'congruent' with the
        // other three of each run.
        relabel(study, "congruent", "rare", {{0}, {1}});
        const std::string out = study.dir / "out";
        const Completed r = runVelmora(argsWith(study.args("2", out), {"--contrast", "incongruent-rare", "--intervals", "40"}));
        ASSERT_EQ(r.status, 0) << r.err;
        // The run still succeeds: the missing interval is reported in a note, and the estimate is
        // written all the same.
        EXPECT_NE(r.err.find("velmora: no intervals of trial_type 'rare': run 1 has 1 trial of it"), std::string::npos)
            << r.err;
        const auto t = rows(readFile(out + "/condition-rare/latency_contrast-rare_intervals.tsv"));
        ASSERT_GE(t.size(), 2u);
        // Six columns for the voxel's place come first here, so trials is column 6, onset 7, its
        // standard error 8, its limits 9 and 10, and its resamples 11.
        EXPECT_EQ(t[1][6], "2");       // trials
        EXPECT_NE(t[1][7], "n/a");     // onset: the plug-in's estimate
        EXPECT_EQ(t[1][9], "n/a");     // onset_cilower
        EXPECT_EQ(t[1][11], "0");      // onset_resamples
    }
    {
        SCOPED_TRACE("a condition missing from a run: the plug-in's run of it ends early, no contrast");
        const TwoConditionStudy study;
        // Two trials are renamed in run 1 and none in run 2, so the second run has no 'rare' trial
        // at all.
        relabel(study, "congruent", "rare", {{0, 1}, {}});
        const std::string out = study.dir / "out";
        const Completed r = runVelmora(argsWith(study.args("2", out), {"--contrast", "rare-incongruent"}));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(problemLines(r.err).empty()) << r.err;
        EXPECT_FALSE(exists(out + "/latency_contrast-rareMinusincongruent_intervals.tsv"));
    }
    {
        SCOPED_TRACE("every fit bad: a flat study, n/a everywhere, nothing invented");
        // With amplitude 0 and noise 0 there is no response to fit in any voxel.
        const TwoConditionStudy study(0.0, 0.0);
        const std::string out = study.dir / "out";
        const Completed r = runVelmora(argsWith(study.args("2", out), {"--contrast", "incongruent-congruent"}));
        ASSERT_EQ(r.status, 0) << r.err;
        const auto t = rows(readFile(out + "/latency_contrast-incongruentMinuscongruent_intervals.tsv"));
        // The table keeps its full size, a header and 12 voxels, even though no value could be
        // computed.
        ASSERT_EQ(t.size(), 13u);
        // Columns 0 to 7 hold the voxel's place and the trial counts, which exist without a fit,
        // so the check starts at 8.
        for (size_t i = 1; i < t.size(); i++)
            for (size_t c = 8; c < t[i].size(); c++) {
                // The permutation columns hold counts rather than estimates, so n/a is not
                // required of them.
                if (t[0][c].find("_permutations") == std::string::npos) {
                    EXPECT_EQ(t[i][c], "n/a") << t[0][c];
                }
            }
    }
}

TEST(Intervals, RegionsHaveTheirIntervalsAndTheirPairsDifferencesByDefault)
{
    const SmallStudy study;
    // No --intervals option is given here, so the 1000 resamples and seed 1 in the message below
    // are the defaults for regions.
    const Completed r = runVelmora(study.runArgs());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("velmora: intervals of trial_type 'flash' (1000 resamples of the trials, seed 1)"),
              std::string::npos)
        << r.err;
    const auto t = rows(readFile(study.out() + "/latency_contrast-flash_intervals.tsv"));
    ASSERT_EQ(t.size(), 3u);
    // A region table starts with only two columns for the place, so onset is column 3 and its
    // limits are 5 and 6. Only the first eight names are checked.
    EXPECT_EQ((std::vector<std::string>(t[0].begin(), t[0].begin() + 8)),
              (std::vector<std::string>{"region", "name", "trials", "onset", "onset_se", "onset_cilower",
                                        "onset_ciupper", "onset_resamples"}));
    // The estimates are the plug-in's: its region table's values (one run's
    // estimate each; the summary is their mean).
    const std::string plugin = readFile(study.out() + "/AvgTrials_Results.txt");
    for (size_t region = 1; region <= 2; region++) {
        // The text is cut at the region's heading, so the two lines skipped and the two numbers
        // read after them belong to this region.
        std::stringstream in(plugin.substr(plugin.find(" Region " + std::to_string(region))));
        std::string line;
        std::getline(in, line);  // " Region N"
        std::getline(in, line);  // "Onset Latency "
        double a, b;
        in >> a >> b;
        // A negative number is taken as a run without an estimate. Values 1.2 and 1.4 give 1.3,
        // while 1.2 and -1 give 1.2, the larger one, instead of a mean pulled down by the -1.
        const double mean = (a >= 0 && b >= 0) ? (a + b) / 2 : std::max(a, b);
        EXPECT_NEAR(std::stod(t[region][3]), mean, 1e-5) << plugin;
        // The interval holds the planted onset (little noise).
        const double planted = plantedMeasures(study.design.responses[region - 1], 1.0).onsetS;
        // The small margin keeps a very narrow interval from failing over the last printed digits.
        EXPECT_LE(std::stod(t[region][5]), planted + 1e-4);
        EXPECT_GE(std::stod(t[region][6]), planted - 1e-4);
    }
    // Every pair of regions: the difference of their estimates.
    const auto pairs = rows(readFile(study.out() + "/latency_contrast-flash_regionpairs.tsv"));
    // Two regions form a single pair, so the table has a header and one row.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0][4], "onset_effect");
    // The order gives the sign: region 1 minus region 2.
    EXPECT_NEAR(std::stod(pairs[1][4]), std::stod(t[1][3]) - std::stod(t[2][3]), 1e-5);
    EXPECT_TRUE(exists(study.out() + "/latency_contrast-flash_regionpairs.json"));

    // --intervals none: none of them.
    const Completed none = runVelmora(argsWith(argsReplaced(study.runArgs(), "--out", study.dir / "none"),
                                               {"--intervals", "none"}));
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_FALSE(exists(study.dir / "none/latency_contrast-flash_intervals.tsv"));
}

/// How often `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// Three runs on the same study are compared: the report with its default bands, one that asks for
// the average-trial band, and one without intervals.
TEST(Intervals, TheReportDrawsTheRegionsIntervalsAsBandsAndSaysWhatSingleTrialMeansArePulledToward)
{
    const SmallStudy study;
    const Completed r = runVelmora(argsWith(study.runArgs(), {"--report", "--single-trial", "yes", "--intervals", "200"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = readFile(study.out() + "/report.html");
    const auto t = rows(readFile(study.out() + "/latency_contrast-flash_intervals.tsv"));
    ASSERT_EQ(t.size(), 3u);
    // Looks up a column by its header name, so the checks do not depend on where a measure's group
    // stands.
    const auto column = [&](const std::string& name) {
        return size_t(std::find(t[0].begin(), t[0].end(), name) - t[0].begin());
    };
    // Each region's plots (one per run) shade its own onset and time-to-peak
    // intervals, as the intervals table holds them.
    for (const auto& [measure, band] : {std::pair{"onset", "onset-band"}, std::pair{"timetopeak", "peak-band"}}) {
        // Two regions with one plot for each of two runs make four bands of each kind.
        EXPECT_EQ(occurrences(page, std::string("class=\"band ") + band + "\""), 4u) << measure;
        // The page writes time-to-peak where the table's column names have timetopeak, so the
        // title needs its own spelling.
        const std::string name = measure == std::string("onset") ? "onset" : "time-to-peak";
        for (size_t region = 1; region <= 2; region++) {
            const std::string title = "95 % interval of the " + name + " over all runs: " +
                                      t[region][column(std::string(measure) + "_cilower")] + "–" +
                                      t[region][column(std::string(measure) + "_ciupper")] + " s";
            // The interval covers all runs, so the same title must stand in both plots of its
            // region. Finding it twice also shows that the other region's plots carry a different
            // interval.
            EXPECT_EQ(occurrences(page, "<title>" + title + "</title>"), 2u) << title;
        }
    }
    EXPECT_NE(page.find("The shaded bands are the 95 % intervals of the onset"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"single-trial-bias\">Single-trial means are pulled toward a common value"),
              std::string::npos);
    EXPECT_NE(page.find("In this run the single-trial mean onsets of the 2 regions span "), std::string::npos);
    // The marker lines belong to the average-trial band, so the default report must have none.
    EXPECT_EQ(occurrences(page, "<line class=\"mark\""), 0u);

    // Asked for, the single-trial plots show each region's average-trial
    // estimate and its interval in place of the single-trial band.
    const Completed average =
        runVelmora(argsWith(argsReplaced(study.runArgs(), "--out", study.dir / "average"),
                            {"--report", "--single-trial", "yes", "--intervals", "200", "--report-band", "average-trial"}));
    ASSERT_EQ(average.status, 0) << average.err;
    const std::string shown = readFile(study.dir / "average/report.html");
    // One marker for each measure of each region, since these plots gather the single trials of
    // all runs.
    EXPECT_EQ(occurrences(shown, "<line class=\"mark\""), 8u);  // 4 measures x 2 regions
    EXPECT_NE(shown.find("the dashed blue line the region's average-trial estimate over all runs and the shaded "
                         "band its 95 % interval from 200 resamples of each run's trials"),
              std::string::npos);

    // Without intervals: no bands, the same line on the single trials.
    const Completed none = runVelmora(argsWith(argsReplaced(study.runArgs(), "--out", study.dir / "none"),
                                               {"--report", "--single-trial", "yes", "--intervals", "none"}));
    ASSERT_EQ(none.status, 0) << none.err;
    const std::string plain = readFile(study.dir / "none/report.html");
    // The bands and the sentence that explains them must both go, while the remark on single-trial
    // means does not depend on intervals and stays.
    EXPECT_EQ(plain.find("class=\"band "), std::string::npos);
    EXPECT_EQ(plain.find("The shaded bands"), std::string::npos);
    EXPECT_NE(plain.find("Single-trial means are pulled toward a common value"), std::string::npos);
}

TEST(Intervals, TheVoxelTableHoldsEachVoxelsIntervalsWhenTheyWereComputed)
{
    const TwoConditionStudy study;
    const std::string out = study.dir / "voxels";
    const Completed r = runVelmora(argsWith(study.args("3", out), {"--intervals", "40"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto table = rows(readFile(out + "/latency_voxels.tsv"));
    const auto intervals = rows(readFile(out + "/latency_contrast-congruent_intervals.tsv"));
    ASSERT_GT(table.size(), 1u);
    // Both tables must list the same number of voxels, otherwise matching them row by row would
    // leave some unchecked.
    ASSERT_EQ(table.size(), intervals.size());
    const auto at = [](const std::vector<std::string>& header, const std::string& name) {
        return size_t(std::find(header.begin(), header.end(), name) - header.begin());
    };
    // After the estimates, before the response test.
    ASSERT_LT(at(table[0], "amplitude_ciupper"), at(table[0], "response_t"));
    std::map<std::string, size_t> rowOf;  // "i j k" -> the intervals table's row
    // The rows are matched by voxel index, so the two tables need not list the voxels in the same
    // order.
    for (size_t row = 1; row < intervals.size(); row++)
        rowOf[intervals[row][0] + " " + intervals[row][1] + " " + intervals[row][2]] = row;
    for (size_t row = 1; row < table.size(); row++) {
        // at() throws for a voxel that the intervals table lacks, which fails the test instead of
        // comparing with a wrong row.
        const size_t other = rowOf.at(table[row][0] + " " + table[row][1] + " " + table[row][2]);
        for (const char* m : kMeasures)
            for (const char* end : {"_se", "_cilower", "_ciupper"}) {
                const std::string name = std::string(m) + end;
                // An unknown name would give an index past the last cell, so this has to hold
                // before the cell is read.
                ASSERT_LT(at(table[0], name), table[0].size()) << name;
                // The cells are compared as text, so n/a must match n/a and numbers must have the
                // same digits.
                EXPECT_EQ(table[row][at(table[0], name)], intervals[other][at(intervals[0], name)]) << name;
            }
    }
    // Without intervals (the voxel modes' default): none of the columns.
    const Completed plain = runVelmora(study.args("3", study.dir / "plain"));
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(readFile(study.dir / "plain/latency_voxels.tsv").find("_cilower"), std::string::npos);
}

}  // namespace

namespace {

// Follows the whole path from simulated data set to group run: simulate writes two participants
// and an atlas, and bids then analyses both with a contrast.
TEST(Contrast, BidsParticipantsHaveTheirContrastsFromTheirOwnRun)
{
    TempDir dir;
    const Completed sim =
        runVelmora({"simulate", "--participants", "2", "--shift", "1", "--out", dir / "sim"});
    ASSERT_EQ(sim.status, 0) << sim.err;
    // The part of the path that the atlas image and its table of names share; only the ending
    // differs.
    const std::string atlas = dir / "sim/atlas/tpl-SimTemplate_atlas-planted_dseg";
    const Completed r = runVelmora({"bids", dir / "sim/bids", dir / "out", "participant", "--rois", atlas + ".nii.gz",
                                    "--roi-names", atlas + ".tsv", "--window", "14000", "--n-jobs", "2",
                                    "--contrast", "incongruent-congruent", "--intervals", "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string sub : {"01", "02"}) {
        SCOPED_TRACE(sub);
        // All of a participant's files lie side by side under this stem, unlike velmora run, which
        // puts each condition into a folder of its own.
        const std::string stem = dir / ("out/sub-" + sub + "/func/sub-" + sub + "_task-flash");
        const auto t = rows(readFile(stem + "_contrast-incongruentMinuscongruent_intervals.tsv"));
        ASSERT_EQ(t.size(), 4u);  // the three planted regions
        // Confirms the region layout that the next check counts on: region, name, two trial
        // counts, onset_a, onset_b and then onset_effect as column 6.
        EXPECT_EQ(t[0][0], "region");
        for (size_t i = 1; i < t.size(); i++)
            EXPECT_NEAR(std::stod(t[i][6]), 1.0, 0.26) << t[i][1];  // onset_effect: the planted 1 s
        EXPECT_TRUE(exists(stem + "_contrast-incongruentMinuscongruent_intervals.json"));
        // The first condition's own intervals must be written too, beside the contrast.
        EXPECT_TRUE(exists(stem + "_contrast-congruent_intervals.tsv"));
    }
}

}  // namespace
