// velmora design: bad input stops it with one line before anything is
// written; its figures do not depend on the thread count; the noise-free
// estimates move in whole resampled steps; the t test's power matches the
// noncentral t distribution.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"
#include "host/design/design.h"

namespace {

using namespace velmora::clitest;

/// Events of one run: `trials` trials of "go" 20 s apart from 10 s on, and
/// "stop" trials between them.
std::string scheduleText(int trials)
{
    std::ostringstream s;
    s << "onset\tduration\ttrial_type\n";
    for (int k = 0; k < trials; k++)
        s << 10 + 20 * k << "\t0\tgo\n" << 20 + 20 * k << "\t0\tstop\n";
    return s.str();
}

struct Study {
    TempDir dir;
    Study()
    {
        writeFile(dir / "run-1_events.tsv", scheduleText(12));
        writeFile(dir / "run-2_events.tsv", scheduleText(12));
        writeFile(dir / "empty_events.tsv", "onset\tduration\ttrial_type\n");
        writeFile(dir / "flat_response.tsv", "time\tresponse\n0\t0\n10\t0\n");
    }
    Args base() const
    {
        return {"design",  "--events", dir / "run-1_events.tsv", "--events", dir / "run-2_events.tsv",
                "--tr",    "2000",     "--volumes",              "130",      "--voxels",
                "20",      "--single-trial", "no",               "--out",    dir / "out"};
    }
};

std::vector<std::string> nonEmptyLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

TEST(Design, BadInputIsOneLineStatusTwoNothingWritten)
{
    Study study;
    const struct {
        Args change;
        std::string says;
    } cases[] = {
        {{"--events", study.dir / "empty_events.tsv"}, "no events"},
        {{"--cnr", "0"}, "--cnr: contrast-to-noise 0 must be a positive number"},
        {{"--cnr", "1,-2"}, "--cnr"},
        {{"--tr", "50"}, "allows no time window"},
        {{"--tr", "4000", "--factor", "1", "--window", "12000"}, "holds fewer than 5 samples"},
        {{"--volumes", "5"}, "lies beyond the run"},
        {{"--shift", "0"}, "--shift"},
        {{"--change", "latency"}, "--change"},
        {{"--mode", "2"}, "access mode 3 only"},
        {{"--condition", "nosuch"}, "--condition"},
        {{"--condition", "go,stop"}, "one condition per design"},
        {{"--factor", "5"}, "--factor"},
        {{"--window", "1000"}, "--window"},
        {{"--ar1", "1"}, "--ar1"},
        {{"--mask", study.dir / "mask.nii.gz"}, "goes with --noise-from"},
        {{"--noise-from", study.dir / "missing.nii.gz"}, "--mask"},
        {{"--participants", "1"}, "--participants"},
        {{"--change-condition", "go"}, "also the reference condition"},
        {{"--response", study.dir / "response.dat"}, "--response-step"},
        {{"--response-step", "0.5"}, "goes with a curve file"},
        {{"--response", study.dir / "flat_response.tsv"}, "no positive peak"},
        {{"--change-condition", "nosuch"}, "--change-condition"},
        {{"--intervals", "100"}, "goes with --change-condition"},
        {{"--change-condition", "stop", "--intervals", "5"}, "--intervals: '5'"},
    };
    for (const auto& c : cases) {
        Args args = study.base();
        for (size_t i = 0; i < c.change.size(); i += 2)
            args = argsReplaced(argsWith(args, {}), c.change[i], c.change[i + 1]);
        // A flag the base lacks is appended.
        for (size_t i = 0; i < c.change.size(); i += 2)
            if (std::find(args.begin(), args.end(), c.change[i]) == args.end())
                args = argsWith(args, {c.change[i], c.change[i + 1]});
        const Completed run = runVelmora(args);
        SCOPED_TRACE(c.change.front() + " " + c.change[1]);
        EXPECT_EQ(run.status, 2) << run.err;
        const std::vector<std::string> lines = nonEmptyLines(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_TRUE(run.out.empty());
        EXPECT_FALSE(exists(study.dir / "out"));
    }
}

TEST(Design, SameFiguresAtAnyThreadCount)
{
    Study study;
    std::string table, confusion;
    for (const char* threads : {"1", "2", "3", "8"}) {
        const Args args = argsWith(argsReplaced(study.base(), "--out", study.dir / threads),
                                   {"--threads", threads, "--factor", "2", "--cnr", "1,2", "--ar1", "0.3"});
        const Completed run = runVelmora(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string t = readFile(study.dir / threads + "/design_table.tsv");
        const std::string c = readFile(study.dir / threads + "/design_confusion.tsv");
        if (table.empty()) {
            table = t;
            confusion = c;
            continue;
        }
        EXPECT_EQ(t, table) << threads << " threads";
        EXPECT_EQ(c, confusion) << threads << " threads";
    }
}

TEST(Design, NoiseFreeEstimatesMoveInWholeSteps)
{
    // Without interpolation at TR 2 s the onset moves in steps of 2 s:
    // shifts that fall between two steps read as one of them; at factor 4
    // the steps are 0.5 s.
    Study study;
    const Args args = argsWith(study.base(), {"--factor", "1,4", "--shift", "0.5,1,2,3", "--change", "onset"});
    const Completed run = runVelmora(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json design = nlohmann::json::parse(readFile(study.dir / "out/design.json"));
    ASSERT_EQ(design["settings"].size(), 2u);
    for (const nlohmann::json& setting : design["settings"]) {
        const double step = setting["step_s"];
        EXPECT_TRUE(step == 2.0 || step == 0.5) << step;
        int onsetRows = 0;
        for (const nlohmann::json& c : setting["changes"]) {
            if (c["measure"] != "onset")
                continue;
            onsetRows++;
            const double change = c["noisefree_change"];
            EXPECT_NEAR(change / step, std::round(change / step), 1e-4) << c.dump();
            EXPECT_LE(std::fabs(change - double(c["shift"])), step) << c.dump();
        }
        EXPECT_EQ(onsetRows, 4);
        if (step == 2.0) {
            EXPECT_FALSE(setting["indistinguishable"]["onset"].empty()) << setting.dump();
        }
    }
    const std::string out = run.out;
    EXPECT_NE(out.find("cannot tell apart (onset"), std::string::npos) << out;
}

TEST(Design, ContrastIsTheDifferenceOfTwoConditionsInEachVoxel)
{
    // "stop" trials carry the changes and are estimated beside "go" in the
    // same voxels. The two conditions' trials lie 20 s apart, each with the
    // same neighbours, so without a change their estimates differ by less
    // than a resampled step (1 s: TR 2 s, factor 2), and a 1 s delay of
    // "stop" reads as 1 s without noise.
    Study study;
    std::string events = "onset\tduration\ttrial_type\n";
    for (int k = 0; k < 10; k++)
        events += std::to_string(30 + 40 * k) + "\t0\tgo\n" + std::to_string(50 + 40 * k) + "\t0\tstop\n";
    writeFile(study.dir / "spaced_events.tsv", events);
    const Args args = {"design", "--events", study.dir / "spaced_events.tsv", "--tr", "2000", "--volumes", "230",
                       "--voxels", "200", "--single-trial", "no", "--change-condition", "stop", "--factor", "2",
                       "--shift", "1", "--change", "onset", "--out", study.dir / "out"};
    const Completed run = runVelmora(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Contrast: 'stop' (changes planted) minus 'go'"), std::string::npos) << run.out;
    const nlohmann::json design = nlohmann::json::parse(readFile(study.dir / "out/design.json"));
    EXPECT_EQ(design["schedule"]["condition_changed"], "stop");
    EXPECT_EQ(design["schedule"]["contrast_reference"], "go");
    const nlohmann::json& setting = design["settings"][0];
    for (const auto& [measure, unchanged] : setting["unchanged"].items())
        EXPECT_LT(std::fabs(double(unchanged["noisefree"])), measure == "amplitude" ? 0.05 : 1.0) << measure;
    const auto onset = std::find_if(setting["changes"].begin(), setting["changes"].end(),
                                    [](const nlohmann::json& c) { return c["measure"] == "onset"; });
    ASSERT_NE(onset, setting["changes"].end());
    EXPECT_NEAR(double((*onset)["noisefree_change"]), 1.0, 1e-5);
    EXPECT_LT(double((*onset)["bad_share"]), 0.05);
}

TEST(Design, TheContrastTestKeepsItsLevelAndGainsPowerWithTheDifference)
{
    // In every simulated voxel the contrast test of velmora run --contrast
    // (label permutations within each run): where no difference is planted
    // its rejections at alpha are its false-positive rate, near 5 % (400
    // voxels: a standard error of 1.1 points), and its power rises with the
    // planted onset difference. The figures are in the printed table, the
    // TSV and design.json alike.
    Study study;
    std::string events = "onset\tduration\ttrial_type\n";
    for (int k = 0; k < 10; k++)
        events += std::to_string(30 + 40 * k) + "\t0\tgo\n" + std::to_string(50 + 40 * k) + "\t0\tstop\n";
    writeFile(study.dir / "spaced_events.tsv", events);
    const Args args = {"design", "--events", study.dir / "spaced_events.tsv", "--events",
                       study.dir / "spaced_events.tsv", "--tr", "2000", "--volumes", "230", "--voxels", "400",
                       "--single-trial", "no", "--change-condition", "stop", "--factor", "2", "--cnr", "2",
                       "--shift", "1,2", "--change", "onset", "--intervals", "100", "--out", study.dir / "out"};
    const Completed run = runVelmora(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("contrast test (100 label permutations"), std::string::npos) << run.out;
    const nlohmann::json design = nlohmann::json::parse(readFile(study.dir / "out/design.json"));
    EXPECT_EQ(design["test_permutations"], 100);
    const nlohmann::json& setting = design["settings"][0];
    for (const auto& [measure, unchanged] : setting["unchanged"].items()) {
        SCOPED_TRACE(measure);
        EXPECT_EQ(unchanged["tested"], 400);
        EXPECT_GE(double(unchanged["test_rejected"]), 0.02);
        EXPECT_LE(double(unchanged["test_rejected"]), 0.09);
    }
    double previous = double(setting["unchanged"]["onset"]["test_rejected"]);
    for (const nlohmann::json& c : setting["changes"]) {
        if (c["measure"] != "onset")
            continue;
        SCOPED_TRACE(c.dump());
        EXPECT_GT(double(c["test_power"]), previous + 3 * double(c["test_power_se"]));
        previous = c["test_power"];
    }
    EXPECT_GE(previous, 0.3);
    const std::string table = readFile(study.dir / "out/design_table.tsv");
    EXPECT_NE(table.substr(0, table.find('\n')).find("\ttest_power\ttest_power_se"), std::string::npos) << table;

    // --intervals none: no test, and no figure of one.
    const Completed none = runVelmora(argsReplaced(args, "--intervals", "none"));
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out.find("contrast test"), std::string::npos) << none.out;
}

TEST(Design, AResponseFromACurveFileIsTheSameAsFromATable)
{
    // One response (a trapezoid peaking 4-7 s after the onset) given as a
    // TSV of times and values and as the plug-in's curve file of rows 0.5 s
    // apart after its two leading zero rows: the same design.
    Study study;
    const std::vector<double> values = {0, 0, 0.1, 0.3, 0.6, 0.9, 1.1, 1.3, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5,
                                        1.3, 1.0, 0.7, 0.4, 0.2, 0.1, 0, -0.1, -0.1, 0, 0};
    std::string table = "time\tresponse\n", curve = "FileVersion: 1.0\nNrOfCurves:  1\n\nStdDevErrs:  1\n"
                                                    "NrOfCurveDataPoints " +
                                                    std::to_string(values.size() + 2) +
                                                    "\nTimeCourseColorR: 0\nTimeCourseColorG: 255\n"
                                                    "TimeCourseColorB: 0\n<data>\n0 0\n0 0\n";
    for (size_t k = 0; k < values.size(); k++) {
        std::ostringstream row;
        row << k * 0.5 << "\t" << values[k] << "\n";
        table += row.str();
        std::ostringstream curveRow;
        curveRow << values[k] << " 0\n";
        curve += curveRow.str();
    }
    curve += "<data>\n";
    writeFile(study.dir / "response.tsv", table);
    writeFile(study.dir / "response.dat", curve);
    const Args common = argsWith(study.base(), {"--factor", "2", "--shift", "1", "--change", "onset,duration"});
    const Completed fromTable =
        runVelmora(argsWith(argsReplaced(common, "--out", study.dir / "table"), {"--response", study.dir / "response.tsv"}));
    ASSERT_EQ(fromTable.status, 0) << fromTable.err;
    const Completed fromCurve = runVelmora(argsWith(argsReplaced(common, "--out", study.dir / "curve"),
                                                    {"--response", study.dir / "response.dat", "--response-step", "0.5"}));
    ASSERT_EQ(fromCurve.status, 0) << fromCurve.err;
    EXPECT_EQ(readFile(study.dir / "table/design_table.tsv"), readFile(study.dir / "curve/design_table.tsv"));
    const Completed canonical = runVelmora(argsReplaced(common, "--out", study.dir / "canonical"));
    ASSERT_EQ(canonical.status, 0) << canonical.err;
    EXPECT_NE(readFile(study.dir / "table/design_table.tsv"), readFile(study.dir / "canonical/design_table.tsv"));
}

TEST(Design, TTestPowerMatchesTheNoncentralT)
{
    // Reference values: scipy.stats (nct.cdf, t.ppf), two-sided.
    const struct {
        double effect, sd;
        int n;
        double alpha, power;
    } cases[] = {
        {0.5, 1, 34, 0.05, 0.8077775012792737},   {0.5, 1, 10, 0.05, 0.2931756065300415},
        {1, 1, 3, 0.05, 0.17925539376539418},     {0.2, 1, 200, 0.01, 0.5905710180954991},
        {0.5, 1.3, 2, 0.05, 0.057187503311736214}, {-0.5, 1, 20, 0.05, 0.564504418439038},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(velmora::design::tTestPower(c.effect, c.sd, c.n, c.alpha), c.power, 1e-6) << c.n;
    EXPECT_EQ(velmora::design::participantsNeeded(0.5, 1, 0.05, 0.8), 34);
    EXPECT_EQ(velmora::design::participantsNeeded(0.5, 0.9, 0.05, 0.8), 28);
    EXPECT_EQ(velmora::design::participantsNeeded(0.1, 1, 0.05, 0.8), 787);
    EXPECT_EQ(velmora::design::participantsNeeded(2, 1, 0.05, 0.9), 5);
    EXPECT_FALSE(velmora::design::participantsNeeded(0, 1, 0.05, 0.8));
    // Far beyond the critical value the power is 1, also where the series
    // of the noncentral t would not converge.
    EXPECT_EQ(velmora::design::tTestPower(2, 0.001, 100000, 0.05), 1.0);
    EXPECT_EQ(velmora::design::participantsNeeded(2, 0.001, 0.05, 0.8), 2);
}

}  // namespace
