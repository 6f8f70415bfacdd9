/*
 * Builds a single HTML page that shows brain maps over a background, with the data, styles and
 * scripts inlined. Both entry points, one for a run and one for a group, gather a JSON object from
 * the shared grid, background and overlay data plus their own part, and hand it to publish(),
 * which assembles the page and writes it. Arrays are compressed and base64-encoded on the way in;
 * curves are first reduced to half precision and limited to a byte budget. Helpers report trouble
 * by throwing, and the entry points turn a standard exception into a message and a false result.
 */
#include "host/viewer/viewer.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "common/measures.h"
#include "common/region_limit.h"
#include "host/analysis/voxel_estimates.h"
#include "host/common/output_file.h"
#include "host/outputs/map_writer.h"
#include "host/report/report_parts.h"
#include "host/report/run_report.h"
#include "host/viewer/viewer_assets.h"

namespace velmora::viewer {

const char* const kViewerFileName = "viewer.html";

namespace {

namespace fs = std::filesystem;

/// Bytes deflated (zlib format, fastest level) and base64-encoded: what the
/// page's DecompressionStream("deflate") reads back.
std::string packed(const void* data, size_t size)
{
    // compressBound gives the worst-case size, so the output always fits. compress2 then sets
    // length to the bytes really used, and the buffer is cut to that.
    uLongf length = compressBound(uLong(size));
    std::vector<uint8_t> out(length);
    if (compress2(out.data(), &length, static_cast<const Bytef*>(data), uLong(size), 1) != Z_OK)
        throw std::runtime_error("cannot compress the page's data");
    out.resize(length);
    return report::base64(out);
}

template <typename T>
std::string packed(const std::vector<T>& values)
{
    // Packs the elements' raw memory with no type or count beside it, so the reader must know the
    // element type and the machine's byte order. Changing a vector's type here changes the page's
    // format.
    return packed(values.data(), values.size() * sizeof(T));
}

/// IEEE half precision of f, rounded to nearest even (overflow to infinity).
uint16_t toHalf(float f)
{
    // Copies the bits, since reading a float through an integer pointer is undefined behaviour.
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t exponent = (x >> 23) & 0xffu;
    uint32_t mantissa = x & 0x7fffffu;
    // Infinity keeps an empty mantissa, while any NaN becomes a quiet NaN with its sign; the rest
    // of its payload is dropped.
    if (exponent == 0xffu)
        return uint16_t(sign | 0x7c00u | (mantissa ? 0x200u : 0u));
    // Moves the exponent from the float bias 127 to the half bias 15: 1.0 has exponent 127 and
    // gets e = 15, which ends as 0x3c00.
    const int e = int(exponent) - 127 + 15;
    // Exponent 31 is reserved for infinity and NaN, so 65536 and anything larger becomes infinity.
    if (e >= 31)
        return uint16_t(sign | 0x7c00u);
    if (e <= 0) {
        // Magnitudes below 2^-25 are less than half of the smallest half-precision step, 2^-24,
        // and round to a signed zero. Float zeros and subnormals end here too.
        if (e < -10)
            return uint16_t(sign);
        // Half subnormals have no implied leading 1, so it is written into the mantissa before the
        // shift. For 2^-15, e is 0 and the shift 14, which gives 0x200, that is 512 steps of
        // 2^-24.
        mantissa |= 0x800000u;
        const int shift = 14 - e;
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1u), halfway = 1u << (shift - 1);
        // Rounding up may reach 0x400, which is the smallest normal half and thus still the right
        // value.
        if (rest > halfway || (rest == halfway && (half & 1u)))
            ++half;
        return uint16_t(sign | half);
    }
    uint32_t half = (uint32_t(e) << 10) | (mantissa >> 13);
    // The 13 bits that do not fit decide the rounding, with 0x1000 as the exact tie. 65520 is such
    // a tie above the odd 0x7bff, so it goes up to 0x7c00, infinity.
    const uint32_t rest = mantissa & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u)))
        ++half;  // may carry into the exponent, which is the right rounding
    return uint16_t(sign | half);
}

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A map that cannot be opened stops the whole page: the exception ends in the entry point's
    // catch.
    if (!in)
        throw std::runtime_error(path + ": cannot read the map");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/// One overlay's source: its file name, the file's bytes and its sidecar.
struct OverlayFile {
    std::string file;
    std::string bytes;
    nlohmann::json sidecar;
};

/// Every 3-D map saved under `prefix`: <prefix>_*map.nii.gz, sorted by name.
std::vector<OverlayFile> savedMaps(const std::string& prefix)
{
    const fs::path base(prefix);
    const std::string stem = base.filename().string() + "_";
    // A prefix without a directory is looked up in the working directory.
    const fs::path dir = base.has_parent_path() ? base.parent_path() : fs::path(".");
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception, and the page is made without overlays.
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        const std::string tail = "map.nii.gz";
        // The length test asks for at least one character between stem and ending, so the two
        // cannot overlap. With prefix "s1", "s1_desc-a_map.nii.gz" is taken and "s1_map.nii.gz" is
        // not.
        if (name.rfind(stem, 0) == 0 && name.size() > stem.size() + tail.size() &&
            name.compare(name.size() - tail.size(), tail.size(), tail) == 0 && e.is_regular_file(ec))
            files.push_back(e.path().string());
    }
    // Directory order is unspecified; sorting makes the overlay order repeatable.
    std::sort(files.begin(), files.end());
    std::vector<OverlayFile> out;
    for (const std::string& file : files) {
        nlohmann::json sidecar = nlohmann::json::object();
        // Drops the 7 characters of ".nii.gz" to reach the JSON file beside the map.
        std::ifstream in(file.substr(0, file.size() - 7) + ".json");
        // A missing sidecar leaves an empty object. Text that does not parse gives a discarded
        // value instead of an exception, which overlays() later replaces by an empty object.
        if (in)
            sidecar = nlohmann::json::parse(in, nullptr, false);
        out.push_back({fs::path(file).filename().string(), readBytes(file), sidecar});
    }
    return out;
}

/// The maps `images` as the files saved under `prefix` would hold them,
/// sorted by name.
std::vector<OverlayFile> heldMaps(const std::string& prefix, const std::vector<cli::MapImage>& images,
                                  const image::Grid& grid)
{
    const std::string stem = fs::path(prefix).filename().string() + "_";
    std::vector<OverlayFile> out;
    for (const cli::MapImage& image : images) {
        const std::string file = stem + image.name + ".nii.gz";
        out.push_back({file, cli::mapImageBytes(file, grid, image), image.sidecar});
    }
    // The same order as savedMaps() gives, so the page does not depend on whether its maps come
    // from memory or from disk.
    std::sort(out.begin(), out.end(), [](const OverlayFile& a, const OverlayFile& b) { return a.file < b.file; });
    return out;
}

/// The overlays: each map's file bytes and its sidecar's name, units and
/// missing-value code; the plug-in's latency maps (desc labels `mapOrder`)
/// first, in map order.
nlohmann::json overlays(const std::string& prefix, const std::vector<std::string>& mapOrder,
                        std::vector<OverlayFile> files)
{
    const std::string stem = fs::path(prefix).filename().string();
    // The sort must be stable: files with equal rank keep the name order they arrived in.
    std::stable_sort(files.begin(), files.end(), [&](const OverlayFile& a, const OverlayFile& b) {
        auto rank = [&](const OverlayFile& f) {
            for (size_t m = 0; m < mapOrder.size(); m++)
                if (f.file == stem + "_desc-" + mapOrder[m] + "_map.nii.gz")
                    return int(m);
            // Maps without a matching label share the rank after the last one. With two labels,
            // the file of the second gets rank 1 and unlisted files get 2.
            return int(mapOrder.size());
        };
        return rank(a) < rank(b);
    });
    nlohmann::json list = nlohmann::json::array();
    for (const OverlayFile& f : files) {
        // Guards the lookups below, which throw on a JSON value that is not an object.
        const nlohmann::json sidecar = f.sidecar.is_object() ? f.sidecar : nlohmann::json::object();
        nlohmann::json o = {{"file", f.file},
                            {"name", sidecar.value("Name", f.file.substr(0, f.file.size() - 7))},
                            {"units", sidecar.value("Units", "")},
                            {"nifti", report::base64(std::vector<uint8_t>(f.bytes.begin(), f.bytes.end()))}};
        // The key is left out unless the sidecar holds a number, so an absent code is not confused
        // with a real value such as 0.
        if (sidecar.contains("MissingValue") && sidecar["MissingValue"].is_number())
            o["missing"] = sidecar["MissingValue"];
        list.push_back(std::move(o));
    }
    return list;
}

/// The background quantised to 8 bits over its grey window (0: none).
std::vector<uint8_t> quantisedBackground(const std::vector<float>& background)
{
    double lo = 0, hi = 1;
    report::greyWindow(background, lo, hi);
    std::vector<uint8_t> out(background.size(), 0);
    for (size_t v = 0; v < background.size(); v++) {
        // With a window of 100 to 600, the value 350 gives 0.5 and is stored as lround(127) + 1 =
        // 128; 600 and above give 255.
        const double g = (double(background[v]) - lo) / (hi - lo);
        // NaN voxels and values at or below the window's lower end stay 0. The + 1 below keeps 0
        // free for them, so the faintest visible value is 1.
        if (std::isfinite(g) && g > 0.0)
            out[v] = uint8_t(std::lround(std::min(g, 1.0) * 254.0) + 1);
    }
    return out;
}

/// The voxel modes' part of the data: analysed voxels, response statistics
/// per unit, and the curves of the chosen units.
nlohmann::json voxelData(const ViewerRun& run, const report::ReportInput& in)
{
    const analysis::VoxelResults& r = *run.results;
    const analysis::VoxelEstimates& e = r.estimates;
    const int units = r.units();
    // Indices go out as int32, in the order of the study's units, so entry u here belongs to entry
    // u of the statistics below.
    std::vector<int32_t> voxels(r.run.study.voxels.begin(), r.run.study.voxels.end());

    nlohmann::json d;
    d["voxels"] = packed(voxels);
    d["units"] = units;
    d["responseT"] = packed(r.statistics.responseT);
    d["responseP"] = packed(r.statistics.responseP);
    d["responseQ"] = packed(r.statistics.responseQ);
    if (r.threshold)
        d["threshold"] = {{"kind", r.threshold->kind == analysis::Threshold::Kind::Q ? "q" : "p"},
                          {"value", r.threshold->value}};

    // One record per unit: per pass the average, the fit and every trial's window.
    size_t recordValues = 0;
    nlohmann::json passes = nlohmann::json::array();
    for (int P = 0; P < e.passes; P++) {
        const size_t n = size_t(e.windowLengths[size_t(P)]), trials = size_t(e.trialCounts[size_t(P)]);
        // A window of 20 points with 30 trials takes (2 + 30) * 20 = 640 values.
        recordValues += (2 + trials) * n;
        passes.push_back({{"length", n}, {"trials", trials}, {"label", "run " + std::to_string(P + 1)}});
    }
    // Bytes before compression: 2 per curve value, and per pass five int16 breakpoints and 16
    // bytes for the measures. One pass of 640 values makes 1280 + 26 = 1306. Keep this in step
    // with what the loop below appends, or the curve budget is miscounted.
    const size_t recordBytes = recordValues * 2 + size_t(e.passes) * (5 * 2 + 4 * 4);
    std::vector<int> priority;
    // Keeps the table's order, since curveUnits() takes from the front when not all fit. Without a
    // threshold, a unit counts as strong at q of 0.05 or less.
    for (int u : r.tableOrder()) {
        const bool strong = r.threshold ? bool(r.passing[size_t(u)]) : r.statistics.responseQ[size_t(u)] <= 0.05f;
        if (strong)
            priority.push_back(u);
    }
    const std::vector<int> chosen = curveUnits(units, priority, recordBytes, run.curveBudgetBytes);
    const std::vector<analysis::UnitCurves> curves =
        analysis::estimateUnitCurves(r.run.study, r.run.settings, chosen, run.threads);

    std::vector<uint16_t> values;
    values.reserve(chosen.size() * recordValues);
    std::vector<int16_t> breakpoints;
    std::vector<float> measures;
    std::vector<int32_t> chosenVoxels;
    // All four arrays grow together in this loop, so the n-th chosen voxel owns the n-th record in
    // each. Skipping a unit in one of them would shift every later record.
    for (const analysis::UnitCurves& c : curves) {
        chosenVoxels.push_back(int32_t(r.run.study.voxels[size_t(c.unit)]));
        for (size_t P = 0; P < c.passes.size(); P++) {
            const analysis::UnitCurves::Pass& p = c.passes[P];
            // The order average, fit, trials is part of the page's format, and their lengths must
            // add up to the window length and trial count given in passes. The factor 100 turns
            // fractions into percent.
            for (const std::vector<float>* curve : {&p.average, &p.fit, &p.trials})
                for (float v : *curve)
                    values.push_back(toHalf(v * 100.0f));
            const estimation::FitResult& f = p.fitOutputs;
            // The position in this list is the only thing that tells the breakpoints apart in the
            // packed array.
            for (int b : {f.i1, f.i2, f.i3, f.i4, f.p})
                breakpoints.push_back(int16_t(b));
            // Taken from the run's stored estimates, not from the curves computed again above, so
            // the page shows the numbers of the run.
            for (int k = 0; k < estimation::kFields; k++)
                measures.push_back(e.averageAt(int(P), k, c.unit));
        }
    }
    nlohmann::json cj;
    cj["stepSeconds"] = in.stepSeconds;
    cj["passes"] = passes;
    cj["voxels"] = packed(chosenVoxels);
    cj["values"] = packed(values);
    cj["breakpoints"] = packed(breakpoints);
    cj["measures"] = packed(measures);
    cj["precision"] =
        "percent signal change as float16: within 2^-11 of the value (2^-25 % near 0) of the run's float32 curves";
    std::string note = "curves of all " + std::to_string(units) + " analysed voxels";
    // The note tells the reader that some voxels have no curve. The shift by 20 turns bytes into
    // whole MiB: 67108864 becomes 64.
    if (int(chosen.size()) < units) {
        note = "curves of " + std::to_string(chosen.size()) + " of " + std::to_string(units) +
               " analysed voxels (the page's cap of " + std::to_string(run.curveBudgetBytes >> 20) +
               " MiB of curves): the voxels that pass " +
               (r.threshold ? r.threshold->text() : std::string("q=0.05")) +
               ", strongest response first, then an evenly spread sample of the others";
    }
    cj["note"] = note;
    d["curves"] = cj;
    return d;
}

/// Region mode: the label volume (region u at its voxels, 1-based in VOI
/// order) and per region a <template> with its plots and table row, which
/// the page clones into its panel on a click.
nlohmann::json regionData(const ViewerRun& run, const report::ReportInput& in, size_t voxels, std::string& templates)
{
    std::vector<uint8_t> labels(voxels, 0);
    nlohmann::json names = nlohmann::json::array();
    for (size_t r = 0; r < run.regions->size() && r < size_t(kMaxRegions); r++) {
        // Voxels outside the grid are skipped. A voxel shared by two regions keeps the later one's
        // number, because it is written last.
        for (int64_t v : (*run.regions)[r].voxels)
            if (v >= 0 && size_t(v) < voxels)
                labels[size_t(v)] = uint8_t(r + 1);
        // The report's name goes first; the region's own name serves when the report has fewer
        // names.
        names.push_back(r < in.regionNames.size() ? in.regionNames[r] : (*run.regions)[r].name);
    }
    std::vector<report::RegionTableEntry> read;
    if (run.unitEstimates == nullptr) {
        std::string error;
        report::readRegionTable((fs::path(run.outDir) / report::kRegionTableFile).string(), read, error);
    }
    // Estimates handed over with the run are used directly; the table file in outDir is read just
    // when there are none.
    const std::vector<report::RegionTableEntry>& table = run.unitEstimates ? *run.unitEstimates : read;
    for (size_t r = 0; r < in.regionNames.size() && r < size_t(kMaxRegions); r++) {
        // The template id carries the same 1-based number as the label volume, which is how a
        // clicked voxel's label leads to its template.
        const int unit = int(r) + 1;
        templates += "<template id=\"region-" + std::to_string(unit) + "\">";
        for (const report::RegionTableEntry& e : table) {
            if (e.unit != unit)
                continue;
            templates += "<table class=\"region-row\"><tr><th></th>";
            for (int vtc = 1; vtc <= in.vtcCount; vtc++)
                templates += "<th>run " + std::to_string(vtc) + "</th>";
            templates += "</tr>";
            for (const Measure& m : kMeasures) {
                templates += "<tr><th>" + measureWithSymbol(m) + "</th>";
                // Exactly -1 marks a missing estimate and is shown in words rather than as a
                // number.
                for (double x : e.fields[size_t(m.field)])
                    templates += "<td>" + (x == -1.0 ? std::string("no estimate") : report::formatNumber(x)) + "</td>";
                templates += "</tr>";
            }
            templates += "</table>";
        }
        // Added outside the loop over the table, so a region without a table entry still gets a
        // closed template with whatever the report draws for it.
        templates += report::regionCurvesHtml(in, unit, table) + "</template>\n";
    }
    nlohmann::json colours = nlohmann::json::array();
    for (int k = 0; k < 256; k++) {
        // Distinct hues in golden-angle steps, for neighbouring labels to differ.
        const double h = std::fmod(k * 137.508, 360.0) / 60.0, x = 1.0 - std::abs(std::fmod(h, 2.0) - 1.0);
        // The six rows are the sectors of the hue circle. For k = 1 the hue is 137.508 degrees, so
        // h is about 2.29, x about 0.29 and the third row gives (40, 240, 98). Channels stay
        // within 40 to 240, away from black and white.
        const double rgb[6][3] = {{1, x, 0}, {x, 1, 0}, {0, 1, x}, {0, x, 1}, {x, 0, 1}, {1, 0, x}};
        const double* c = rgb[int(h) % 6];
        colours.push_back({int(40 + 200 * c[0]), int(40 + 200 * c[1]), int(40 + 200 * c[2])});
    }
    return {{"labels", packed(labels)}, {"names", names}, {"colours", colours}};
}

std::string scriptSafeJson(const nlohmann::json& j)
{
    // Inside <script>, "<" is the only character that could end the element
    // or open a comment; in JSON it can only occur in strings, as \u003c.
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            out += "\\u003c";
        else
            out.push_back(c);
    }
    return out;
}

std::string sizeText(size_t bytes)
{
    char buf[32];
    // Counts in units of 2^20 bytes: 1572864 gives "1.5 MiB".
    std::snprintf(buf, sizeof buf, "%.1f MiB", double(bytes) / double(1 << 20));
    return buf;
}

std::string pageHtml(const std::string& title, const nlohmann::json& data, const std::string& templates)
{
    const std::string module = niivueModule();
    // HTML matches tag names without regard to case, so the search runs on a lower-case copy.
    // Unlike the JSON, script code cannot simply have its "<" replaced, so a bundle holding these
    // texts is refused.
    std::string lower = module;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (lower.find("</script") != std::string::npos || lower.find("<!--") != std::string::npos)
        throw std::runtime_error("the built-in NiiVue bundle cannot be inlined (it holds </script or <!--)");
    std::string html;
    html.reserve(module.size() + 1024 * 1024);
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // No network: nothing may be loaded but the page's own inline parts and
    // the data and blob URLs it makes.
    html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'unsafe-inline'; "
            "style-src 'unsafe-inline'; img-src data: blob:; connect-src data: blob:; font-src data:\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + report::htmlEscape(title) + " — viewer</title>\n<style>";
    html += report::kPageStyle;  // the report's plots, cloned from the region templates
    html += "</style>\n<style>";
    html += kViewerStyle;
    html += "</style>\n</head>\n<body>\n";
    html += "<header><h1>" + report::htmlEscape(title) + "</h1><p id=\"status\">Loading…</p></header>\n";
    html += R"(<main>
<section id="views">
<div id="controls">
<label>Overlay <select id="overlay"></select></label>
<label>Threshold <select id="threshold-kind"><option value="none">none</option><option value="q">response q ≤</option><option value="p">response p ≤</option><option value="value">map value ≥</option></select></label>
<input id="threshold-value" type="number" step="any" value="0.05">
<label>Layout <select id="layout"><option value="multi">planes + 3-D</option><option value="axial">axial</option><option value="coronal">coronal</option><option value="sagittal">sagittal</option><option value="render">3-D</option></select></label>
</div>
<div id="canvas-box"><canvas id="gl"></canvas></div>
<svg id="colour-bar" class="colour-bar" width="520" height="54" role="img" aria-label="colour bar"></svg>
<p id="background-label"></p>
</section>
<aside id="panel">
<h2>Selected voxel</h2>
<p id="voxel-note">Click a voxel.</p>
<table id="voxel-table"><tbody></tbody></table>
<div id="region-detail"></div>
<div id="group-detail"></div>
<svg id="curve-plot" class="plot" width="520" height="360" role="img" aria-label="responses and fits"></svg>
<p id="curve-note"></p>
</aside>
</main>
)";
    // Inserted as finished HTML without escaping. Template content stays inert until a script
    // clones it.
    html += templates;
    // A script element of this type is not executed, so the browser keeps the JSON as plain text
    // for the viewer script to parse.
    html += "<script type=\"application/json\" id=\"velmora-data\">" + scriptSafeJson(data) + "</script>\n";
    html += "<script type=\"module\">\n";
    html += module;
    // Names in a module script are private to it, so the export must sit in the bundle's own
    // element. The newline and semicolon close a trailing line comment or an open statement of the
    // bundle. Inline modules run in document order, so the global is set before the viewer script
    // starts.
    html += "\n;globalThis.velmoraNiivue = {Niivue, SLICE_TYPE, SHOW_RENDER};\n</script>\n";
    html += "<script type=\"module\">\n";
    html += kViewerScript;
    html += "</script>\n</body>\n</html>\n";
    return html;
}

/// What every page holds: its title, the grid, the background, the
/// overlays and the map scale's colours.
nlohmann::json commonData(const std::string& title, const image::Grid& g, const std::vector<float>& background,
                          const std::string& backgroundLabel, nlohmann::json overlayList)
{
    nlohmann::json data;
    data["title"] = title;
    data["grid"] = {{"dims", std::vector<int64_t>{g.nx, g.ny, g.nz}}, {"affine", g.affine()}, {"pixdim", g.voxelSize}};
    // A background that does not have one value per grid voxel, an empty one included, is left out
    // and the page has no "background" key.
    if (background.size() == size_t(g.voxelCount()))
        data["background"] = {{"label", backgroundLabel}, {"data", packed(quantisedBackground(background))}};
    data["overlays"] = std::move(overlayList);
    nlohmann::json colours = nlohmann::json::array();
    for (int k = 0; k < 256; k++) {
        // Dividing by 255 makes entry 0 the lower end of the scale and entry 255 exactly its upper
        // end.
        const std::array<uint8_t, 3> c = report::mapColour(k / 255.0);
        colours.push_back({c[0], c[1], c[2]});
    }
    data["colours"] = colours;
    return data;
}

/// Writes the page to `path` and says so on `messages`.
bool publish(const std::string& title, const nlohmann::json& data, const std::string& templates,
             const std::string& path, std::ostream& messages)
{
    // The page is complete in memory before the file is touched, so an exception while building it
    // leaves an existing page as it was.
    const std::string html = pageHtml(title, data, templates);
    host::writeFileChecked(path, html);
    messages << "velmora: viewer written: " << path << " (" << sizeText(html.size()) << ")\n";
    return true;
}

}  // namespace

// Chooses the units whose curves fit the budget and returns them in ascending order. Priority
// units come first, and the rest is an even sample, so weak responses can be looked at too. The
// priority list must hold distinct unit numbers from 0 to units - 1, strongest first. A budget
// smaller than one record gives an empty list.
std::vector<int> curveUnits(int units, const std::vector<int>& priority, size_t recordBytes, size_t budgetBytes)
{
    // Whole records that fit, rounded down: a budget of 1000 bytes at 10 per record holds 100. A
    // record size of 0 takes all units and avoids a division by zero.
    const size_t capacity = recordBytes == 0 ? size_t(units) : budgetBytes / recordBytes;
    std::vector<int> chosen;
    if (size_t(units) <= capacity) {
        for (int u = 0; u < units; u++)
            chosen.push_back(u);
        return chosen;
    }
    std::vector<bool> taken(size_t(units), false);
    // Priority units get at most three quarters: of 100 places, 200 candidates fill 75 and leave
    // 25 for the sample, while 40 candidates leave 60.
    const size_t first = std::min(priority.size(), capacity * 3 / 4);
    for (size_t k = 0; k < first; k++)
        taken[size_t(priority[k])] = true;
    // More units than places remain at this point, so others is larger than rest and never 0 as a
    // divisor below.
    const size_t rest = capacity - first, others = size_t(units) - first;
    // Every k-th of the others, k = others / rest, spread over the unit order.
    size_t seen = 0, added = 0;
    for (int u = 0; u < units && added < rest; u++) {
        if (taken[size_t(u)])
            continue;
        // Takes a unit when the integer quotient steps up, which happens rest times over the
        // others. With 10 others and 4 places, those at positions 2, 4, 7 and 9 are taken.
        if (seen * rest / others != (seen + 1) * rest / others || rest >= others) {
            taken[size_t(u)] = true;
            ++added;
        }
        // Counts just the units that were not already taken, as the quotient above needs their
        // position among the others.
        ++seen;
    }
    // Reading the flags in unit order sorts the result, whatever order the priorities had.
    for (int u = 0; u < units; u++)
        if (taken[size_t(u)])
            chosen.push_back(u);
    return chosen;
}

bool writeViewer(const ViewerRun& run, std::ostream& messages)
{
    try {
        // Checked first, so a build without the bundle gives its reason before any data is
        // gathered.
        if (!niivueBuiltIn())
            throw std::runtime_error(kNoNiivueReason);
        report::ReportInput in = report::reportInputFromWorkspace(*run.workspace, run.answers, run.outDir);
        if (run.regionFiles)
            in.regionFiles = *run.regionFiles;
        // The plug-in's maps first, in map order, by the desc labels of their files.
        std::vector<std::string> mapOrder;
        for (size_t m = 0; m < in.maps.size(); m++)
            mapOrder.push_back(cli::mapDescLabel(in.maps[m].name, m));
        // Maps still held in memory are turned into file bytes directly; otherwise the files saved
        // under the prefix are read, which must exist by now.
        nlohmann::json data = commonData(
            run.title, run.grid, in.background, in.backgroundLabel,
            overlays(run.mapsPrefix, mapOrder,
                     run.images ? heldMaps(run.mapsPrefix, *run.images, run.grid) : savedMaps(run.mapsPrefix)));
        // Access mode 1 gives the region page; the other modes share the voxel page.
        data["mode"] = in.accessMode == 1 ? "regions" : "voxels";
        if (run.results)
            data["voxelData"] = voxelData(run, in);
        // Filled by regionData() through its reference parameter, and left empty for a page
        // without regions.
        std::string templates;
        if (in.accessMode == 1 && run.regions)
            data["regionData"] = regionData(run, in, size_t(run.grid.voxelCount()), templates);
        // An explicit page path wins over the standard file name in the output directory.
        const std::string path =
            run.pagePath.empty() ? (fs::path(run.outDir) / kViewerFileName).string() : run.pagePath;
        return publish(run.title, data, templates, path, messages);
    } catch (const std::exception& e) {
        // The viewer is an extra to the run: a failure is reported and returned as false, so the
        // caller can carry on.
        messages << "velmora: viewer not written: " << e.what() << "\n";
        return false;
    }
}

bool writeGroupViewer(const GroupViewer& group, std::ostream& messages)
{
    try {
        if (!niivueBuiltIn())
            throw std::runtime_error(kNoNiivueReason);
        const size_t voxels = size_t(group.grid.voxelCount());
        // Each measure needs one value per voxel and participant: 5000 voxels and 12 participants
        // make 60000. Packed arrays carry no shape, so a wrong count would go unnoticed in the
        // page.
        for (const GroupViewer::Measure& m : group.measures)
            if (m.values.size() != group.voxels.size() * group.participants.size())
                throw std::runtime_error("the participants' values of " + m.name + " do not match their voxels");
        nlohmann::json data = commonData(group.title, group.grid, group.background, group.backgroundLabel,
                                         overlays(group.mapsPrefix, group.mapOrder, savedMaps(group.mapsPrefix)));
        data["mode"] = "group";
        std::vector<int32_t> analysed;
        for (int64_t v : group.voxels) {
            // An index off the grid stops the page here, whereas regionData() skips such voxels:
            // dropping one would shift the voxel list against the measures' values.
            if (v < 0 || size_t(v) >= voxels)
                throw std::runtime_error("a voxel of the group lies off its grid");
            analysed.push_back(int32_t(v));
        }
        nlohmann::json measures = nlohmann::json::array();
        for (const GroupViewer::Measure& m : group.measures)
            measures.push_back({{"name", m.name}, {"units", m.units}, {"values", packed(m.values)}});
        data["groupData"] = {{"participants", group.participants},
                             {"voxels", packed(analysed)},
                             {"measures", measures},
                             {"note", group.note}};
        // Group pages have no region templates, hence the empty text.
        return publish(group.title, data, "", group.path, messages);
    } catch (const std::exception& e) {
        messages << "velmora: viewer not written: " << e.what() << "\n";
        return false;
    }
}

}  // namespace velmora::viewer
