// The report in a real browser: headless Chromium loads the page, takes a
// screenshot and reports what it rendered. Skipped when no Chromium is
// installed (scripts/install-deps installs Debian's chromium).
#include "host/nifti/nifti_io.h"
#include "host/report/report.h"
#include "host/report/report_parts.h"
#include "report_fixture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <set>
#include <sstream>

using velmora::report::testing::BrowserTest;
using velmora::report::testing::countOf;
using velmora::report::testing::makeFixture;
using velmora::report::testing::ProgramRun;
using velmora::report::testing::readFile;
using velmora::report::testing::runProgram;
using velmora::report::testing::TempDir;

namespace {

// Script added to a copy of the page: after load it lists every plot, colour
// bar and montage with its rendered size and content, in a <pre>.
const char* const kCheckScript = R"(<script>
window.addEventListener('load', function () {
  var out = [];
  document.querySelectorAll('svg.plot').forEach(function (s) {
    var r = s.getBoundingClientRect();
    var length = 0;
    s.querySelectorAll('path.curve').forEach(function (p) { length += p.getTotalLength(); });
    out.push('plot ' + s.classList[1] + ' w=' + Math.round(r.width) + ' h=' + Math.round(r.height) +
             ' curves=' + s.querySelectorAll('path.curve').length + ' length=' + (length > 0 ? 1 : 0) +
             ' dots=' + s.querySelectorAll('circle').length);
  });
  document.querySelectorAll('svg.colour-bar').forEach(function (s) {
    var r = s.getBoundingClientRect();
    out.push('bar w=' + Math.round(r.width) + ' h=' + Math.round(r.height) +
             ' rects=' + s.querySelectorAll('rect').length);
  });
  document.querySelectorAll('svg.histogram').forEach(function (s) {
    var r = s.getBoundingClientRect();
    out.push('histogram w=' + Math.round(r.width) + ' h=' + Math.round(r.height) +
             ' rects=' + s.querySelectorAll('rect').length);
  });
  document.querySelectorAll('img.montage, img.section').forEach(function (img) {
    var r = img.getBoundingClientRect();
    out.push('montage complete=' + (img.complete ? 1 : 0) + ' natural=' + img.naturalWidth + 'x' +
             img.naturalHeight + ' shown=' + Math.round(r.width) + 'x' + Math.round(r.height));
  });
  var pre = document.createElement('pre');
  pre.id = 'velmora-check';
  pre.textContent = out.join('\n');
  document.body.appendChild(pre);
  console.log('velmora-check ' + out.length);
});
</script>
)";

int field(const std::string& line, const std::string& key)
{
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size() + 2);
}

// The report's pages in the browser.
class ReportInBrowser : public BrowserTest {
protected:
    // Loads a copy of the page with a checking script and expects every plot,
    // colour bar and montage of the page laid out and not empty: as many as
    // the page's markup holds.
    void expectEveryElementRendered(const std::filesystem::path& page);
};

void ReportInBrowser::expectEveryElementRendered(const std::filesystem::path& page)
{
    const std::string html = readFile(page);
    const int expectedCurves = countOf(html, "<svg class=\"plot curve-plot\"");
    const int expectedTrials = countOf(html, "<svg class=\"plot trial-plot\"");
    const int expectedBars = countOf(html, "<svg class=\"colour-bar\"");
    const int expectedMontages = countOf(html, "<img class=\"montage\"") + countOf(html, "<img class=\"section\"");
    const int expectedHistograms = countOf(html, "<svg class=\"histogram\"");
    // The check script's own message (with the count) shows that console output is captured.
    const int total = expectedCurves + expectedTrials + expectedBars + expectedMontages + expectedHistograms;
    const std::vector<std::string> lines =
        checkedLoad(page, kCheckScript, {"--virtual-time-budget=5000"}, "velmora-check " + std::to_string(total));

    int curves = 0, trials = 0, bars = 0, montages = 0, histograms = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        if (line.rfind("plot ", 0) == 0) {
            EXPECT_GT(field(line, "w"), 100);
            EXPECT_GT(field(line, "h"), 100);
            if (line.rfind("plot curve-plot", 0) == 0) {
                ++curves;
                EXPECT_EQ(field(line, "curves"), 2);
                EXPECT_EQ(field(line, "length"), 1);
            } else {
                ++trials;
                EXPECT_GT(field(line, "dots"), 0);
            }
        } else if (line.rfind("histogram ", 0) == 0) {
            ++histograms;
            EXPECT_GT(field(line, "w"), 100);
            EXPECT_GT(field(line, "h"), 50);
            EXPECT_GT(field(line, "rects"), 0);
        } else if (line.rfind("bar ", 0) == 0) {
            ++bars;
            EXPECT_GT(field(line, "w"), 100);
            EXPECT_GT(field(line, "rects"), 10);
        } else if (line.rfind("montage ", 0) == 0) {
            ++montages;
            EXPECT_EQ(field(line, "complete"), 1);
            // Decoded (natural size) and shown at that size.
            const size_t n = line.find("natural="), sh = line.find(" shown=");
            ASSERT_NE(n, std::string::npos);
            ASSERT_NE(sh, std::string::npos);
            const std::string natural = line.substr(n + 8, sh - n - 8);
            EXPECT_EQ(natural, line.substr(sh + 7));
            EXPECT_NE(natural.rfind("0x", 0), 0u);
            EXPECT_GT(std::atoi(natural.c_str()), 0);
        }
    }
    EXPECT_EQ(curves, expectedCurves);
    EXPECT_EQ(trials, expectedTrials);
    EXPECT_EQ(bars, expectedBars);
    EXPECT_EQ(montages, expectedMontages);
    EXPECT_EQ(histograms, expectedHistograms);
}

#ifdef VELMORA_COMMAND_PATH
// The commands that simulate `participants` participants (with
// `simulateOptions`) below dir, map them by the planted atlas (no
// single-trial analysis) and run the group level into dir/out: the group
// page is dir/out/group.html.
std::vector<std::vector<std::string>> groupOfASimulatedDataset(const std::filesystem::path& dir, int participants,
                                                               const std::vector<std::string>& simulateOptions)
{
    const std::string sim = (dir / "sim").string(), out = (dir / "out").string(), n = std::to_string(participants);
    const std::string atlas = sim + "/atlas/tpl-SimTemplate_atlas-planted_dseg";
    std::vector<std::string> simulate = {VELMORA_COMMAND_PATH, "simulate", "--participants", n, "--out", sim};
    simulate.insert(simulate.end(), simulateOptions.begin(), simulateOptions.end());
    return {simulate,
            {VELMORA_COMMAND_PATH, "bids", sim + "/bids", out, "participant", "--rois", atlas + ".nii.gz",
             "--roi-names", atlas + ".tsv", "--window", "14000", "--single-trial", "no", "--n-jobs", n},
            {VELMORA_COMMAND_PATH, "bids", sim + "/bids", out, "group"}};
}

// `velmora run` of the study `velmora simulate --out SIM` writes, voxel by
// voxel in its mask (access mode 3), with a report in OUT.
std::vector<std::string> voxelRunOfTheSimulation(const std::string& sim, const std::string& out,
                                                 const std::vector<std::string>& options)
{
    const std::string f = sim + "/sub-sim/func/sub-sim_task-flash";
    std::vector<std::string> args = {VELMORA_COMMAND_PATH,
                                     "run",
                                     "--bold",
                                     f + "_run-1_bold.nii.gz",
                                     "--bold",
                                     f + "_run-2_bold.nii.gz",
                                     "--events",
                                     f + "_run-1_events.tsv",
                                     "--events",
                                     f + "_run-2_events.tsv",
                                     "--mask",
                                     f + "_desc-brain_mask.nii.gz",
                                     "--mode",
                                     "3",
                                     "--report",
                                     "--out",
                                     out};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}
#endif

}  // namespace

TEST_F(ReportInBrowser, LoadsWithoutConsoleMessagesAndRendersEveryPlotAndMontage)
{
    const velmora::report::ReportInput in = makeFixture(dir.path);
    std::string err;
    ASSERT_TRUE(velmora::report::writeReport(in, err)) << err;
    const std::filesystem::path page = dir.path / "report.html";
    const std::string html = readFile(page);
    EXPECT_EQ(countOf(html, "<svg class=\"plot curve-plot\""), 4);
    EXPECT_EQ(countOf(html, "<svg class=\"plot trial-plot\""), 4);
    EXPECT_EQ(countOf(html, "<img class=\"montage\""), 8);

    const std::filesystem::path shot = work / "report.png";
    expectCleanLoad(page, shot);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, shot.c_str())) << "no screenshot at " << shot;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    EXPECT_EQ(image.width, 1280u);
    EXPECT_EQ(image.height, 2600u);
    // The response curves are drawn in their files' green, and the montages
    // carry the top colour of the map scale (region 1 in map 0).
    const std::array<uint8_t, 3> top = velmora::report::mapColour(1.0);
    size_t green = 0, mapTop = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        if (rgb[i] < 40 && rgb[i + 1] > 215 && rgb[i + 2] < 40)
            ++green;
        if (std::abs(rgb[i] - top[0]) <= 4 && std::abs(rgb[i + 1] - top[1]) <= 4 && std::abs(rgb[i + 2] - top[2]) <= 4)
            ++mapTop;
    }
    EXPECT_GT(green, 200u);
    EXPECT_GT(mapTop, 16u * 16u * 4u);  // at least four voxels of 16 x 16 pixels

    expectEveryElementRendered(page);
}

#ifdef VELMORA_COMMAND_PATH
TEST_F(ReportInBrowser, DemoReport)
{
    const std::filesystem::path out = dir.path / "demo";
    ASSERT_NO_FATAL_FAILURE(runOk({{VELMORA_COMMAND_PATH, "demo", "--out", out.string(), "--report"}}, 280));
    const std::filesystem::path page = out / "results" / "report.html";
    ASSERT_TRUE(std::filesystem::exists(page));
    const std::string html = readFile(page);
    // The demo maps regions with single-trial statistics: plots of every
    // region, strip plots and eight maps.
    EXPECT_GT(countOf(html, "<svg class=\"plot curve-plot\""), 0);
    EXPECT_EQ(countOf(html, "<svg class=\"plot trial-plot\""), 4);
    EXPECT_EQ(countOf(html, "<img class=\"montage\""), 8);
    EXPECT_EQ(countOf(html, "class=\"missing\""), 0);
    expectCleanLoad(page, work / "demo.png");
    expectEveryElementRendered(page);
}
#endif

#ifdef VELMORA_COMMAND_PATH
TEST_F(ReportInBrowser, GroupReportOfABidsDataset)
{
    ASSERT_NO_FATAL_FAILURE(runOk(groupOfASimulatedDataset(dir.path, 3, {})));
    const std::filesystem::path page = dir.path / "out" / "group.html";
    const std::string html = readFile(page);
    // Per map (four without single-trial analysis) a strip plot and a montage.
    EXPECT_EQ(countOf(html, "<svg class=\"plot trial-plot\""), 4);
    EXPECT_EQ(countOf(html, "<img class=\"montage\""), 4);
    expectCleanLoad(page, work / "group.png");
    expectEveryElementRendered(page);
}
#endif

#ifdef VELMORA_COMMAND_PATH
// Base64 payloads of the data URIs of the images of class cls, in page order.
std::vector<std::vector<uint8_t>> imagesOfClass(const std::string& html, const std::string& cls)
{
    std::vector<std::vector<uint8_t>> images;
    const std::string open = "<img class=\"" + cls + "\"", key = "src=\"data:image/png;base64,";
    for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
        const size_t from = html.find(key, at) + key.size();
        images.push_back(velmora::report::testing::decodeBase64(html.substr(from, html.find('"', from) - from)));
    }
    return images;
}

TEST_F(ReportInBrowser, VoxelModeReportWithAThreshold)
{
    const std::string sim = (dir.path / "sim").string(), out = (dir.path / "out").string();
    const std::string f = sim + "/sub-sim/func/sub-sim_task-flash";
    ASSERT_NO_FATAL_FAILURE(runOk({{VELMORA_COMMAND_PATH, "simulate", "--out", sim},
                                   voxelRunOfTheSimulation(sim, out, {"--single-trial", "no", "--threshold", "q=0.05"})}));
    const std::filesystem::path page = std::filesystem::path(out) / "report.html";
    const std::string html = readFile(page);
    EXPECT_EQ(countOf(html, "<section class=\"voxel-summary\"><h2>Summary</h2>"), 1);
    EXPECT_EQ(countOf(html, " · single-trial analysis off"), 1);
    const int maps = countOf(html, "<img class=\"montage\"");
    EXPECT_GE(maps, 4);
    EXPECT_EQ(countOf(html, "<img class=\"section\" data-view=\"coronal\""), maps);
    EXPECT_EQ(countOf(html, "<img class=\"section\" data-view=\"sagittal\""), maps);
    EXPECT_EQ(countOf(html, "<svg class=\"histogram\""), 4);

    // The first row of the table is a voxel of the mask.
    const velmora::image::Image mask = velmora::cli::readNifti(f + "_desc-brain_mask.nii.gz");
    const long nx = long(mask.grid.nx), ny = long(mask.grid.ny), nz = long(mask.grid.nz);
    const std::string ijk = "<td class=\"ijk\">(";
    const size_t row = html.find(ijk);
    ASSERT_NE(row, std::string::npos);
    long i = -1, j = -1, k = -1;
    ASSERT_EQ(std::sscanf(html.c_str() + row + ijk.size(), "%ld, %ld, %ld", &i, &j, &k), 3);
    ASSERT_TRUE(i >= 0 && i < nx && j >= 0 && j < ny && k >= 0 && k < nz);
    EXPECT_GT(mask.values[size_t(i + nx * (j + ny * k))], 0.0f);

    // In the sections through the peak voxel, every voxel that does not pass
    // is background (grey or transparent), and the passing voxels of the
    // plane with an estimate are coloured.
    std::vector<bool> passes(size_t(nx * ny * nz), false);
    {
        std::ifstream tsv(std::filesystem::path(out) / "latency_voxels.tsv");
        std::string line;
        std::getline(tsv, line);
        while (std::getline(tsv, line)) {
            long a = 0, b = 0, c = 0;
            if (std::sscanf(line.c_str(), "%ld\t%ld\t%ld", &a, &b, &c) == 3 && line.size() > 4 &&
                line.compare(line.size() - 4, 4, "\tyes") == 0)
                passes[size_t(a + nx * (b + ny * c))] = true;
        }
    }
    const size_t peakAt = html.find("<p class=\"peak\"");
    ASSERT_NE(peakAt, std::string::npos);
    long pi = -1, pj = -1, pk = -1;
    ASSERT_EQ(std::sscanf(html.c_str() + peakAt, "<p class=\"peak\" data-i=\"%ld\" data-j=\"%ld\" data-k=\"%ld\"", &pi,
                          &pj, &pk),
              3);
    EXPECT_TRUE(passes[size_t(pi + nx * (pj + ny * pk))]);
    const auto sections = imagesOfClass(html, "section");
    ASSERT_EQ(sections.size(), size_t(2 * maps));
    size_t coloured = 0;
    for (size_t s = 0; s < sections.size(); ++s) {
        const bool coronal = s % 2 == 0;
        int w = 0, h = 0;
        std::vector<uint8_t> rgba;
        ASSERT_TRUE(velmora::report::testing::decodePng(sections[s], w, h, rgba));
        const long across = coronal ? nx : ny;
        ASSERT_EQ(h % nz, 0);
        const int scale = h / int(nz);
        ASSERT_EQ(w, across * scale);
        for (long z = 0; z < nz; ++z) {
            for (long u = 0; u < across; ++u) {
                const long x = coronal ? u : pi, y = coronal ? pj : u;
                const uint8_t* p =
                    &rgba[(size_t((nz - 1 - z) * scale + scale / 2) * size_t(w) + size_t(u * scale + scale / 2)) * 4];
                const bool background = p[3] == 0 || (p[0] == p[1] && p[1] == p[2]);
                if (!passes[size_t(x + nx * (y + ny * z))])
                    EXPECT_TRUE(background) << "section " << s << " voxel " << x << ", " << y << ", " << z;
                else
                    coloured += !background;
            }
        }
    }
    EXPECT_GT(coloured, 2u * size_t(maps));  // at least the peak voxel in both sections of each map

    expectCleanLoad(page, work / "voxels.png");
    expectEveryElementRendered(page);
}
#endif

#ifdef VELMORA_COMMAND_PATH
// Script added to a copy of the group page: after load it counts the strip
// plots' dots and those whose <title> names a participant, and the
// orientation letters drawn around the montages.
const char* const kGroupCheckScript = R"(<script>
window.addEventListener('load', function () {
  var dots = 0, named = 0, letters = 0;
  document.querySelectorAll('svg.trial-plot circle').forEach(function (c) {
    dots++;
    var t = c.querySelector('title');
    if (t && /^sub-[0-9]+: /.test(t.textContent)) named++;
  });
  document.querySelectorAll('.oriented .orientation').forEach(function (e) {
    var r = e.getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && /^[LRAPSI]$/.test(e.textContent)) letters++;
  });
  var pre = document.createElement('pre');
  pre.id = 'velmora-check';
  pre.textContent = 'dots=' + dots + ' named=' + named + ' letters=' + letters;
  document.body.appendChild(pre);
  console.log('velmora-check 1');
});
</script>
)";

TEST_F(ReportInBrowser, GroupReportNamesEveryParticipantAndShowsTheMapsOverABackground)
{
    // Six participants; sub-03's early response starts 3 s after the others'.
    ASSERT_NO_FATAL_FAILURE(runOk(groupOfASimulatedDataset(dir.path, 6, {"--onset-shift", "3:early=3"})));
    const std::filesystem::path page = dir.path / "out" / "group.html";
    const std::string html = readFile(page);
    EXPECT_NE(html.find("N = 6 participants; condition (trial_type) <b>flash</b>"), std::string::npos);
    EXPECT_NE(html.find("Left out: none."), std::string::npos);
    // The odd participant is named in the onset section's outlier line.
    const size_t onset = html.find("<h2>onset</h2>"), duration = html.find("<h2>duration</h2>");
    const size_t outliers = html.find("<p class=\"outliers\">", onset);
    ASSERT_LT(outliers, duration);
    EXPECT_NE(html.substr(outliers, html.find("</p>", outliers) - outliers).find("sub-03 (early: "), std::string::npos);
    // Each montage lies over a background with structure, not a flat field.
    const std::vector<std::vector<uint8_t>> montages = imagesOfClass(html, "montage");
    ASSERT_EQ(montages.size(), 4u);
    for (const std::vector<uint8_t>& png : montages) {
        int w = 0, h = 0;
        std::vector<uint8_t> rgba;
        ASSERT_TRUE(velmora::report::testing::decodePng(png, w, h, rgba));
        std::set<int> greys;
        for (size_t i = 0; i + 3 < rgba.size(); i += 4)
            if (rgba[i + 3] == 255 && rgba[i] == rgba[i + 1] && rgba[i + 1] == rgba[i + 2])
                greys.insert(rgba[i]);
        EXPECT_GT(greys.size(), 10u) << "the background is (nearly) uniform";
    }
    expectCleanLoad(page, work / "group.png");
    expectEveryElementRendered(page);

    const std::vector<std::string> check =
        checkedLoad(page, kGroupCheckScript, {"--virtual-time-budget=5000"}, "velmora-check 1");
    ASSERT_EQ(check.size(), 1u);
    // 4 maps x 3 regions x 6 participants, every one named; 4 letters per map.
    EXPECT_EQ(check[0], "dots=72 named=72 letters=16");
}
#endif

#ifdef VELMORA_COMMAND_PATH
// Not in a browser: the voxel summary's share of bad single-trial fits is
// the exact share over every trial of both runs (from the trial table
// written beside the maps), and each run's part agrees with the whole
// percentage its log line gives.
TEST(ReportOfARun, VoxelSummaryCountsTheSingleTrialFitsOfBothRuns)
{
    TempDir dir;
    const std::filesystem::path work = dir.path / "work";
    std::filesystem::create_directories(work);
    const std::string sim = (dir.path / "sim").string(), out = (dir.path / "out").string();
    ASSERT_EQ(runProgram({VELMORA_COMMAND_PATH, "simulate", "--out", sim}, work, 120).status, 0);
    const ProgramRun run =
        runProgram(voxelRunOfTheSimulation(sim, out, {"--single-trial", "yes", "--voxel-trials"}), work, 120);
    ASSERT_EQ(run.status, 0) << run.err;

    // Every single trial: its run and amplitude (a bad fit has none above 0).
    long fitted[2] = {0, 0}, bad[2] = {0, 0};
    std::ifstream trials(out + "/latency_voxeltrials.tsv");
    std::string line;
    std::getline(trials, line);
    while (std::getline(trials, line)) {
        std::vector<std::string> cells;
        std::stringstream cellsOf(line);
        for (std::string cell; std::getline(cellsOf, cell, '\t');)
            cells.push_back(cell);
        ASSERT_EQ(cells.size(), 10u) << line;
        const int r = std::stoi(cells[3]) - 1;
        ASSERT_TRUE(r == 0 || r == 1) << line;
        fitted[r]++;
        bad[r] += !(std::stod(cells[9]) > 0.0);
    }
    ASSERT_GT(fitted[0], 0);
    const long allBad = bad[0] + bad[1], all = fitted[0] + fitted[1];
    const std::string expected = velmora::report::formatNumber(100.0 * double(allBad) / double(all)) +
                                 " % bad single-trial fits (" + std::to_string(allBad) + " of " + std::to_string(all) +
                                 ")";
    const std::string html = readFile(std::filesystem::path(out) / "report.html");
    EXPECT_EQ(countOf(html, expected), 1) << expected;
    std::printf("summary: %s; runs %ld of %ld and %ld of %ld\n", expected.c_str(), bad[0], fitted[0], bad[1],
                fitted[1]);

    // The plug-in's log: one whole percentage per run, cut towards zero.
    const std::string log = readFile(std::filesystem::path(out) / "velmora.log");
    const std::string key = "Bad fits (single-trial): ";
    size_t at = 0;
    for (int r = 0; r < 2; ++r) {
        at = log.find(key, at);
        ASSERT_NE(at, std::string::npos) << "run " << r + 1;
        at += key.size();
        EXPECT_EQ(std::stol(log.substr(at)), bad[r] * 100 / fitted[r]) << "run " << r + 1;
    }
}
#endif
