// A small output directory as a run leaves it: curve files, trial tables,
// the region table, and the maps with their background, built in code; and
// the page tests' fixture, which loads pages in headless Chromium.
#ifndef VELMORA_TESTS_REPORT_FIXTURE_H
#define VELMORA_TESTS_REPORT_FIXTURE_H

#include "browser_support.h"
#include "host/report/report.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmora::report::testing {

/// A fresh directory below the system's temp directory, removed on destruction.
struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "velmora-report-XXXXXX").string();
        char* made = mkdtemp(templ.data());
        path = made ? made : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path.empty() && !std::getenv("VELMORA_KEEP_TEST_DIRS"))
            std::filesystem::remove_all(path, ec);
    }
};

/// Writes a curve plot file the way the run does: fixed header, two zero
/// rows, then (values[k] - offset) * 100 in float, default stream notation.
inline void writeCurve(const std::filesystem::path& file, const std::vector<float>& values, float offset, int red,
                       int green, int blue)
{
    std::ofstream o(file);
    o << "FileVersion: 1.0\nNrOfCurves:  1\n\nStdDevErrs:  1\n";
    o << "NrOfCurveDataPoints " << values.size() + 2 << "\n";
    o << "TimeCourseThick:  3\nTimeCourseColorR: " << red << "\nTimeCourseColorG: " << green
      << "\nTimeCourseColorB: " << blue << "\n";
    o << "StdDevErrThick:   2\nStdDevErrColorR:  0\nStdDevErrColorG:  0\nStdDevErrColorB:  0\n";
    o << "NrOfSegIntervals: 3\n-2   2\n192 192 192\n3 1001\n192 192 192\n 4  15\n192 192 192\n<data>\n";
    o << "0 0\n0 0\n";
    for (float v : values) {
        const float scaled = (v - offset) * 100.0f;
        o << double(scaled) << " " << 0.0 << "\n";
    }
    o << "<data>\n";
}

/// Trapezoid-like response of n samples: rises after `start`, plateau, falls.
inline std::vector<float> trapezoid(int n, int start, int rise, int plateau, float height, float wiggle)
{
    std::vector<float> v(size_t(n), 0.0f);
    for (int k = 0; k < n; ++k) {
        float level = 0.0f;
        if (k > start && k <= start + rise)
            level = height * float(k - start) / float(rise);
        else if (k > start + rise && k <= start + rise + plateau)
            level = height;
        else if (k > start + rise + plateau && k <= start + 2 * rise + plateau)
            level = height * float(start + 2 * rise + plateau - k) / float(rise);
        v[size_t(k)] = level + wiggle * std::sin(1.7f * float(k));
    }
    return v;
}

/// The fixture: two regions, two runs, single-trial analysis, eight maps on
/// a 6 x 5 x 4 grid. Writes the files into dir and returns the input.
inline ReportInput makeFixture(const std::filesystem::path& dir)
{
    ReportInput in;
    in.outDir = dir.string();
    in.regionNames = {"V1", "MT&B"};
    in.vtcCount = 2;
    in.singleTrial = true;
    in.stepSeconds = 0.5;
    in.dimX = 6;
    in.dimY = 5;
    in.dimZ = 4;

    for (size_t r = 0; r < in.regionNames.size(); ++r) {
        for (int vtc = 1; vtc <= 2; ++vtc) {
            const std::string base = in.regionNames[r] + "_VTC" + std::to_string(vtc);
            std::vector<float> fit = trapezoid(24, 3 + int(r), 3, 4, 0.02f + 0.005f * vtc, 0.0f);
            std::vector<float> sig = trapezoid(24, 3 + int(r), 3, 4, 0.02f + 0.005f * vtc, 0.002f);
            for (float& f : fit)
                f += 0.001f;
            writeCurve(dir / (base + "_sig.dat"), sig, fit[0], 0, 255, 0);
            writeCurve(dir / (base + "_sig_fit.dat"), fit, fit[0], 255, 0, 0);
            std::ofstream t(dir / (base + ".txt"));
            t << "VTC n." << vtc << " : run-" << vtc << "_bold.nii.gz\n";
            t << "Onset Duration Time-to-peak Amplitude\n";
            for (int i = 0; i < 5; ++i) {
                if (i == 3 && r == 1)
                    t << "-1 -1 -1 -1\n";
                else
                    t << 1.6 + 0.5 * r + 0.1 * i << " " << 3.6 + 0.1 * i << " " << 2.1 + 0.05 * i << " "
                      << 2.5 + 0.2 * i << "\n";
            }
        }
    }
    std::ofstream table(dir / "AvgTrials_Results.txt");
    for (int u = 1; u <= 2; ++u) {
        table << " Region " << u << "\n";
        const char* headings[4] = {"Onset Latency ", "Duration Latency ", "Time-to-Peak Latency ",
                                   "Percent Signal Change "};
        const double values[2][4] = {{1.6, 3.6, 2.1, 2.5}, {2.1, 4.1, 2.6, 3}};
        for (int f = 0; f < 4; ++f) {
            table << headings[f] << "\n";
            table << values[u - 1][f] << "\n";
            table << (u == 2 && f == 0 ? -1.0 : values[u - 1][f] + 0.1) << "\n\n";
        }
    }
    table.close();

    const size_t voxels = size_t(in.dimX * in.dimY * in.dimZ);
    in.background.resize(voxels);
    for (size_t i = 0; i < voxels; ++i)
        in.background[i] = 100.0f + float(i % 7) * 10.0f;
    const char* names[8] = {
        "Onset (secs)",         "Duration (secs)",      "Time-to-peak (secs)",         "Amplitude (psc)",
        "Onset (single-trial)", "Width (single-trial)", "Time-to-peak (single-trial)", "Amplitude (single-trial)"};
    for (int m = 0; m < 8; ++m) {
        MapVolume map;
        map.name = names[m];
        map.units = (m % 4 == 3) ? "% signal change" : "s";
        map.values.assign(voxels, 0.0f);
        for (int z = 1; z <= 2; ++z)
            for (int y = 1; y <= 2; ++y)
                for (int x = 1; x <= 4; ++x) {
                    const size_t idx = size_t(x + y * in.dimX + z * in.dimX * in.dimY);
                    // Region 1 left (x 1-2), region 2 right; region 2 has no onset estimate.
                    map.values[idx] = x <= 2 ? 1.5f + m : (m == 0 ? -1.0f : 2.5f + m);
                }
        map.rangeMin = 1.5f + m;
        map.rangeMax = m == 0 ? 1.5f : 2.5f + m;
        in.maps.push_back(map);
    }
    in.settings = {{"accessMode", 1}, {"referenceCondition", "faces"}, {"interpolationFactor", 4}};
    in.answers = {{"--window", 12000}, {"--single-trial", "yes"}};
    return in;
}

/// Bytes of base64 text (characters outside the alphabet skipped).
inline std::vector<uint8_t> decodeBase64(const std::string& text)
{
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            continue;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Decodes PNG bytes to RGBA with libpng's simplified API.
inline bool decodePng(const std::vector<uint8_t>& bytes, int& w, int& h, std::vector<uint8_t>& rgba)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return false;
    image.format = PNG_FORMAT_RGBA;
    rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        return false;
    w = int(image.width);
    h = int(image.height);
    return true;
}

/// Number of occurrences of needle in text.
inline int countOf(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

/// The lines a check script wrote into <pre id="velmora-check"> of a dumped DOM.
inline std::vector<std::string> checkLines(const std::string& dom)
{
    std::vector<std::string> lines;
    const std::string open = "<pre id=\"velmora-check\">";
    const size_t at = dom.find(open);
    if (at == std::string::npos)
        return lines;
    std::stringstream s(dom.substr(at + open.size(), dom.find("</pre>", at) - at - open.size()));
    std::string line;
    while (std::getline(s, line))
        lines.push_back(line);
    return lines;
}

/// The page's console messages in the browser's log, without the software
/// driver's performance notes on reading pixels back (a WebGL page reads the
/// pixel under a click, the checks read the views), which are no fault of the page.
inline std::vector<std::string> pageMessages(const std::string& log)
{
    std::vector<std::string> messages;
    for (const std::string& line : consoleLines(log))
        if (line.find("GL Driver Message (OpenGL, Performance") == std::string::npos ||
            line.find("GPU stall due to ReadPixels") == std::string::npos)
            messages.push_back(line);
    return messages;
}

/// A page test: skipped where no Chromium is installed, otherwise a fresh
/// temp directory `dir` with a `browser` work folder `work` for the
/// browser's profiles and the programs' output.
class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        chromium = findChromium();
        if (chromium.empty())
            GTEST_SKIP() << "Chromium is not installed (apt-get install chromium); browser test skipped";
        work = dir.path / "browser";
        std::filesystem::create_directories(work);
    }

    /// Runs programs (velmora commands) in order; each must end with status 0.
    void runOk(const std::vector<std::vector<std::string>>& commands, int timeoutSeconds = 120)
    {
        for (const std::vector<std::string>& args : commands) {
            const ProgramRun run = runProgram(args, work, timeoutSeconds);
            ASSERT_TRUE(run.finished) << args[1] << " did not finish: " << run.err;
            ASSERT_EQ(run.status, 0) << args[1] << ": " << run.err;
        }
    }

    /// Loads the page as written: a screenshot into shot, and not one console
    /// message (a report page has no script, so any message is a failed or
    /// blocked load).
    void expectCleanLoad(const std::filesystem::path& page, const std::filesystem::path& shot)
    {
        const ProgramRun run = runBrowser(
            chromium, work, {"--hide-scrollbars", "--window-size=1280,2600", "--screenshot=" + shot.string()},
            "file://" + page.string());
        ASSERT_TRUE(run.finished) << "browser did not finish: " << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> messages = pageMessages(run.err);
        EXPECT_TRUE(messages.empty()) << messages.front();
        EXPECT_TRUE(std::filesystem::exists(shot)) << "no screenshot: " << run.err;
    }

    /// Loads a copy of page (written beside it as `<stem>-check.html`) with
    /// script added before </body> and the page's policy opened to inline
    /// script, dumps the DOM, and returns the lines the script wrote into
    /// <pre id="velmora-check">. The page may print one console message, the
    /// script's own, which starts with `message`: any other is a fault of the page.
    std::vector<std::string> checkedLoad(const std::filesystem::path& page, const std::string& script,
                                         const std::vector<std::string>& flags, const std::string& message)
    {
        std::string html = readFile(page);
        const std::string policy = "style-src 'unsafe-inline'";
        const size_t at = html.find(policy);
        if (at != std::string::npos && html.find("script-src 'unsafe-inline'") == std::string::npos)
            html.insert(at + policy.size(), "; script-src 'unsafe-inline'");
        html.insert(html.rfind("</body>"), script);
        const std::filesystem::path checked = page.parent_path() / (page.stem().string() + "-check.html");
        std::ofstream(checked, std::ios::binary) << html;
        std::vector<std::string> args = flags;
        args.push_back("--dump-dom");
        const ProgramRun run = runBrowser(chromium, work, args, "file://" + checked.string());
        if (!run.finished) {
            ADD_FAILURE() << "browser did not finish: " << run.err;
            return {};
        }
        const std::vector<std::string> messages = pageMessages(run.err);
        EXPECT_EQ(messages.size(), 1u) << run.err;
        if (!messages.empty()) {
            EXPECT_NE(messages[0].find(message), std::string::npos) << messages[0];
        }
        const std::vector<std::string> lines = checkLines(run.out);
        EXPECT_FALSE(lines.empty()) << run.out.substr(0, 2000);
        return lines;
    }

    std::string chromium;
    TempDir dir;
    std::filesystem::path work;
};

}  // namespace velmora::report::testing

#endif
