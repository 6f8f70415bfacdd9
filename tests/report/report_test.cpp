// The report's readers, plots, montages and page, on a fixture output
// directory written the way a run writes it.
#include "host/report/report.h"
#include "host/report/report_parts.h"
#include "report_fixture.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <limits>
#include <sstream>

using namespace velmora::report;
using velmora::report::testing::decodeBase64;
using velmora::report::testing::decodePng;
using velmora::report::testing::makeFixture;
using velmora::report::testing::TempDir;
using velmora::report::testing::writeCurve;

namespace {

// Reads the file in binary mode, so the returned bytes are exactly those on disk. A file that
// cannot be opened gives an empty string rather than an error, and the searches the tests then run
// on that text find nothing.
std::string readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held before. The stream is a temporary that closes at the end of the
// statement, so the text is on disk before the next statement reads it.
void writeFile(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Turns the escaped text of a page attribute back into the raw name, which the tests need to build
// the name of a region's file on disk.
std::string unescape(std::string s)
{
    // The ampersand entity has to come last. For "&amp;lt;" the earlier passes find nothing to
    // replace and the last one gives "&lt;"; with the ampersand first, the text would be unescaped
    // twice and end as "<".
    const std::pair<const char*, const char*> ents[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& e : ents) {
        size_t pos = 0;
        while ((pos = s.find(e.first, pos)) != std::string::npos) {
            s.replace(pos, std::strlen(e.first), e.second);
            // The search goes on behind the replacement, so a character just put in is not taken
            // as the start of another entity.
            pos += std::strlen(e.second);
        }
    }
    return s;
}

// Points of an SVG path "M x y L x y ...".
std::vector<std::pair<double, double>> pathPoints(const std::string& d)
{
    // Points keep the order of the path, so index j here can be compared with row j of a curve
    // file. An empty path gives an empty list.
    std::vector<std::pair<double, double>> pts;
    std::istringstream s(d);
    std::string cmd;
    double x = 0.0, y = 0.0;
    // A pair is read as two words, since the letter is joined to x: "M-1 0 L-0.5 0" gives the
    // words "M-1" and "0", then "L-0.5" and "0". The loop ends at the first pair that is not
    // complete.
    while (s >> cmd >> y) {
        // cmd is "M<x>" or "L<x>"
        EXPECT_TRUE(cmd[0] == 'M' || cmd[0] == 'L') << cmd;
        x = std::stod(cmd.substr(1));
        pts.emplace_back(x, y);
    }
    return pts;
}

// The d attribute of the first <path class="<cls>"> in text.
std::string pathData(const std::string& text, const std::string& cls)
{
    // The search text holds the closing quote of the attribute, so a longer class name that merely
    // begins with cls does not match.
    const size_t at = text.find("<path class=\"" + cls + "\"");
    if (at == std::string::npos)
        return "";
    // The space before the d keeps attributes that merely end in d, such as an id, from matching.
    // The match is four characters long, hence the d + 4 below for the start of the value.
    const size_t d = text.find(" d=\"", at);
    const size_t end = text.find('"', d + 4);
    return text.substr(d + 4, end - d - 4);
}

}  // namespace

// Writes a curve with the fixture and reads it back, checking the declared count, the colour and
// both number columns.
TEST(CurveFileReader, ReadsTheRowsBetweenTheDataLines)
{
    TempDir dir;
    // Three samples with offset 0.011. The rows hold the difference from the offset in percent:
    // (0.02 - 0.011) * 100 = 0.9 and (0.015 - 0.011) * 100 = 0.4, while the first sample equals
    // the offset and gives 0.
    writeCurve(dir.path / "c.dat", {0.011f, 0.02f, 0.015f}, 0.011f, 255, 0, 0);
    CurveFile c;
    std::string err;
    ASSERT_TRUE(readCurveFile((dir.path / "c.dat").string(), c, err)) << err;
    // The declared count includes the two leading zero rows: 2 + 3 samples = 5.
    EXPECT_EQ(c.declaredPoints, 5);
    EXPECT_EQ(c.colour, (std::array<int, 3>{{255, 0, 0}}));
    // Two leading zero rows, then the curve (0.9 and 0.4 after 6-digit rounding).
    EXPECT_EQ(c.values, (std::vector<double>{0, 0, 0, 0.9, 0.4}));
    EXPECT_EQ(c.errors, (std::vector<double>(5, 0.0)));
}

// Feeds the reader one defect at a time and checks both the refusal and the words of the reason,
// so a file refused for some other cause does not pass.
TEST(CurveFileReader, RefusesBrokenFilesWithAReason)
{
    const std::string head = "FileVersion: 1.0\nNrOfCurveDataPoints 2\n";
    const struct {
        const char* why;
        std::string text;
        const char* expected;
    } cases[] = {
        {"no data block", head, "no complete <data> block"},
        {"unclosed data block", head + "<data>\n0 0\n1 0\n", "no complete <data> block"},
        {"row with one number", head + "<data>\n0 0\n1\n<data>\n", "line 5: not a data row"},
        {"row with text", head + "<data>\n0 0\n1 x\n<data>\n", "not a data row"},
        {"fewer rows than declared", head + "<data>\n0 0\n<data>\n", "1 data rows, header says 2"},
        {"no count line", "FileVersion: 1.0\n<data>\n0 0\n<data>\n", "no NrOfCurveDataPoints"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        writeFile(dir.path / "bad.dat", c.text);
        CurveFile curve;
        std::string err;
        // These are EXPECT checks, so one failing case does not hide the ones after it; the case's
        // own description is printed to tell them apart.
        EXPECT_FALSE(readCurveFile((dir.path / "bad.dat").string(), curve, err)) << c.why;
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.why << ": " << err;
    }
    CurveFile curve;
    std::string err;
    EXPECT_FALSE(readCurveFile((dir.path / "absent.dat").string(), curve, err));
    EXPECT_NE(err.find("cannot open"), std::string::npos);
}

// Reads the fixture's region table and one trial table, then a damaged copy of each kind. In both
// tables -1 stands for a measure without an estimate and is returned as a plain value, not as an
// error.
TEST(TableReaders, RegionAndTrialTables)
{
    TempDir dir;
    const ReportInput in = makeFixture(dir.path);
    std::vector<RegionTableEntry> table;
    std::string err;
    ASSERT_TRUE(readRegionTable((dir.path / "AvgTrials_Results.txt").string(), table, err)) << err;
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].unit, 2);
    // The first index picks the region, fields[0] its onset and fields[3] its amplitude; the inner
    // list has one value per VTC. Region 2 thus has onset 2.1 in VTC 1 and no estimate in VTC 2.
    EXPECT_EQ(table[1].fields[0], (std::vector<double>{2.1, -1}));
    EXPECT_EQ(table[0].fields[3], (std::vector<double>{2.5, 2.6}));

    // The stray word stands where a further value or a blank line could come. It is the fourth
    // line of the file, and the reason has to name that line.
    writeFile(dir.path / "broken.txt", " Region 1\nOnset Latency \n2.1\nsomething\n");
    EXPECT_FALSE(readRegionTable((dir.path / "broken.txt").string(), table, err));
    EXPECT_NE(err.find("line 4"), std::string::npos) << err;

    TrialTable trials;
    ASSERT_TRUE(readTrialTable((dir.path / "MT&B_VTC1.txt").string(), trials, err)) << err;
    EXPECT_EQ(trials.vtcLine, "VTC n.1 : run-1_bold.nii.gz");
    ASSERT_EQ(trials.rows.size(), 5u);
    // The fourth trial is a bad fit: all four of its measures are -1, and the row is still kept so
    // that the trials stay in place.
    EXPECT_EQ(trials.rows[3], (std::array<double, 4>{{-1, -1, -1, -1}}));
    // The row has three numbers where the four columns need four, so the reader has to refuse the
    // table rather than fill in the missing one.
    writeFile(dir.path / "short.txt", "VTC n.1 : x\nOnset Duration Time-to-peak Amplitude\n1 2 3\n");
    EXPECT_FALSE(readTrialTable((dir.path / "short.txt").string(), trials, err));
}

// Compares the drawn paths with the curve files themselves instead of with fixed numbers, by
// walking over the figures of the page and opening the file that belongs to each path.
TEST(Report, PlottedPathsAreTheCurveFileValues)
{
    TempDir dir;
    const ReportInput in = makeFixture(dir.path);
    std::string err;
    std::vector<std::string> warnings;
    ASSERT_TRUE(writeReport(in, err, &warnings)) << err;
    // The fixture is complete, so a warning here would mean that the writer looked for a file
    // under a wrong name.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    const std::string html = readFile(dir.path / "report.html");

    // One figure per region and VTC; each path's points are (time, value) of
    // every row of its file, time = (row - 2 leading rows) * step.
    const std::string figure = "<figure class=\"curve\" data-region=\"";
    int figures = 0;
    for (size_t begin = html.find(figure); begin != std::string::npos; begin = html.find(figure, begin + 1)) {
        ++figures;
        const size_t nameAt = begin + figure.size();
        const size_t nameEnd = html.find('"', nameAt);
        // The page holds the name in escaped form, but the file on disk has the raw one:
        // "MT&amp;B" in the attribute leads to MT&B_VTC1_sig.dat.
        const std::string region = unescape(html.substr(nameAt, nameEnd - nameAt));
        // The 10 is the length of data-vtc=" with its opening quote, so vtcAt is the first
        // character of the number.
        const size_t vtcAt = html.find("data-vtc=\"", nameEnd) + 10;
        const std::string vtc = html.substr(vtcAt, html.find('"', vtcAt) - vtcAt);
        // Cutting the text at the figure's end keeps the searches below from finding a path or a
        // mark of the next figure.
        const std::string body = html.substr(begin, html.find("</figure>", begin) - begin);
        const std::pair<const char*, const char*> curves[] = {{"curve response", "_sig.dat"},
                                                              {"curve fit", "_sig_fit.dat"}};
        for (const auto& c : curves) {
            CurveFile file;
            ASSERT_TRUE(readCurveFile((dir.path / (region + "_VTC" + vtc + c.second)).string(), file, err)) << err;
            const auto pts = pathPoints(pathData(body, c.first));
            // Has to stop the test on a mismatch, because the loop below uses the same index for
            // both lists.
            ASSERT_EQ(pts.size(), file.values.size()) << region << " " << vtc << " " << c.first;
            for (size_t j = 0; j < pts.size(); ++j) {
                // With a step of 0.5 s, row 0 lies at (0 - 2) * 0.5 = -1 s, row 2, the first
                // sample of the curve, at 0 s, and row 4 at 1 s.
                EXPECT_DOUBLE_EQ(pts[j].first, (double(j) - 2.0) * 0.5) << j;
                EXPECT_DOUBLE_EQ(pts[j].second, file.values[j]) << region << " row " << j;
            }
        }
        // Marks come from the region table: region 2 in VTC 2 has onset -1 (bad fit).
        const bool bad = region == "MT&B" && vtc == "2";
        // Both sides are truth values: the onset mark must be absent exactly when the fit is bad.
        // The next check asks the same of the "bad fit" note, so a good figure that carries the
        // note fails as well.
        EXPECT_EQ(body.find("class=\"mark onset\"") == std::string::npos, bad) << region << vtc;
        EXPECT_EQ(body.find("bad fit") != std::string::npos, bad);
    }
    // Two regions times two VTCs. The count also catches a page without figures, for which the
    // loop above would check nothing.
    EXPECT_EQ(figures, 4);
    EXPECT_NE(html.find("onset 1.6 s · time-to-peak 2.1 s · duration 3.6 s · amplitude 2.5 %"), std::string::npos);
}

TEST(Report, AFitThatIsNotANumberIsMarkedFailedAndTheResponseStillShown)
{
    // The run writes the average with offset 0 when its fit is not a number
    // (the window's maximum is its first sample); the fit's rows are NaN.
    TempDir dir;
    const ReportInput in = makeFixture(dir.path);
    // The largest sample is the first, 0, so the offset is 0 too and the curve goes below zero:
    // the third sample becomes -0.02 * 100 = -2.
    const std::vector<float> dip = {0.0f, -0.01f, -0.02f, -0.02f, -0.01f, 0.0f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    writeCurve(dir.path / "V1_VTC1_sig.dat", dip, 0.0f, 0, 255, 0);
    // Both the samples and the offset are NaN, so the rows written for the samples are NaN as
    // well.
    writeCurve(dir.path / "V1_VTC1_sig_fit.dat", std::vector<float>(dip.size(), nan), nan, 255, 0, 0);
    std::string err;
    ASSERT_TRUE(writeReport(in, err)) << err;
    const std::string html = readFile(dir.path / "report.html");
    const size_t at = html.find("<figure class=\"curve\" data-region=\"V1\" data-vtc=\"1\">");
    ASSERT_NE(at, std::string::npos);
    const std::string body = html.substr(at, html.find("</figure>", at) - at);
    const auto pts = pathPoints(pathData(body, "curve response"));
    // The response keeps all its rows, the two leading ones and the six samples, although its fit
    // has failed.
    ASSERT_EQ(pts.size(), 2u + dip.size());
    // Point 4 is the third sample, behind the two leading rows. The product is taken in float
    // first and then widened, and it rounds to exactly -2, the number the path has to hold.
    EXPECT_DOUBLE_EQ(pts[4].second, double(-0.02f * 100.0f));
    // pathData gives an empty string when the path is missing, so this asks that no fit line is
    // drawn. A NaN coordinate would make a path that a browser cannot draw.
    EXPECT_EQ(pathData(body, "curve fit"), "");
    EXPECT_NE(body.find("fit failed"), std::string::npos);
    EXPECT_NE(body.find("trapezoid fit failed"), std::string::npos);
    EXPECT_EQ(body.find("nan"), std::string::npos);
    // The other plots keep their fits.
    const size_t other = html.find("<figure class=\"curve\" data-region=\"V1\" data-vtc=\"2\">");
    ASSERT_NE(other, std::string::npos);
    EXPECT_NE(pathData(html.substr(other), "curve fit"), "");
}

// The page has to open from a single file without fetching anything, so the test looks for the
// ways in which HTML and CSS can refer to something outside.
TEST(Report, PageIsSelfContained)
{
    TempDir dir;
    const ReportInput in = makeFixture(dir.path);
    std::string err;
    ASSERT_TRUE(writeReport(in, err)) << err;
    const std::string html = readFile(dir.path / "report.html");
    // The ban on "http:" covers the SVG namespace declaration too. SVG placed directly in an HTML
    // page does not need one.
    for (const char* banned : {"http:", "https:", "<script", "<link", "@import", "url(", "file:", "//"}) {
        // A plain search for two slashes would fail by chance, since the slash is a digit of
        // base64 and two can meet inside the image data. The pair is therefore looked for only
        // right behind an attribute's opening quote.
        if (std::string(banned) == "//") {
            // Protocol-relative references would be src="//..." or href="//...".
            EXPECT_EQ(html.find("=\"//"), std::string::npos);
            continue;
        }
        EXPECT_EQ(html.find(banned), std::string::npos) << banned;
    }
    EXPECT_EQ(html.find("href="), std::string::npos);
    size_t images = 0;
    for (size_t pos = html.find("src="); pos != std::string::npos; pos = html.find("src=", pos + 1)) {
        // The prefix src="data:image/png;base64, is 27 characters long. Every src on the page has
        // to begin with it, so an image given by a file name would fail here.
        EXPECT_EQ(html.compare(pos, 27, "src=\"data:image/png;base64,"), 0) << html.substr(pos, 40);
        ++images;
    }
    EXPECT_EQ(images, 8u);
    // This content policy tells the browser to load nothing that the policy does not allow by
    // name, which backs up the searches above when the page is opened.
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
    // Names from files are escaped.
    EXPECT_NE(html.find("MT&amp;B"), std::string::npos);
    EXPECT_EQ(html.find("MT&B"), std::string::npos);
}

// Decodes the first image of the page and looks at single voxels, then draws the same map without
// a background to see which voxels are left unpainted.
TEST(Report, MontageShowsValuesOverTheBackgroundAndLeavesTheRestTransparent)
{
    TempDir dir;
    ReportInput in = makeFixture(dir.path);
    std::string err;
    ASSERT_TRUE(writeReport(in, err)) << err;
    const std::string html = readFile(dir.path / "report.html");
    const std::string key = "src=\"data:image/png;base64,";
    const size_t at = html.find(key);
    ASSERT_NE(at, std::string::npos);
    // Takes the text between the end of the prefix and the next quote. Base64 has no quote among
    // its digits, so that quote ends the attribute.
    const std::string b64 = html.substr(at + key.size(), html.find('"', at + key.size()) - at - key.size());
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(decodePng(decodeBase64(b64), w, h, rgba));

    // Map 0 ("Onset (secs)") has values in slices 1 and 2: two tiles of 6 x 5
    // voxels at the largest zoom, 16 pixels per voxel, 2 pixels apart.
    const int scale = 16;
    // Two tiles of 6 * 16 = 96 pixels and the gap of 2 make 194 pixels across; 5 * 16 = 80 is the
    // height.
    EXPECT_EQ(w, 2 * 6 * scale + 2);
    EXPECT_EQ(h, 5 * scale);
    // Samples the middle of a voxel, away from its edges. Tile 1, x 2, y 2 gives px = 98 + 32 + 8
    // = 138 and py = (5 - 1 - 2) * 16 + 8 = 40.
    auto pixel = [&](int tile, int x, int y) {
        const int px = tile * (6 * scale + 2) + x * scale + scale / 2;
        const int py = (5 - 1 - y) * scale + scale / 2;  // y grows upward
        const uint8_t* p = &rgba[(size_t(py) * size_t(w) + size_t(px)) * 4];
        return std::array<int, 4>{{p[0], p[1], p[2], p[3]}};
    };
    // The map has a single value, 1.5, so its range has no width. Such a value has to take the top
    // colour instead of a division by zero.
    const std::array<uint8_t, 3> top = mapColour(1.0);
    const struct {
        int tile, x, y;
        bool coloured;
        const char* why;
    } cases[] = {
        {0, 1, 1, true, "region 1 voxel holds 1.5 (range 1.5 to 1.5: top colour)"},
        {1, 2, 2, true, "region 1 voxel in the second slice"},
        {0, 3, 1, false, "region 2 voxel holds -1: no estimate"},
        {0, 0, 0, false, "voxel outside the selection holds 0"},
    };
    for (const auto& c : cases) {
        const auto p = pixel(c.tile, c.x, c.y);
        EXPECT_EQ(p[3], 255) << c.why;
        const bool isTop = p[0] == top[0] && p[1] == top[1] && p[2] == top[2];
        // Background pixels have three equal channels. A painted voxel has to match the top colour
        // and must not be grey, so the two flags are opposite in every case.
        const bool isGrey = p[0] == p[1] && p[1] == p[2];
        EXPECT_EQ(isTop, c.coloured) << c.why;
        EXPECT_EQ(isGrey, !c.coloured) << c.why;
    }

    // Without a background the same voxels are fully transparent.
    in.background.clear();
    // The grid is 6 x 5 x 4 voxels, and the range is given by hand as 1.5 to 1.5, the one the page
    // used for this map.
    const MontageImage bare = renderMontage(in.maps[0].values, in.background, 6, 5, 4, 1.5, 1.5);
    // Reads the alpha byte, the fourth of a pixel, one pixel inside the corner of a voxel in the
    // first tile. Voxel (3, 1) is at column 49 and row (5 - 1 - 1) * 16 + 1 = 49.
    const auto alphaAt = [&](int x, int y) {
        return bare.rgba[(size_t((5 - 1 - y) * scale + 1) * size_t(bare.width) + size_t(x * scale + 1)) * 4 + 3];
    };
    EXPECT_EQ(alphaAt(3, 1), 0);
    EXPECT_EQ(alphaAt(0, 0), 0);
    EXPECT_EQ(alphaAt(1, 1), 255);
}

// Follows the single-trial numbers from the lines of a log to the page, then checks the region
// table, the colour bars and the settings on the same page.
TEST(Report, SingleTrialsRegionTableSettingsAndColourBars)
{
    TempDir dir;
    ReportInput in = makeFixture(dir.path);
    // The log has this sign as one byte, not as the two bytes of UTF-8, so the parser has to look
    // for the byte, while the page writes the UTF-8 sign that is checked further down.
    const std::string pm = "\xB1";  // the log's plus-minus byte
    // The measure lines look alike under both headings, so the heading decides: the 1.65 under the
    // average heading must not be taken for the single-trial mean, which is 1.8. Region 2 has no
    // single-trial block at all.
    const std::vector<std::string> log = {"       ",
                                          "VOI n.: 1 V1 (Average trial signal)",
                                          "\t\tOnset delay [sec]: 1.650000",
                                          "       ",
                                          "Single-trial (mean and 0.050000 % statistical confidence) :",
                                          "\t\tOnset delay [sec]: 1.800000 (" + pm + "0.250000)",
                                          "\t\tWidth (duration) [sec]: 3.800000 (" + pm + "0.125000)",
                                          "\t\tTime-to-peak [sec]: 2.200000 (" + pm + "-nan)",
                                          "\t\tAmplitude [psc]   : 2.900000 (" + pm + "0.500000)",
                                          "       ",
                                          "VOI n.: 2 MT&B (Average trial signal)"};
    in.singleTrialSummaries = singleTrialSummariesFromLog(log, 2);
    ASSERT_EQ(in.singleTrialSummaries.size(), 2u);
    EXPECT_TRUE(in.singleTrialSummaries[0].hasHalfWidth);
    // The measures are indexed in the order of the log: 0 onset, 1 width, 2 time-to-peak, 3
    // amplitude.
    EXPECT_DOUBLE_EQ(in.singleTrialSummaries[0].mean[1], 3.8);
    EXPECT_DOUBLE_EQ(in.singleTrialSummaries[0].halfWidth[3], 0.5);
    // The "-nan" in the log is read as a number that is NaN and kept. The region still counts as
    // having half-widths, and the page shows the cell as "± nan".
    EXPECT_TRUE(std::isnan(in.singleTrialSummaries[0].halfWidth[2]));
    EXPECT_FALSE(in.singleTrialSummaries[1].hasHalfWidth);

    std::string err;
    ASSERT_TRUE(writeReport(in, err)) << err;
    const std::string html = readFile(dir.path / "report.html");
    // Four strip plots; each region's dots are its usable trials over both runs.
    size_t plots = 0;
    for (size_t p = html.find("class=\"plot trial-plot\""); p != std::string::npos;
         p = html.find("class=\"plot trial-plot\"", p + 1)) {
        ++plots;
        // The match lies inside the opening tag, so this cuts from there to the end of the plot
        // and the groups counted below belong to this plot alone.
        const std::string svg = html.substr(p, html.find("</svg>", p) - p);
        size_t groups = 0, dots = 0;
        for (size_t g = svg.find("<g class=\"trials\">"); g != std::string::npos;
             g = svg.find("<g class=\"trials\">", g + 1)) {
            const std::string grp = svg.substr(g, svg.find("</g>", g) - g);
            size_t n = 0;
            for (size_t c = grp.find("<circle"); c != std::string::npos; c = grp.find("<circle", c + 1))
                ++n;
            // The groups come in the order of the regions: the first has 5 trials in each of 2
            // runs, so 10 dots, the second 10 - 2 = 8. A trial of -1 must not become a dot.
            EXPECT_EQ(n, groups == 0 ? 10u : 8u);  // region 2 has one bad trial per run
            ++groups;
            dots += n;
        }
        EXPECT_EQ(groups, 2u);
        EXPECT_EQ(dots, 18u);
    }
    EXPECT_EQ(plots, 4u);
    // Region 1: the reported mean and half-width; region 2: the computed mean, no half-width.
    EXPECT_NE(html.find("<td>1.8 ± 0.25</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>2.2 ± nan</td>"), std::string::npos);
    // Region 2 had no block in the log, so its mean has to come from the trial tables. Counting
    // the -1 of a bad trial would pull it down.
    EXPECT_NE(html.find("<td>2.275</td>"), std::string::npos);  // mean onset of MT&B, bad trials left out
    // Region table: -1 of region 2's second onset.
    EXPECT_NE(html.find("<td class=\"name\">MT&amp;B</td><td>2.1</td><td>-1</td>"), std::string::npos);
    // Colour bars carry the map range and units, and ticks between the ends (3.0 of 2.5 to 3.5).
    EXPECT_NE(html.find("<text class=\"lo\" x=\"10.00\" y=\"38\">2.5</text>"), std::string::npos);
    EXPECT_NE(html.find("<text class=\"hi\" x=\"310.00\" y=\"38\" text-anchor=\"end\">3.5</text>"), std::string::npos);
    EXPECT_NE(html.find("<text class=\"units\" x=\"160.00\" y=\"54\" text-anchor=\"middle\">s</text>"),
              std::string::npos);
    // The bar runs from x = 10 to x = 310. The value 3 lies at (3 - 2.5) / (3.5 - 2.5) = 0.5 of
    // the range, so at 10 + 0.5 * 300 = 160.
    EXPECT_NE(html.find("<text class=\"tick\" x=\"160.00\" y=\"38\" text-anchor=\"middle\">3</text>"),
              std::string::npos);
    EXPECT_NE(html.find(">% signal change</text>"), std::string::npos);
    // Settings and answers.
    EXPECT_NE(html.find("<td class=\"name\">referenceCondition</td><td class=\"name\">faces</td>"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"name\">--window</td><td class=\"name\">12000</td>"), std::string::npos);
}

// Separates input that makes writeReport fail from files whose absence costs only a part of the
// page. Each bad input is a changed copy, so the original is still good for the last call.
TEST(Report, InputErrorsAndMissingFiles)
{
    TempDir dir;
    ReportInput in = makeFixture(dir.path);
    std::string err;

    ReportInput badMap = in;
    // The grid has 6 * 5 * 4 = 120 voxels; taking one value away leaves the 119 of the message.
    badMap.maps[2].values.pop_back();
    EXPECT_FALSE(writeReport(badMap, err));
    EXPECT_NE(err.find("map \"Time-to-peak (secs)\" has 119 values, the grid 120"), std::string::npos) << err;

    ReportInput badBackground = in;
    badBackground.background.resize(7);
    EXPECT_FALSE(writeReport(badBackground, err));
    EXPECT_NE(err.find("background has 7 values"), std::string::npos) << err;

    ReportInput noDir = in;
    noDir.outDir = (dir.path / "absent").string();
    EXPECT_FALSE(writeReport(noDir, err));
    EXPECT_NE(err.find("does not exist"), std::string::npos) << err;
    // Has to come before the successful call below, which does write the page. It shows that input
    // refused in this directory left no page behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "report.html"));

    // A missing curve file and a missing region table are noted, not fatal.
    std::filesystem::remove(dir.path / "V1_VTC2_sig_fit.dat");
    std::filesystem::remove(dir.path / "AvgTrials_Results.txt");
    std::vector<std::string> warnings;
    ASSERT_TRUE(writeReport(in, err, &warnings)) << err;
    // Stops the test if the count is wrong, since the next lines index both entries. The curve's
    // warning comes before the region table's.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("V1_VTC2_sig_fit.dat"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("AvgTrials_Results.txt"), std::string::npos) << warnings[1];
    const std::string html = readFile(dir.path / "report.html");
    EXPECT_NE(html.find("fit curve not shown: cannot open"), std::string::npos);
    EXPECT_NE(html.find("region table not shown"), std::string::npos);
    // The figure stays on the page without its fit file, with a note in place of the fit curve.
    EXPECT_NE(html.find("<figure class=\"curve\" data-region=\"V1\" data-vtc=\"2\">"), std::string::npos);
}

// The page is written under a temporary name and renamed: a write that
// fails (here: the file size limit) leaves the earlier page as it was, and
// no temporary file stays behind either way.
TEST(Report, AFailedWriteLeavesNoPartialPage)
{
    // The same steps run with a limit that the page does not fit into and with none. The second
    // case shows that the child process itself is not the reason for the failure.
    const struct {
        rlim_t sizeLimit;
        bool written;
        const char* why;
    } cases[] = {
        {4096, false, "file size limit of 4 KB: the write fails"},
        {RLIM_INFINITY, true, "no limit: the page is written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const ReportInput in = makeFixture(dir.path);
        writeFile(dir.path / "report.html", "earlier page");
        // In a child process, whose file size limit does not bind the test.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Going over the size limit raises this signal, which by default kills the process.
            // With the signal ignored the write returns an error instead, and that error is what
            // writeReport has to report.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{c.sizeLimit, c.sizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::string err;
            const bool ok = writeReport(in, err);
            // Ends the child at once, without unwinding into the test framework or running
            // destructors and exit handlers on its copy of the parent's state. Code 0 means
            // written, 1 the expected write error and 2 any other error, which fails the check in
            // both cases.
            _exit(ok ? 0 : err.find("cannot write the file") != std::string::npos ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The exit code has a meaning only when the child ended by itself; a child killed by a
        // signal stops the test here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.written ? 0 : 1);
        const std::string page = readFile(dir.path / "report.html");
        // For the failing case the old text must be there unchanged, for the other one it must be
        // gone. The next line asks that the new page starts at the first byte.
        EXPECT_EQ(page == "earlier page", !c.written);
        EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0) == 0, c.written);
        for (const auto& e : std::filesystem::directory_iterator(dir.path))
            EXPECT_EQ(e.path().filename().string().rfind(".velmora-partial-", 0), std::string::npos) << e.path();
    }
}

namespace {

// Pixel x of the line with class cls in an SVG, and the data-to-pixel map of
// its curve group ("matrix(a 0 0 d e f)": x_px = a * t + e).
double markPixel(const std::string& svg, const std::string& cls)
{
    const size_t at = svg.find("<line class=\"" + cls + "\" x1=\"");
    // NaN compares false with everything, so a missing mark fails the EXPECT_NEAR that uses it
    // rather than passing as pixel 0.
    if (at == std::string::npos)
        return NAN;
    // The fixed parts of the search text around cls are 13 and 6 characters long, together 19, so
    // this is the start of the number. The conversion stops at the closing quote.
    return std::stod(svg.substr(at + cls.size() + 19));
}

void timeToPixel(const std::string& svg, double& a, double& e)
{
    // The search text is 34 characters long, which puts the stream at the first number of the
    // matrix.
    const size_t at = svg.find("<g class=\"data\" transform=\"matrix(");
    std::istringstream s(svg.substr(at + 34));
    double b = 0, c = 0, d = 0;
    // The numbers are read in SVG order. The three between a and e are read only to get past them,
    // and the sixth, the vertical shift, is not needed for a time.
    s >> a >> b >> c >> d >> e;
}

}  // namespace

// Reads the scale from the plot itself and works out where each mark has to be, so the test does
// not depend on the size of the plot or the range of its axis.
TEST(Report, LatencyMarksSitAtTheReportedTimes)
{
    // Raw averages: the measures count from the trial onset (t = 0). With the
    // GLM: from the first fitted beta, plotted at firstBeta * TR.
    const struct {
        bool glm;
        int firstBeta;
        double step, onset, peak, duration;
        const char* why;
    } cases[] = {
        {false, 0, 0.5, 1.6, 2.1, 3.6, "trial average, 0.5 s samples"},
        {true, 2, 2.0, 1.6, 2.1, 3.6, "deconvolution betas 2.., TR 2 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        ReportInput in = makeFixture(dir.path);
        in.glm = c.glm;
        in.firstBeta = c.firstBeta;
        in.stepSeconds = c.step;
        // With the GLM the curves are looked for under the _bet names. The files are renamed, not
        // copied, so a writer that still asked for the _sig names would give warnings and fail the
        // check below.
        if (c.glm) {
            for (const std::string& name : in.regionNames)
                for (int vtc = 1; vtc <= 2; ++vtc) {
                    const std::string base = (dir.path / (name + "_VTC" + std::to_string(vtc))).string();
                    std::filesystem::rename(base + "_sig.dat", base + "_bet.dat");
                    std::filesystem::rename(base + "_sig_fit.dat", base + "_bet_fit.dat");
                }
        }
        std::string err;
        std::vector<std::string> warnings;
        ASSERT_TRUE(writeReport(in, err, &warnings)) << err;
        EXPECT_TRUE(warnings.empty());
        const std::string html = readFile(dir.path / "report.html");
        const size_t at = html.find("<figure class=\"curve\" data-region=\"V1\" data-vtc=\"1\">");
        ASSERT_NE(at, std::string::npos);
        const std::string svg = html.substr(at, html.find("</svg>", at) - at);
        double a = 0, e = 0;
        timeToPixel(svg, a, e);
        // Zero for the trial average. For the betas it is 2 * 2.0 = 4 s, so the onset mark belongs
        // at 5.6 s, the peak at 7.7 s and the end at 9.2 s.
        const double origin = c.firstBeta * c.step;
        // Pixels are written with two decimals, so rounding alone can move a mark by 0.005; the
        // tolerance is just above that.
        EXPECT_NEAR(markPixel(svg, "mark onset"), a * (origin + c.onset) + e, 0.006);
        // Time-to-peak and duration both count from the onset, not from the trial or from each
        // other: for the trial average 1.6 + 2.1 = 3.7 s and 1.6 + 3.6 = 5.2 s.
        EXPECT_NEAR(markPixel(svg, "mark peak"), a * (origin + c.onset + c.peak) + e, 0.006);
        EXPECT_NEAR(markPixel(svg, "mark end"), a * (origin + c.onset + c.duration) + e, 0.006);
        EXPECT_NE(html.find(c.glm ? "Deconvolution beta response" : "Trial-averaged response"), std::string::npos);
    }
}

// Gives V1 an interval for the onset and one for the time-to-peak and checks where their bands are
// drawn. The two are measured from different origins.
TEST(Report, IntervalBandsSpanTheIntervalsFromTheirOrigins)
{
    TempDir dir;
    ReportInput in = makeFixture(dir.path);
    in.intervals.resamples = 100;
    in.intervals.level = 95;
    in.intervals.units.resize(2);
    UnitIntervals& v1 = in.intervals.units[0];
    // NaN in the bounds means that a measure has no interval. All are cleared first, so only the
    // two measures set below can have a band.
    v1.lower.fill(NAN);
    v1.upper.fill(NAN);
    v1.lower[velmora::kOnset] = 1.2;
    v1.upper[velmora::kOnset] = 2.0;
    v1.lower[velmora::kTimeToPeak] = v1.upper[velmora::kTimeToPeak] = 1.5;  // tied: no width
    in.intervals.units[1].lower.fill(NAN);  // MT&B: none
    in.intervals.units[1].upper.fill(NAN);
    std::string err;
    ASSERT_TRUE(writeReport(in, err)) << err;
    const std::string html = readFile(dir.path / "report.html");
    // Cuts out the region's plot for VTC 1. The name has to be given as the page spells it, which
    // is why the last check passes the escaped form.
    const auto plot = [&](const std::string& region) {
        const size_t at = html.find("<figure class=\"curve\" data-region=\"" + region + "\" data-vtc=\"1\">");
        return at == std::string::npos ? std::string() : html.substr(at, html.find("</svg>", at) - at);
    };
    const std::string svg = plot("V1");
    ASSERT_FALSE(svg.empty());
    double a = 0, e = 0;
    timeToPixel(svg, a, e);
    const auto band = [&](const std::string& cls) {
        const size_t at = svg.find("<rect class=\"band " + cls + "\"");
        return at == std::string::npos ? std::string() : svg.substr(at, svg.find('>', at) - at);
    };
    const auto attribute = [](const std::string& tag, const std::string& name) {
        // The leading space makes the name match as a whole: "width" does not find "stroke-width".
        // The space, the equals sign and the quote are the 3 added to the length of the name.
        const size_t at = tag.find(" " + name + "=\"");
        return at == std::string::npos ? NAN : std::stod(tag.substr(at + name.size() + 3));
    };
    // The onset's interval from the trials' onset (t = 0).
    const std::string onset = band("onset-band");
    EXPECT_NEAR(attribute(onset, "x"), a * 1.2 + e, 0.006) << onset;
    // The interval from 1.2 to 2.0 s is 0.8 s long. A width is a difference, so only the scale a
    // enters and not the shift e.
    EXPECT_NEAR(attribute(onset, "width"), a * 0.8, 0.01) << onset;
    // The time-to-peak's from the onset the plot marks; a tied interval is
    // 3 px wide around its value.
    const std::string peak = band("peak-band");
    // The band is centred on its value, so its middle is half of the 3 pixels to the right of x.
    // It must lie 1.5 s after the onset mark. Two rounded pixel values are compared here, hence
    // the wider tolerance.
    EXPECT_NEAR(attribute(peak, "x") + 1.5, markPixel(svg, "mark onset") + a * 1.5, 0.01) << peak;
    EXPECT_NEAR(attribute(peak, "width"), 3.0, 0.006) << peak;
    EXPECT_NE(svg.find("<title>95 % interval of the onset over all runs: 1.2–2 s</title>"), std::string::npos);
    EXPECT_EQ(plot("MT&amp;B").find("class=\"band "), std::string::npos);
}

// With averageTrialBands set, the shaded band of a single-trial plot has to come from the
// average-trial interval. The test gives V1 an onset interval and MT&B none, and finds the plot's
// value axis from its own tick labels.
TEST(Report, SingleTrialPlotsCanShowTheAverageTrialIntervalInPlaceOfTheirBand)
{
    TempDir dir;
    ReportInput in = makeFixture(dir.path);
    in.intervals.resamples = 100;
    in.intervals.units.resize(2);
    for (UnitIntervals& u : in.intervals.units) {
        u.lower.fill(NAN);
        u.upper.fill(NAN);
    }
    in.intervals.units[0].lower[velmora::kOnset] = 1.2;  // MT&B: none
    in.intervals.units[0].upper[velmora::kOnset] = 2.0;
    in.averageTrialBands = true;
    std::string err;
    ASSERT_TRUE(writeReport(in, err)) << err;
    const std::string html = readFile(dir.path / "report.html");
    const size_t at = html.find("class=\"plot trial-plot\"");  // the onset's plot comes first
    ASSERT_NE(at, std::string::npos);
    const std::string svg = html.substr(at, html.find("</svg>", at) - at);
    // The value axis from two of its ticks: <line class="grid" ... y1="P" ...><text ...>V</text>.
    std::vector<std::pair<double, double>> ticks;  // (value, pixel)
    // Two ticks are enough, since the axis is linear. For each one the pixel is taken from the
    // grid line and the value from the label that follows it.
    for (size_t g = svg.find("<line class=\"grid\""); g != std::string::npos && ticks.size() < 2;
         g = svg.find("<line class=\"grid\"", g + 1)) {
        const double pixel = std::stod(svg.substr(svg.find("y1=\"", g) + 4));
        const size_t text = svg.find("</text>", g);
        // Searching backward from the end of the label finds the bracket that closes its opening
        // tag, so the number starts one character later.
        ticks.emplace_back(std::stod(svg.substr(svg.rfind('>', text) + 1)), pixel);
    }
    ASSERT_EQ(ticks.size(), 2u);
    // The straight line through the two ticks. It also holds for an axis whose pixels fall while
    // the values rise, as y grows downward in SVG.
    const auto pixelOf = [&](double v) {
        return ticks[0].second + (v - ticks[0].first) * (ticks[1].second - ticks[0].second) /
                                     (ticks[1].first - ticks[0].first);
    };
    const auto attribute = [](const std::string& tag, const std::string& name) {
        const size_t a = tag.find(" " + name + "=\"");
        return a == std::string::npos ? NAN : std::stod(tag.substr(a + name.size() + 3));
    };
    // One band, V1's interval; MT&B has none, and no region keeps the
    // single-trial half-width.
    const size_t b = svg.find("<rect class=\"band\"");
    ASSERT_NE(b, std::string::npos);
    EXPECT_EQ(svg.find("<rect class=\"band\"", b + 1), std::string::npos);
    const std::string band = svg.substr(b, svg.find('>', b) - b);
    // The top edge of the band is its upper bound, 2.0, and y plus height is the lower bound, 1.2.
    // The errors of the two rounded ticks add to that of the band itself, so the tolerance is
    // wider than for the marks.
    EXPECT_NEAR(attribute(band, "y"), pixelOf(2.0), 0.03) << band;  // pixels are written to 0.01
    EXPECT_NEAR(attribute(band, "y") + attribute(band, "height"), pixelOf(1.2), 0.03) << band;
    EXPECT_EQ(svg.find(" ± "), std::string::npos);
    // The dashed line of each region's average-trial onset over its runs.
    const size_t m = svg.find("<line class=\"mark\"");
    ASSERT_NE(m, std::string::npos);
    EXPECT_NE(svg.find("<line class=\"mark\"", m + 1), std::string::npos);
    EXPECT_NE(html.find("the shaded band its 95 % interval from 100 resamples"), std::string::npos);

    // Without intervals the page says why the band is missing.
    in.intervals = {};
    ASSERT_TRUE(writeReport(in, err)) << err;
    EXPECT_NE(readFile(dir.path / "report.html").find("the average-trial intervals are not shown"), std::string::npos);
}

// Without named regions the page is reduced to the table and the maps. The table gets 501 units,
// one more than it shows, to test the cut at 500.
TEST(Report, VoxelModesShowTheTableAndMapsOnly)
{
    TempDir dir;
    ReportInput in = makeFixture(dir.path);
    in.accessMode = 3;
    in.regionNames.clear();
    in.singleTrial = false;
    in.maps.resize(4);
    // Opening the file this way empties the fixture's table, so the units written below are the
    // only ones in it.
    std::ofstream table(dir.path / "AvgTrials_Results.txt");
    for (int u = 1; u <= 501; ++u)
        table << " Region " << u << "\nOnset Latency \n2.1\n1.9\n\nDuration Latency \n4\n4\n\n"
              << "Time-to-Peak Latency \n3\n3\n\nPercent Signal Change \n1.5\n1.5\n\n";
    // The text may still be in the stream's buffer; closing the file puts it on disk before
    // writeReport reads it.
    table.close();
    std::string err;
    ASSERT_TRUE(writeReport(in, err)) << err;
    const std::string html = readFile(dir.path / "report.html");
    // The fixture's curve files are still in the directory, so the plots must be left out because
    // of the mode and not for want of data.
    EXPECT_EQ(html.find("<svg class=\"plot"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"name\">voxel 500</td>"), std::string::npos);
    EXPECT_EQ(html.find("<td class=\"name\">voxel 501</td>"), std::string::npos);
    EXPECT_NE(html.find("The first 500 of 501 units are shown"), std::string::npos);
    size_t images = 0;
    for (size_t p = html.find("<img class=\"montage\""); p != std::string::npos;
         p = html.find("<img class=\"montage\"", p + 1))
        ++images;
    EXPECT_EQ(images, 4u);
}

// Places four voxels in otherwise empty maps. The two largest do not pass, so a writer that
// ignored the passes flag would choose a wrong peak and paint too much.
TEST(Report, VoxelMapsShowSectionsThroughThePeakAndOnlyPassingVoxels)
{
    TempDir dir;
    ReportInput in = makeFixture(dir.path);
    in.accessMode = 3;
    in.regionNames.clear();
    in.singleTrial = false;
    // (i, j, k, amplitude, passes): the largest amplitude that passes is the peak.
    const struct {
        int i, j, k;
        float amplitude;
        bool passes;
    } voxels[] = {{2, 1, 1, 3.0f, true}, {4, 1, 1, 2.0f, true}, {2, 3, 1, 5.0f, false}, {1, 1, 2, 9.0f, false}};
    VoxelTable& table = in.voxelTable.emplace();
    table.file = (dir.path / "voxels.tsv").string();
    table.threshold = true;
    // Clears the fixture's own values in all maps, so that the voxels set below are the only ones
    // that could be coloured.
    for (MapVolume& m : in.maps)
        m.values.assign(m.values.size(), 0.0f);
    for (const auto& v : voxels) {
        VoxelRow row;
        row.i = v.i;
        row.j = v.j;
        row.k = v.k;
        row.estimate[velmora::kAmplitude] = v.amplitude;
        // The same value for all rows, so that a voxel can be told apart only by its amplitude and
        // its passes flag.
        row.responseT = 4.0f;
        row.passes = v.passes;
        table.rows.push_back(row);
        // The maps are stored with x running fastest, then y, then z. The peak voxel (2, 1, 1) has
        // the index 2 + 6 * (1 + 5 * 1) = 38.
        for (MapVolume& m : in.maps)
            m.values[size_t(v.i + 6 * (v.j + 5 * v.k))] = v.amplitude;
    }
    std::string err;
    ASSERT_TRUE(writeReport(in, err)) << err;
    const std::string html = readFile(dir.path / "report.html");
    // The amplitudes 5 and 9 belong to voxels that do not pass, so the peak is the voxel with 3,
    // at (2, 1, 1).
    EXPECT_NE(html.find("<p class=\"peak\" data-i=\"2\" data-j=\"1\" data-k=\"1\">"), std::string::npos);
    const auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t p = html.find(s); p != std::string::npos; p = html.find(s, p + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("<img class=\"montage\""), in.maps.size());
    EXPECT_EQ(count("<img class=\"section\" data-view=\"coronal\""), in.maps.size());
    EXPECT_EQ(count("<img class=\"section\" data-view=\"sagittal\""), in.maps.size());

    // Decode the first map's sections: 16 pixels per voxel, z upward.
    const auto section = [&](const std::string& view, int& w, int& h, std::vector<uint8_t>& rgba) {
        const size_t at = html.find("<img class=\"section\" data-view=\"" + view + "\"");
        const std::string key = "src=\"data:image/png;base64,";
        const size_t from = html.find(key, at) + key.size();
        ASSERT_TRUE(decodePng(decodeBase64(html.substr(from, html.find('"', from) - from)), w, h, rgba));
    };
    const struct {
        const char* view;
        int width;  // voxels across: x for coronal, y for sagittal
        int u, z;
        bool coloured;
        const char* why;
    } cases[] = {
        {"coronal", 6, 2, 1, true, "the peak voxel in the coronal plane y = 1"},
        {"coronal", 6, 4, 1, true, "a passing voxel in the same plane"},
        {"coronal", 6, 1, 2, false, "a larger but non-passing voxel is background"},
        {"sagittal", 5, 1, 1, true, "the peak voxel in the sagittal plane x = 2"},
        {"sagittal", 5, 3, 1, false, "a non-passing voxel of the plane is background"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        int w = 0, h = 0;
        std::vector<uint8_t> rgba;
        section(c.view, w, h, rgba);
        // A coronal section is as wide as the grid in x, 6 voxels or 96 pixels, a sagittal one as
        // wide as in y, 5 voxels or 80 pixels. Both are 4 slices or 64 pixels high.
        ASSERT_EQ(w, c.width * 16);
        ASSERT_EQ(h, 4 * 16);
        // The middle of the voxel, with the highest slice at the top. For the peak in the coronal
        // view, u = 2 and z = 1, the row is (4 - 1 - 1) * 16 + 8 = 40 and the column 2 * 16 + 8 =
        // 40.
        const uint8_t* p = &rgba[(size_t((4 - 1 - c.z) * 16 + 8) * size_t(w) + size_t(c.u * 16 + 8)) * 4];
        EXPECT_EQ(p[3], 255);
        EXPECT_EQ(!(p[0] == p[1] && p[1] == p[2]), c.coloured);
    }
}

// Checks the two percentages of the summary for tables of one to three voxels. An amplitude of -1
// counts as a bad average-trial fit, and the single-trial share is taken over the trials of all
// voxels together.
TEST(Report, VoxelSummaryGivesTheShareOfBadSingleTrialFitsOverEveryRun)
{
    // Each voxel's good fits of its pooled trials (every run together).
    const struct {
        const char* why;
        std::vector<std::pair<int, int>> goodOfFitted;  // empty: single-trial analysis off
        std::vector<float> amplitudes;
        const char* says;
    } cases[] = {
        {"single-trial analysis off", {}, {2.0f, 3.0f}, "0 % bad average-trial fits · single-trial analysis off"},
        {"summed over voxels, not averaged per voxel",
         {{3, 4}, {1, 12}},
         {2.0f, 3.0f},
         "0 % bad average-trial fits · 75 % bad single-trial fits (12 of 16)"},
        {"every voxel bad",
         {{0, 6}, {0, 6}},
         {-1.0f, -1.0f},
         "100 % bad average-trial fits · 100 % bad single-trial fits (12 of 12)"},
        {"one trial per run, two runs",
         {{2, 2}, {1, 2}, {0, 2}},
         {2.0f, 1.0f, -1.0f},
         "33.3333 % bad average-trial fits · 50 % bad single-trial fits (3 of 6)"},
        {"a single voxel with one trial",
         {{1, 1}},
         {2.0f},
         "1 voxel analysed · 0 % bad average-trial fits · 0 % bad single-trial fits (0 of 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        ReportInput in = makeFixture(dir.path);
        in.accessMode = 3;
        in.regionNames.clear();
        // An empty list of trial counts stands for the analysis being off. Otherwise it needs one
        // entry per amplitude, because the loop below reads both with the same index.
        in.singleTrial = !c.goodOfFitted.empty();
        VoxelTable& table = in.voxelTable.emplace();
        table.file = (dir.path / "voxels.tsv").string();
        table.singleTrial = in.singleTrial;
        for (size_t v = 0; v < c.amplitudes.size(); ++v) {
            VoxelRow row;
            // Only the x index differs between the rows, which is enough to make them separate
            // voxels; the grid is 6 wide and no case has more than 3.
            row.i = int(v);
            row.estimate[velmora::kAmplitude] = c.amplitudes[v];
            if (in.singleTrial) {
                row.goodFits = c.goodOfFitted[v].first;
                row.fittedTrials = c.goodOfFitted[v].second;
            }
            row.responseT = 1.0f;
            table.rows.push_back(row);
        }
        std::string err;
        ASSERT_TRUE(writeReport(in, err)) << err;
        const std::string html = readFile(dir.path / "report.html");
        const size_t summary = html.find("<section class=\"voxel-summary\">");
        ASSERT_NE(summary, std::string::npos);
        // The search is confined to the summary section, so the same words elsewhere on the page
        // cannot satisfy the check.
        const std::string text = html.substr(summary, html.find("</section>", summary) - summary);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}
