// viewer.html in a real browser: headless Chromium (WebGL through its
// software renderer) opens the page of a voxel run of the simulated study
// from disk, with every host name unresolvable, and a script added to a copy
// of the page clicks voxels in the axial view, switches the threshold and
// reads pixels back. Skipped when no Chromium is installed.
#include "host/nifti/nifti_io.h"
#include "report_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

using velmora::report::testing::BrowserTest;
using velmora::report::testing::countOf;
using velmora::report::testing::readFile;

namespace {

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> cells;
    std::stringstream s(line);
    std::string cell;
    while (std::getline(s, cell, '\t'))
        cells.push_back(cell);
    return cells;
}

/// A TSV file as rows of named cells.
std::vector<std::map<std::string, std::string>> readTsv(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> header = splitTabs(line);
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        const std::vector<std::string> cells = splitTabs(line);
        std::map<std::string, std::string> row;
        for (size_t c = 0; c < header.size() && c < cells.size(); c++)
            row[header[c]] = cells[c];
        rows.push_back(row);
    }
    return rows;
}

// Non-blank views: the share of the multiplanar canvas that is not black
// (a function the check scripts start with).
const char* const kLitShare = R"(function litShare(nv) {
  const gl = nv.gl;
  nv.drawScene();
  const all = new Uint8Array(gl.drawingBufferWidth * gl.drawingBufferHeight * 4);
  gl.readPixels(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight, gl.RGBA, gl.UNSIGNED_BYTE, all);
  let lit = 0;
  for (let p = 0; p < all.length; p += 4) if (all[p] + all[p + 1] + all[p + 2] > 30) lit++;
  return (lit / (all.length / 4)).toFixed(3);
}
)";

/// A check script (<script type="module">...) with litShare defined first.
std::string withLitShare(std::string script)
{
    const std::string open = "<script type=\"module\">\n";
    return script.insert(script.find(open) + open.size(), kLitShare);
}

// The check script: after the viewer's start it clicks the voxels it is
// given in the axial view (through the canvas's mouse events at the voxel's
// pixel), and writes what the page shows into <pre id="velmora-check">.
const char* const kCheckScript = R"(<script type="module">
const out = [], log = (s) => out.push(s), viewer = window.velmoraViewer;
function finish() {
  const pre = document.createElement('pre');
  pre.id = 'velmora-check';
  pre.textContent = out.join('\n');
  document.body.appendChild(pre);
  console.log('velmora-check ' + out.length);
}
async function click(i, j, k) {
  const nv = viewer.nv, frac = nv.vox2frac([i, j, k]);
  nv.scene.crosshairPos = frac;
  nv.drawScene();
  const pos = nv.frac2canvasPos(frac), canvas = nv.canvas, r = canvas.getBoundingClientRect();
  const s = r.width / canvas.width, x = r.left + (pos[0] + 0.5) * s, y = r.top + (pos[1] + 0.5) * s;
  for (const type of ['mousedown', 'mouseup'])
    canvas.dispatchEvent(new MouseEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true }));
  await new Promise((done) => setTimeout(done, 100));
  return [x + 3, y + 3];  // inside the voxel, off the crosshair's gap
}
function pixel([x, y]) {
  const nv = viewer.nv, gl = nv.gl, canvas = nv.canvas, r = canvas.getBoundingClientRect(), s = canvas.width / r.width;
  nv.drawScene();
  const px = new Uint8Array(4);
  gl.readPixels(Math.round((x - r.left) * s), canvas.height - 1 - Math.round((y - r.top) * s), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
  return Array.from(px).join(',');
}
function panel(tag) {
  document.querySelectorAll('#voxel-table tr').forEach((tr) => log(tag + ' row ' + tr.cells[0].textContent + ' = ' + tr.cells[1].textContent));
  log(tag + ' note ' + document.getElementById('voxel-note').textContent);
  const plot = document.getElementById('curve-plot');
  log(tag + ' plot averages=' + plot.querySelectorAll('path.average').length + ' fits=' + plot.querySelectorAll('path.fit').length +
      ' trials=' + plot.querySelectorAll('path.trial').length + ' breakpoints=' + plot.querySelectorAll('circle.breakpoint').length +
      ' length=' + Array.from(plot.querySelectorAll('path.average')).reduce((n, p) => n + p.getTotalLength(), 0).toFixed(0));
}
viewer.ready.then(async () => {
  const nv = viewer.nv;
  log('lit ' + litShare(nv));
  nv.setSliceType(nv.sliceTypeAxial);
  const targets = TARGETS;
  await click(...targets.responsive);
  panel('responsive');
  await click(...targets.outside);
  panel('outside');
  const at = await click(...targets.silent);
  const kind = document.getElementById('threshold-kind');
  kind.value = 'none'; viewer.showOverlay();
  log('silent unthresholded ' + pixel(at));
  kind.value = 'q'; viewer.showOverlay();
  log('silent thresholded ' + pixel(at));
  nv.setOpacity(1, 0);
  log('silent background ' + pixel(at));
  for (const v of targets.curves) {
    const record = viewer.curveRecord(viewer.voxelIndex(...v));
    if (!record) { log('curve ' + v.join(' ') + ' missing'); continue; }
    record.passes.forEach((p, P) => log('curve ' + v.join(' ') + ' ' + (P + 1) + ' ' +
      Array.from(p.average).join(' ') + ' | ' + Array.from(p.fit).join(' ')));
  }
  finish();
}, (e) => { log('failed ' + e.message); finish(); });
</script>
)";

/// The value after "<prefix>" in the first line that starts with it.
std::string after(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0)
            return l.substr(prefix.size());
    return "<no line " + prefix + ">";
}

std::string ijk(const std::map<std::string, std::string>& row)
{
    return "[" + row.at("i") + ", " + row.at("j") + ", " + row.at("k") + "]";
}

// viewer.html in the browser, WebGL through the software renderer, with
// every host name unresolvable.
class ViewerInBrowser : public BrowserTest {
protected:
    std::vector<std::string> checkedViewer(const std::filesystem::path& page, const std::string& script,
                                           const std::string& message)
    {
        return checkedLoad(page, script,
                           {"--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--window-size=1400,1000",
                            "--host-resolver-rules=MAP * ~NOTFOUND", "--virtual-time-budget=20000"},
                           message);
    }
};

}  // namespace

#ifdef VELMORA_COMMAND_PATH
TEST_F(ViewerInBrowser, ClickShowsTheVoxelThresholdHidesAndCurvesAreTheRunsWithinFloat16)
{
    const std::string sim = (dir.path / "sim").string();
    ASSERT_NO_FATAL_FAILURE(runOk({{VELMORA_COMMAND_PATH, "simulate", "--out", sim}}));

    // The simulated mask is the whole grid; leave its first two columns out
    // so that a click can land outside the analysed voxels.
    const std::string f = sim + "/sub-sim/func/sub-sim_task-flash";
    velmora::image::Image mask = velmora::cli::readNifti(f + "_desc-brain_mask.nii.gz");
    for (int64_t v = 0; v < mask.grid.voxelCount(); v++)
        if (v % mask.grid.nx < 2)
            mask.values[size_t(v)] = 0.0f;
    const std::string maskPath = (dir.path / "mask.nii.gz").string();
    ASSERT_TRUE(velmora::cli::writeNiftiFloat(maskPath, mask.grid, 1, mask.values));
    const std::filesystem::path out = dir.path / "res";
    ASSERT_NO_FATAL_FAILURE(runOk({{VELMORA_COMMAND_PATH, "run", "--bold", f + "_run-1_bold.nii.gz", "--bold",
                                    f + "_run-2_bold.nii.gz", "--events", f + "_run-1_events.tsv", "--events",
                                    f + "_run-2_events.tsv", "--mask", maskPath, "--mode", "3", "--single-trial", "yes",
                                    "--threshold", "q=0.05", "--voxel-trials", "--viewer", "--out", out.string()}},
                                  280));
    EXPECT_NE(readFile(work / "program.err").find("velmora: viewer written: "), std::string::npos);

    // The targets: the table's first voxel (the strongest response), a voxel
    // left out of the mask, an analysed voxel with an onset that fails the
    // threshold, and 20 random voxels of the fit table.
    const auto voxels = readTsv(out / "latency_voxels.tsv");
    ASSERT_GT(voxels.size(), 100u);
    const auto& responsive = voxels.front();
    ASSERT_EQ(responsive.at("passes"), "yes");
    const std::map<std::string, std::string>* silent = nullptr;
    for (const auto& row : voxels)
        if (!silent && row.at("passes") == "no" && row.at("k") == responsive.at("k") && std::stod(row.at("onset")) > 0)
            silent = &row;
    ASSERT_NE(silent, nullptr);
    const auto fits = readTsv(out / "latency_voxelfits.tsv");
    std::map<std::string, std::vector<std::pair<double, double>>> curves;  // "i j k run" -> (average, fit)
    for (const auto& row : fits)
        curves[row.at("i") + " " + row.at("j") + " " + row.at("k") + " " + row.at("run")].emplace_back(
            std::stod(row.at("average")), std::stod(row.at("fit")));
    std::mt19937 random(29);
    std::string chosen;
    std::vector<std::string> chosenKeys;
    for (int n = 0; n < 20; n++) {
        const auto& row = voxels[random() % voxels.size()];
        chosen += (n ? ", " : "") + ijk(row);
        chosenKeys.push_back(row.at("i") + " " + row.at("j") + " " + row.at("k"));
    }
    std::string script = withLitShare(kCheckScript);
    const std::string targets = "{responsive: " + ijk(responsive) + ", outside: [0, 0, " + responsive.at("k") +
                                "], silent: " + ijk(*silent) + ", curves: [" + chosen + "]}";
    script.replace(script.find("TARGETS"), 7, targets);
    // Not one console message but the check script's own: no error, no
    // blocked load, no warning of the renderer.
    const std::vector<std::string> lines = checkedViewer(out / "viewer.html", script, "velmora-check ");
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(after(lines, "failed "), "<no line failed >");

    EXPECT_GT(std::stod(after(lines, "lit ")), 0.3);
    // The clicked voxel: its grid and world coordinates and its onset as the table prints them.
    EXPECT_EQ(after(lines, "responsive row voxel (i, j, k) = "),
              responsive.at("i") + ", " + responsive.at("j") + ", " + responsive.at("k"));
    EXPECT_EQ(after(lines, "responsive row position (mm) = "),
              responsive.at("x_mm") + ", " + responsive.at("y_mm") + ", " + responsive.at("z_mm"));
    EXPECT_EQ(after(lines, "responsive row Onset (secs) = "), responsive.at("onset") + " s");
    EXPECT_EQ(after(lines, "responsive note "), "");
    const std::string plot = after(lines, "responsive plot ");
    EXPECT_NE(plot.find("averages=2 fits=2 "), std::string::npos) << plot;
    EXPECT_EQ(plot.find("trials=0 "), std::string::npos) << plot;
    EXPECT_NE(plot.find("breakpoints=8 "), std::string::npos) << plot;
    EXPECT_EQ(plot.find("length=0"), std::string::npos) << plot;
    // Outside the mask: no estimate, no curve.
    EXPECT_EQ(after(lines, "outside note ").rfind("no estimate", 0), 0u) << after(lines, "outside note ");
    EXPECT_NE(after(lines, "outside plot ").find("averages=0 "), std::string::npos);
    // The threshold leaves the background under a voxel that fails it.
    const std::string background = after(lines, "silent background ");
    EXPECT_NE(after(lines, "silent unthresholded "), background);
    EXPECT_EQ(after(lines, "silent thresholded "), background);

    // The embedded curves (float16 of percent signal change) against the run's float32 table.
    int compared = 0;
    for (const std::string& key : chosenKeys) {
        for (int P = 1; P <= 2; P++) {
            const std::string name = key + " " + std::to_string(P);
            SCOPED_TRACE(name);
            std::stringstream s(after(lines, "curve " + name + " "));
            const auto& expected = curves.at(name);
            for (int part = 0; part < 2; part++) {
                for (const auto& [average, fit] : expected) {
                    const double want = 100.0 * (part == 0 ? average : fit);
                    std::string token;
                    s >> token;
                    if (std::isnan(want)) {  // a fit that is not a number stays one
                        ASSERT_EQ(token, "NaN");
                        continue;
                    }
                    const double got = std::stod(token);
                    ASSERT_LE(std::abs(got - want), std::ldexp(std::abs(want), -11) + std::ldexp(1.0, -24))
                        << (part == 0 ? "average" : "fit") << " " << got << " vs " << want;
                    ++compared;
                }
                std::string bar;
                if (part == 0)
                    s >> bar;
            }
        }
    }
    EXPECT_GT(compared, 20 * 2 * 2 * 8);
}
#endif

#ifdef VELMORA_COMMAND_PATH
TEST_F(ViewerInBrowser, DemoRegionsAreALabelOverlayAndAClickShowsTheRegionsPlotsAndTableRow)
{
    const std::filesystem::path out = dir.path / "demo";
    ASSERT_NO_FATAL_FAILURE(runOk({{VELMORA_COMMAND_PATH, "demo", "--out", out.string(), "--viewer"}}, 280));
    const std::filesystem::path page = out / "results" / "viewer.html";
    const std::string html = readFile(page);
    // Every region's plots are in the page, one per run, as the report draws them.
    EXPECT_EQ(countOf(html, "<template id=\"region-"), 3);
    EXPECT_EQ(countOf(html, "<figure class=\"curve\""), 6);
    // Each region's table row names the measures with their units.
    for (const char* label : {"onset (s)", "duration (s)", "time-to-peak (s)", "amplitude (%)"})
        EXPECT_EQ(countOf(html, std::string("<tr><th>") + label + "</th><td>"), 3) << label;

    // A click on the first voxel of region 1 (the simulated regions' labels
    // are the page's own), and one on a voxel in no region.
    const std::string script = R"(<script type="module">
const viewer = window.velmoraViewer, out = [];
async function click(v) {
  const nv = viewer.nv, frac = nv.vox2frac(v);
  nv.scene.crosshairPos = frac; nv.drawScene();
  const pos = nv.frac2canvasPos(frac), canvas = nv.canvas, r = canvas.getBoundingClientRect(), s = r.width / canvas.width;
  for (const type of ['mousedown', 'mouseup'])
    canvas.dispatchEvent(new MouseEvent(type, { clientX: r.left + (pos[0] + 0.5) * s, clientY: r.top + (pos[1] + 0.5) * s, button: 0, bubbles: true }));
  await new Promise((done) => setTimeout(done, 100));
  const rows = Array.from(document.querySelectorAll('#voxel-table tr')).map((tr) => tr.cells[0].textContent + '=' + tr.cells[1].textContent);
  out.push(rows.join(';') + ' | note=' + document.getElementById('voxel-note').textContent + ' | figures=' +
           document.querySelectorAll('#region-detail figure.curve').length + ' | rows=' + document.querySelectorAll('#region-detail table.region-row tr').length);
}
viewer.ready.then(async () => {
  const st = viewer.state, nv = viewer.nv, [nx, ny, nz] = [nv.volumes[0].dims[1], nv.volumes[0].dims[2], nv.volumes[0].dims[3]];
  let inside = null, outside = null;
  for (let k = 0; k < nz; k++) for (let j = 0; j < ny; j++) for (let i = 0; i < nx; i++) {
    const label = st.labels[viewer.voxelIndex(i, j, k)];
    if (label === 1 && !inside) inside = [i, j, k];
    if (label === 0 && !outside && k === (inside || [0, 0, -1])[2]) outside = [i, j, k];
  }
  nv.setSliceType(nv.sliceTypeAxial);
  out.push('overlay ' + st.overlays[st.current].name);
  await click(inside);
  await click(outside);
  const pre = document.createElement('pre'); pre.id = 'velmora-check'; pre.textContent = out.join('\n');
  document.body.appendChild(pre);
  console.log('velmora-check ' + out.length);
}, (e) => console.log('velmora-check failed ' + e.message));
</script>
)";
    const std::vector<std::string> lines = checkedViewer(page, script, "velmora-check 3");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "overlay Regions");
    EXPECT_NE(lines[1].find(";region=early;"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("| note= | figures=2 | rows=5"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("| note=no estimate"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("| figures=0 | rows=0"), std::string::npos) << lines[2];
}
#endif

#ifdef VELMORA_COMMAND_PATH
TEST_F(ViewerInBrowser, GroupPageShowsTheGroupMapsAndAClickListsEveryParticipantsValues)
{
    // Four simulated participants mapped voxel by voxel on the template grid, then the group.
    const std::string sim = (dir.path / "sim").string(), out = (dir.path / "out").string();
    ASSERT_NO_FATAL_FAILURE(runOk(
        {{VELMORA_COMMAND_PATH, "simulate", "--participants", "4", "--out", sim},
         {VELMORA_COMMAND_PATH, "bids", sim + "/bids", out, "participant", "--derivatives", sim + "/derivatives/preproc",
          "--space", "SimTemplate", "--mode", "3", "--window", "14000", "--single-trial", "no", "--n-jobs", "4"},
         {VELMORA_COMMAND_PATH, "bids", sim + "/bids", out, "group", "--viewer"}},
        280));
    EXPECT_NE(readFile(work / "program.err").find("velmora: viewer written: " + out + "/group_viewer.html"),
              std::string::npos);
    EXPECT_NE(readFile(out + "/group.html").find("<a href=\"group_viewer.html\">"), std::string::npos);

    // The participants' maps: a voxel where all four have an onset, one where
    // only one has (too few for a median), and one none analysed, on one slice.
    const std::vector<std::string> measures = {"onset", "duration", "timetopeak", "amplitude"};
    std::vector<std::vector<velmora::image::Image>> maps(4);  // [participant][measure]
    for (int p = 0; p < 4; p++)
        for (const std::string& m : measures)
            maps[size_t(p)].push_back(velmora::cli::readNifti(out + "/sub-0" + std::to_string(p + 1) +
                                                              "/func/sub-0" + std::to_string(p + 1) +
                                                              "_task-flash_space-SimTemplate_desc-" + m + "_map.nii.gz"));
    const velmora::image::Grid& g = maps[0][0].grid;
    const auto valid = [](float v) { return std::isfinite(v) && v != -1.0f && v != 0.0f; };
    std::map<std::string, int64_t> target;  // full, single, outside
    for (int64_t v = 0; v < g.voxelCount(); v++) {
        if (v / (g.nx * g.ny) != g.nz / 2)
            continue;
        int with = 0, analysed = 0;
        for (int p = 0; p < 4; p++) {
            with += valid(maps[size_t(p)][0].values[size_t(v)]) ? 1 : 0;
            analysed += maps[size_t(p)][0].values[size_t(v)] != 0.0f ? 1 : 0;
        }
        const char* kind = with == 4 ? "full" : with == 1 ? "single" : analysed == 0 ? "outside" : nullptr;
        if (kind && !target.count(kind))
            target[kind] = v;
    }
    ASSERT_EQ(target.size(), 3u);
    std::string targets;
    for (const auto& [kind, v] : target)
        targets += kind + ": [" + std::to_string(v % g.nx) + ", " + std::to_string(v / g.nx % g.ny) + ", " +
                   std::to_string(v / (g.nx * g.ny)) + "], ";

    std::string script = R"(<script type="module">
const viewer = window.velmoraViewer, out = [], log = (s) => out.push(s);
async function click([i, j, k]) {
  const nv = viewer.nv, frac = nv.vox2frac([i, j, k]);
  nv.scene.crosshairPos = frac; nv.drawScene();
  const pos = nv.frac2canvasPos(frac), canvas = nv.canvas, r = canvas.getBoundingClientRect(), s = r.width / canvas.width;
  for (const type of ['mousedown', 'mouseup'])
    canvas.dispatchEvent(new MouseEvent(type, { clientX: r.left + (pos[0] + 0.5) * s, clientY: r.top + (pos[1] + 0.5) * s, button: 0, bubbles: true }));
  await new Promise((done) => setTimeout(done, 100));
}
function panel(tag) {
  document.querySelectorAll('#voxel-table tr').forEach((tr) => log(tag + ' row ' + tr.cells[0].textContent + ' = ' + tr.cells[1].textContent));
  log(tag + ' note ' + document.getElementById('voxel-note').textContent);
  document.querySelectorAll('#participant-table tbody tr').forEach((tr) => log(tag + ' participant ' + Array.from(tr.cells).map((c) => c.textContent).join('|')));
}
viewer.ready.then(async () => {
  const nv = viewer.nv, targets = {TARGETS};
  log('lit ' + litShare(nv));
  log('overlay ' + viewer.state.overlays[viewer.state.current].file);
  nv.setSliceType(nv.sliceTypeAxial);
  for (const kind of ['full', 'single', 'outside']) { await click(targets[kind]); panel(kind); }
  const pre = document.createElement('pre'); pre.id = 'velmora-check'; pre.textContent = out.join('\n');
  document.body.appendChild(pre);
  console.log('velmora-check ' + out.length);
}, (e) => console.log('velmora-check failed ' + e.message));
</script>
)";
    script.replace(script.find("TARGETS"), 7, targets);
    const std::vector<std::string> lines =
        checkedViewer(out + "/group_viewer.html", withLitShare(script), "velmora-check ");
    ASSERT_FALSE(lines.empty());
    EXPECT_GT(std::stod(after(lines, "lit ")), 0.3);
    EXPECT_EQ(after(lines, "overlay "), "task-flash_space-SimTemplate_desc-onsetmedian_map.nii.gz");

    // Every participant's value of every map at the clicked voxel, as the
    // panel prints numbers (%g), and the group median among the maps.
    const auto cell = [&](int p, size_t m, int64_t v) {
        const float x = maps[size_t(p)][m].values[size_t(v)];
        char text[32];
        std::snprintf(text, sizeof text, "%g", double(x));
        return valid(x) ? std::string(text) : std::string("no estimate");
    };
    for (const char* kind : {"full", "single"}) {
        SCOPED_TRACE(kind);
        const int64_t v = target.at(kind);
        std::vector<std::string> rows;
        for (const std::string& l : lines)
            if (l.rfind(std::string(kind) + " participant ", 0) == 0)
                rows.push_back(l.substr(std::string(kind).size() + 13));
        ASSERT_EQ(rows.size(), 4u);
        for (int p = 0; p < 4; p++) {
            std::string want = "sub-0" + std::to_string(p + 1);
            for (size_t m = 0; m < measures.size(); m++)
                want += "|" + cell(p, m, v);
            EXPECT_EQ(rows[size_t(p)], want);
        }
        EXPECT_EQ(after(lines, std::string(kind) + " note "), "");
    }
    const velmora::image::Image median =
        velmora::cli::readNifti(out + "/group/task-flash_space-SimTemplate_desc-onsetmedian_map.nii.gz");
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(median.values[size_t(target.at("full"))]));
    EXPECT_EQ(after(lines, "full row task-flash_space-SimTemplate_desc-onsetmedian_map = ").substr(0, strlen(text) + 1),
              std::string(text) + " ");
    EXPECT_EQ(after(lines, "single row task-flash_space-SimTemplate_desc-onsetmedian_map = "), "no estimate");
    EXPECT_EQ(after(lines, "outside note "), "no estimate: no participant analysed this voxel");
    EXPECT_EQ(after(lines, "outside participant "), "<no line outside participant >");
}
#endif
