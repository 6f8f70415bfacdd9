// Hostile input through the stand-in host: numeric oddities inside valid
// data, degenerate protocols and grids, unsafe region names and dialog
// answers outside their bounds (a host that does not enforce them; the
// velmora command refuses such answers before it runs). Each run must end
// (never crash; the sanitizer build checks memory), return its result,
// count bad fits as such, and write files only into its current directory.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tests/reliability/run_scenarios.h"

namespace {

using velmora::reliability::addVois;
using velmora::reliability::kDimX;
using velmora::reliability::kDimY;
using velmora::reliability::kDimZ;
using velmora::reliability::kVolumes;
using velmora::reliability::makeVtc;
using velmora::reliability::RunRecord;
using velmora::reliability::Scenario;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Base: one VTC, three VOIs, access mode 1, single-trial analysis.
Scenario base()
{
    // Cases start from this scenario and change only what they test. The name in vtcChoices has to
    // match the one given to makeVtc, so a case that replaces the VTC keeps "run1.vtc".
    Scenario s;
    s.ws.vtcs.push_back(makeVtc("run1.vtc", 11, 1.0f, 0.3f));
    s.answers.vtcChoices = {"run1.vtc"};
    addVois(s.ws, 3);
    s.answers.singleTrial = true;
    return s;
}

// Every voxel of VOI V2: (2,0,0) (3,0,0) (2,1,1).
void setV2(Scenario& s, const std::function<float(int t)>& value)
{
    // The time index runs to kVolumes, not to the VTC's own volume count, so this only suits a
    // scenario whose VTC still has the length set in base().
    for (const auto& c : std::vector<std::array<int, 3>>{{2, 0, 0}, {3, 0, 0}, {2, 1, 1}})
        for (int t = 0; t < kVolumes; t++)
            s.ws.vtcs[0].at(c[0], c[1], c[2], t) = value(t);
}

bool logged(const Scenario& s, const std::string& line)
{
    // The whole line must match, including the double spaces and the percentage. A log line that
    // merely contains the text does not count.
    for (const std::string& l : s.ws.log)
        if (l == line)
            return true;
    return false;
}

// Index into a map's flat value array, with x running fastest, then y, then z: (2,0,0) gives 2,
// and (2,1,1) gives 2 + kDimX + kDimX * kDimY.
long voxel(int x, int y, int z) { return long(x) + long(y) * kDimX + long(z) * kDimX * kDimY; }

// The bad region V2 holds -1 in every map, the others their estimates.
void v2MissingInMaps(const Scenario& s, const RunRecord&)
{
    // The count holds for base()'s answers, with single-trial analysis on. A failed ASSERT leaves
    // only this function, so the remaining cases still run.
    ASSERT_EQ(s.ws.maps.size(), 8u);
    for (const auto& m : s.ws.maps) {
        // One voxel stands for each side: (2,0,0) lies in V2, while (0,0,0) lies outside it and
        // must keep a positive estimate, which shows that the bad region does not spoil its
        // neighbours.
        EXPECT_EQ(m.values.at(size_t(voxel(2, 0, 0))), -1.0f) << m.name;
        EXPECT_GT(m.values.at(size_t(voxel(0, 0, 0))), 0.0f) << m.name;
    }
}

// Access mode 3 over a mask.
void maskMode(Scenario& s, std::vector<unsigned char> mask)
{
    // The mask is stored under the same name that the path answer gives below; the two strings
    // must stay equal for the run to find it.
    s.ws.maskFiles["roi.msk"] = std::move(mask);
    s.answers.accessMode = 3;
    s.answers.maskPath = "roi.msk";
    s.answers.singleTrial = false;
}

// One row of the table: setUp alters a fresh base() scenario, and the other fields say what the
// run must then show. An empty lines list means that no log line is required, and why appears only
// in failure messages.
struct Case {
    const char* name;
    std::function<void(Scenario&)> setUp;
    bool result;                     // execute's result
    std::vector<std::string> lines;  // log lines that must appear
    const char* why;
    std::function<void(const Scenario&, const RunRecord&)> check = nullptr;  // further checks
};

// Files must all lie in the run's current directory.
void expectOnlyInCwd(const RunRecord& r, const char* name)
{
    // rfind with start position 0 is a prefix test: "cwd/a.txt" gives 0, while "other/cwd/a.txt"
    // gives npos and fails.
    for (const auto& [path, content] : r.files)
        EXPECT_EQ(path.rfind("cwd/", 0), 0u) << name << ": file written outside the current directory: " << path;
}

TEST(BadInputStandIn, EachCaseEndsWithItsResult)
{
    const Case cases[] = {
        {"nan-voxel",
         [](Scenario& s) { s.ws.vtcs[0].at(2, 0, 0, 6) = kNaN; },
         true,
         {"Velmora Map>>>  Bad fits (average-trial) : 33 %"},
         "a NaN inside V2's windows makes V2's fits bad, counted as 1 of 3",
         v2MissingInMaps},
        {"infinite-voxel",
         [](Scenario& s) { s.ws.vtcs[0].at(2, 0, 0, 6) = kInf; },
         true,
         {"Velmora Map>>>  Bad fits (average-trial) : 33 %"},
         "an infinite value makes the region's fit bad"},
        {"constant-region",
         [](Scenario& s) { setV2(s, [](int) { return 250.0f; }); },
         true,
         {"Velmora Map>>>  Bad fits (average-trial) : 33 %"},
         "a flat time course has no response: bad fit",
         v2MissingInMaps},
        {"zero-baseline",
         [](Scenario& s) { setV2(s, [](int) { return 0.0f; }); },
         true,
         {"Velmora Map>>>  Bad fits (average-trial) : 33 %"},
         "relative change against a zero baseline is 0/0: bad fit",
         v2MissingInMaps},
        {"nan-everywhere",
         [](Scenario& s) {
             // Unlike setV2, this overwrites the whole series, so no region keeps usable data and
             // the expected share rises from 33 % to 100 %.
             for (float& v : s.ws.vtcs[0].timeCourses)
                 v = kNaN;
         },
         true,
         {"Velmora Map>>>  Bad fits (average-trial) : 100 %",
          "Velmora Map>>> Bad fit warning: too low SNR or too short time window. Try to increase thresholds or "
          "windows."},
         "all units bad, with the warning"},
        {"too-few-volumes",
         [](Scenario& s) {
             s.ws.vtcs[0] = makeVtc("run1.vtc", 3, 1.0f, 0.3f);
             velmora::host::Vtc& v = s.ws.vtcs[0];
             // The volume count is changed before allocate(), and the values are filled after it,
             // so that the fill covers the storage as it stands after reallocation.
             v.volumes = 4;
             v.allocate();
             for (float& x : v.timeCourses)
                 x = 100.0f;
             // A single onset at 2000 ms with the 5000 ms window below would need data up to 7000
             // ms, more than the shortened series is meant to offer.
             v.protocol.conditions[0].onsetsMs = {2000};
             s.answers.windowMs = 5000;
         },
         true,
         {"Velmora Map> Exceeding the time-series: last trial skipped."},
         "the only trial does not fit: no trial is left and every fit is bad"},
        {"onsets-past-the-end",
         [](Scenario& s) {
             // The onsets ascend, so the one far past the end is also the last trial, the one that
             // the expected log line reports as skipped.
             s.ws.vtcs[0].protocol.conditions[0].onsetsMs = {10000, 150000, 400000};
         },
         true,
         {"Velmora Map> Exceeding the time-series: last trial skipped."},
         "an onset after the last volume is dropped or gives a bad window, never a read past the series"},
        {"negative-onset",
         [](Scenario& s) {
             // Only the first onset is negative; the two after it are ordinary, so the run still
             // has trials to work on.
             s.ws.vtcs[0].protocol.conditions[0].onsetsMs = {-6000, 10000, 34000};
         },
         true,
         {},
         "an onset before the first volume never reads before the series"},
        {"mask-selects-nothing",
         [](Scenario& s) { maskMode(s, std::vector<unsigned char>(size_t(kDimX) * kDimY * kDimZ, 0)); },
         true,
         {"Velmora Map>  Number of masked voxels in the VTC: 0"},
         "no unit: no estimate and no division by zero"},
        {"mask-too-short",
         [](Scenario& s) { maskMode(s, std::vector<unsigned char>(3, 1)); },
         true,
         {},
         "a mask file smaller than the grid is the host's to refuse; the run must not read past it"},
        {"unsafe-region-names",
         [](Scenario& s) {
             // The three names cover a climb to the parent folder, both kinds of slash, and a bare
             // "..". No log line is required: expectOnlyInCwd does the checking for this case.
             s.ws.vois.vois[0].name = "../escape";
             s.ws.vois.vois[1].name = "a/b\\c";
             s.ws.vois.vois[2].name = "..";
         },
         true,
         {},
         "region names become file names in the current directory only"},
        {"more-than-255-vois",
         [](Scenario& s) {
             // This must be a copy, not a reference, because the clear() below destroys the
             // element it comes from.
             velmora::host::Voi one = s.ws.vois.vois[0];
             s.ws.vois.vois.clear();
             // Names run from R1 to R300, all with the first VOI's voxels. A label kept in one
             // byte ends at 255: 256 would wrap to 0 and 300 to 44.
             for (int i = 0; i < 300; i++) {
                 one.name = "R" + std::to_string(i + 1);
                 s.ws.vois.vois.push_back(one);
             }
             s.answers.singleTrial = false;
         },
         true,
         {"Velmora Map>  Number of VOIs defined: 300"},
         "labels are bytes: the run must not write or read outside its region storage"},
        {"mode-out-of-bounds",
         [](Scenario& s) { s.answers.accessMode = 7; },
         false,
         {},
         "an access mode above 3 from a host that does not enforce bounds: the run stops as if cancelled"},
        {"factor-out-of-bounds",
         [](Scenario& s) { s.answers.factor = 9; },
         true,
         {},
         "a factor above 4: the arrays follow the factor; the run completes"},
        {"window-out-of-bounds",
         [](Scenario& s) { s.answers.windowMs = 1e9; },
         true,
         {},
         "a window far longer than the run: windows end at the last sample"},
        {"confidence-out-of-bounds",
         [](Scenario& s) { s.answers.confidence = 3.0; },
         true,
         {},
         "a confidence level above 0.5: the half-widths are not meaningful, the run completes"},
    };
    for (const Case& c : cases) {
        // Each case gets its own scenario, so changed data, answers and log lines cannot leak into
        // the next one.
        Scenario s = base();
        c.setUp(s);
        // The run has to use this same s, since the log and the maps are read back from it below,
        // while the files and the result come from the record.
        const RunRecord r = velmora::reliability::runScenarioFresh(s, VELMORA_PLUGIN_PATH);
        // Having executed and having succeeded are separate checks: "mode-out-of-bounds" expects
        // execution to take place and yet return false.
        EXPECT_TRUE(r.executed) << c.name;
        EXPECT_EQ(r.result, c.result) << c.name << ": " << c.why;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(logged(s, line)) << c.name << ": missing log line " << line << " (" << c.why << ")";
        // The message is evaluated only when the check fails, that is, when the list has an entry,
        // so front() is never called on an empty list.
        EXPECT_TRUE(r.unknownDialogs.empty()) << c.name << ": " << r.unknownDialogs.front();
        expectOnlyInCwd(r, c.name);
        // Cases without a check hold an empty std::function, which would throw if called.
        if (c.check)
            c.check(s, r);
    }
}

}  // namespace
