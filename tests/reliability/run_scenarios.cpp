// Whole-run scenarios over the stand-in host.
#include "tests/reliability/run_scenarios.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include "common/run_dialogs.h"
#include "host/standin/plugin_loader.h"
#include "tests/kit/host_run.h"

namespace velmora::reliability {

using host::Answer;
using host::Condition;
using host::Dialog;
using host::DialogKind;
using host::Glm;
using host::Voi;
using host::Vtc;

namespace {

// An empty optional stands for a cancelled dialog and is answered with the value 0, the same as an
// explicit 0.
Answer number(std::optional<int> v) { return Answer{v ? double(*v) : 0.0, ""}; }

// Deterministic noise: a small linear congruential generator, values in
// [-amplitude, amplitude].
class Noise {
public:
    // The multiplication wraps modulo 2^32, which is defined for unsigned values, and spreads
    // seeds that differ by one over distant start states.
    explicit Noise(uint32_t seed) : state_(seed * 2654435761u + 12345u) {}
    float next(float amplitude)
    {
        state_ = state_ * 1664525u + 1013904223u;
        // Only the upper 24 bits are used: a float holds them exactly, so unit stays below 1, and
        // the low bits of such a generator repeat after short periods. A state of 0x80000000 gives
        // 8388608 / 16777216 = 0.5, hence a noise value of 0.
        const float unit = float(state_ >> 8) / float(1u << 24);  // [0, 1)
        return (2.0f * unit - 1.0f) * amplitude;
    }

private:
    uint32_t state_;
};

// The onsets are 12 volumes apart and a response lasts 9 samples, so the responses of successive
// trials do not overlap.
const std::vector<int32_t> kOnsetsMs = {10000, 34000, 58000};  // volumes 5, 17, 29

// Response deltas of the samples after an onset volume (level 100).
const std::vector<float> kShapes[3] = {
    {0, 0, 2, 4, 4, 4, 2, 0, 0},
    {0, 0, 0, 3, 6, 6, 3, 0, 0},
    {0, 1, 3, 5, 5, 3, 1, 0, 0},
};

// Which shape voxel v carries (0..2), by position.
int shapeOf(int x, int y, int z) { return (x + 2 * y + z) % 3; }

}  // namespace

// Builds a run from its arguments alone: a level of 100 with noise, plus a scaled response after
// every "Stim" onset. The same seed gives the same samples in any process, which the comparison of
// digests relies on.
Vtc makeVtc(const std::string& path, uint32_t seed, float gain, float noise)
{
    Vtc v;
    v.path = path;
    v.volumes = kVolumes;
    v.tr = kTr;
    v.resolution = 3;
    v.xEnd = 3 * kDimX;
    v.yEnd = 3 * kDimY;
    v.zEnd = 3 * kDimZ;
    // allocate() takes no arguments, so the volume count and the extents are set before it, and
    // samples are written only after it.
    v.allocate();
    // One generator serves the whole series, so the order of the loops below is part of the data:
    // swapping two of them gives every voxel other noise for the same seed.
    Noise n(seed);
    for (int z = 0; z < kDimZ; z++)
        for (int y = 0; y < kDimY; y++)
            for (int x = 0; x < kDimX; x++) {
                const std::vector<float>& shape = kShapes[shapeOf(x, y, z)];
                // The baseline assigns and the responses below add to it, so this loop has to
                // finish first.
                for (int t = 0; t < kVolumes; t++)
                    v.at(x, y, z, t) = 100.0f + n.next(noise);
                for (size_t trial = 0; trial < kOnsetsMs.size(); trial++) {
                    const int onsetVolume = kOnsetsMs[trial] / kTr;
                    // Each trial responds more strongly than the one before, by factors 1, 1.25
                    // and 1.5. With gain 1.7 the third trial gets 2.55, so a shape value of 6 adds
                    // 15.3 to the level of 100.
                    const float g = gain * (1.0f + 0.25f * float(trial));
                    // Nothing checks the volume index here: the last onset, volume 29, plus 8
                    // further samples reaches volume 37, so kVolumes has to be at least 38.
                    for (size_t k = 0; k < shape.size(); k++)
                        v.at(x, y, z, onsetVolume + int(k)) += g * shape[k];
                }
            }
    v.protocol.conditions.push_back(Condition{"Stim", kOnsetsMs});
    v.protocol.conditions.push_back(Condition{"Rest", {0, 20000}});
    return v;
}

using testkit::cellVoi;

// The count is cumulative: 2 gives V1 and V2, 3 or more gives all three, and V1 is added whatever
// the count.
void addVois(host::Workspace& ws, int count)
{
    // By shapeOf these three cells carry shapes 0, 1 and 2, so the average of V1 mixes all of
    // them.
    ws.vois.vois.push_back(cellVoi("V1", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
    if (count > 1)
        ws.vois.vois.push_back(cellVoi("V2", {{2, 0, 0}, {3, 0, 0}, {2, 1, 1}}));
    if (count > 2)
        ws.vois.vois.push_back(cellVoi("V3", {{1, 2, 1}, {3, 2, 1}}));
}

// Leaves out every third voxel, and the variant shifts which: variant 0 drops indices 0, 3, 6,
// variant 1 drops 2, 5, 8. The kept voxels hold values from 1 to 7, never 0, so a mask value other
// than 1 also occurs.
std::vector<unsigned char> makeMask(int variant)
{
    std::vector<unsigned char> mask(size_t(kDimX) * kDimY * kDimZ, 0);
    for (size_t i = 0; i < mask.size(); i++)
        if ((i + size_t(variant)) % 3 != 0)
            mask[i] = static_cast<unsigned char>(1 + i % 7);
    return mask;
}

namespace {

// A deconvolution GLM with `studies` studies of `betas` betas each (one set
// per study when separated), maps 0 and 1 being R^2 and the constant.
Glm makeGlm(int studies, int betas, bool separated, uint32_t seed)
{
    Glm g;
    g.studies = studies;
    g.separation = separated ? 1 : 0;
    // Separate studies each bring their betas and a constant, while a shared set adds one constant
    // per study. Two separate studies of 9 betas make 20 predictors; one study with 8 shared betas
    // makes 9.
    g.predictors = separated ? studies * (betas + 1) : betas + studies;
    const int sets = separated ? studies : 1;
    const size_t voxels = size_t(kDimX) * kDimY * kDimZ;
    // The maps lie one after another in a single array, each of `voxels` values, so map m of voxel
    // v is at m * voxels + v.
    g.maps.assign((2 + size_t(sets) * betas) * voxels, 0.0f);
    Noise n(seed);
    for (size_t v = 0; v < voxels; v++) {
        g.maps[v] = 0.5f;
        g.maps[voxels + v] = 100.0f;
    }
    for (int s = 0; s < sets; s++)
        for (int b = 0; b < betas; b++)
            for (size_t v = 0; v < voxels; v++) {
                const std::vector<float>& shape = kShapes[v % 3];
                // Betas past the end of the 9-value shape have no response, only noise.
                const float base = size_t(b) < shape.size() ? shape[size_t(b)] : 0.0f;
                // With 9 betas, beta 3 of the second set lands in map 2 + 9 + 3 = 14. A shape
                // value of 4 there becomes 100 * 4 * 1.5 = 600, give or take 30 of noise.
                g.maps[(2 + size_t(s) * betas + size_t(b)) * voxels + v] =
                    100.0f * (base + n.next(0.2f)) * (1.0f + 0.5f * float(s));
            }
    return g;
}

// Writes the bit pattern, not a decimal number, so that 0 and -0, or two different NaNs, do not
// pass as equal. 1.0f appears as 3f800000.
void appendFloat(std::ostringstream& out, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08" PRIx32, bits);
    out << buf;
}

// Both the name and the name buffer are recorded, so a difference in either one shows. The buffer
// is printed up to its first zero byte.
void appendMaps(std::ostringstream& out, const std::vector<host::Map>& maps)
{
    out << "maps " << maps.size() << "\n";
    for (const host::Map& m : maps) {
        out << "map [" << m.name << "] [" << m.nameBuffer.data() << "] type " << m.type << " range ";
        appendFloat(out, m.rangeMin);
        out << " ";
        appendFloat(out, m.rangeMax);
        out << "\n values";
        for (float v : m.values) {
            out << " ";
            appendFloat(out, v);
        }
        out << "\n";
    }
}

// A file that cannot be opened yields an empty string, not an error. Binary mode keeps the bytes
// as they are.
std::string readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Everything observable of a finished run, in a fixed order.
std::string recordOf(const host::Workspace& ws, bool executed, bool result, const std::filesystem::path& dir,
                     std::map<std::string, std::string>& contents)
{
    std::ostringstream out;
    out << "executed " << executed << " result " << result << "\n";
    for (const std::string_view c : ws.calls.list())
        out << "C " << c << "\n";
    for (const std::string& l : ws.log)
        out << "L " << l << "\n";
    for (const std::string& m : ws.messages)
        out << "M " << m << "\n";
    for (const Dialog& d : ws.dialogs) {
        char bounds[96];
        // 17 significant digits tell any two different doubles apart. Each number takes at most 24
        // characters, so three with their separators fit the buffer.
        std::snprintf(bounds, sizeof bounds, "%.17g %.17g %.17g", d.defaultValue, d.minimum, d.maximum);
        out << "D " << host::dialogKindName(d.kind) << " [" << d.text << "] " << bounds << " " << d.filter << "\n";
    }
    appendMaps(out, ws.maps);
    for (const auto& s : ws.saved) {
        out << "saved " << s.path << "\n";
        appendMaps(out, s.maps);
    }
    out << "refs";
    for (const std::string& r : ws.multiVtcRefs)
        out << " " << r;
    out << "\nmask " << ws.loadedMaskPath << "\n";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        files.push_back(e.path());
    // Directory iteration has no defined order; without the sort, equal runs could give different
    // records.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        // Names are relative to the directory being recorded, so its own location stays out of the
        // digest.
        const std::string name = std::filesystem::relative(f, dir).string();
        out << "F " << name;
        if (std::filesystem::is_regular_file(f)) {
            const std::string content = readFile(f);
            // The bytes are also handed back by file name, for callers that want one file without
            // parsing the record.
            contents[name] = content;
            // The size comes before the content, which marks where a file ends even if its text
            // looks like further record lines.
            out << " " << content.size() << "\n" << content;
        }
        out << "\n";
    }
    return out.str();
}

// Runs `body` with a new empty current directory and the scenario's
// workspace current, then records the run and cleans up.
template <typename Body>
RunRecord runIn(Scenario& scenario, Body body)
{
    // The run's current directory is a subdirectory of a private one, so
    // that a file written outside the current directory shows in the record.
    const testkit::RunDirectory dir;
    // The answerer counts the VTC dialogs it has served, so each run needs a new one.
    TableAnswerer answerer(scenario.answers);
    RunRecord r;
    testkit::runInside(dir, scenario.ws, answerer, [&] { body(r); });
    // The files are read while `dir` is still alive, and from its parent, which also takes in what
    // was written beside the current directory.
    r.text = recordOf(scenario.ws, r.executed, r.result, dir.parent(), r.files);
    r.unknownDialogs = answerer.unknown();
    return r;
}

}  // namespace

Answer TableAnswerer::answer(const Dialog& d)
{
    const auto yes = [](bool v) { return Answer{v ? 1.0 : 0.0, ""}; };
    switch (findDialog(d.kind, d.text)) {
    case DialogKey::Mode: return number(a_.accessMode);
    case DialogKey::Condition: return number(a_.condition);
    case DialogKey::Factor: return number(a_.factor);
    case DialogKey::FirstBeta: return number(a_.firstDataPoint);
    case DialogKey::LastBeta:
        // Unlike the other numbers, a missing last data point accepts the dialog's default instead
        // of cancelling.
        return number(a_.lastDataPoint ? a_.lastDataPoint : std::optional<int>(int(d.defaultValue)));
    case DialogKey::Window: return Answer{a_.windowMs, ""};
    case DialogKey::Confidence: return Answer{a_.confidence, ""};
    case DialogKey::UseGlm: return yes(a_.useGlm);
    case DialogKey::SingleTrial: return yes(a_.singleTrial);
    case DialogKey::Interpolate: return yes(a_.keepInterpolation);
    case DialogKey::ReturnToBaseline: return yes(a_.returnToBaseline);
    case DialogKey::Vtc:
        // Each VTC dialog takes the next path in the list; once the list is used up the answer is
        // 0, which ends the linking.
        if (nextVtc_ < a_.vtcChoices.size())
            return Answer{1.0, a_.vtcChoices[nextVtc_++]};
        return Answer{0.0, ""};
    case DialogKey::Mask: return a_.maskPath ? Answer{1.0, *a_.maskPath} : Answer{0.0, ""};
    case DialogKey::MapsOut: return a_.mapsPath ? Answer{1.0, *a_.mapsPath} : Answer{0.0, ""};
    case DialogKey::Unknown: break;
    }
    // A dialog that is not in the table is noted and answered with 0, so the run goes on and the
    // caller can report the text.
    unknown_.push_back(std::string(host::dialogKindName(d.kind)) + ": " + d.text);
    return Answer{0.0, ""};
}

// Twelve kinds in two variants. This count and the divisor 12 in makeScenario have to change
// together.
int scenarioCount() { return 24; }

// Depends on the index alone and keeps no state, so the long-lived process and a fresh one build
// identical input. Index 17, for example, is kind 5 in variant 1: the GLM regions with data points
// from 1 up to the dialog's default.
Scenario makeScenario(int index)
{
    const int kind = index % 12;
    const int variant = index / 12;
    const uint32_t seed = uint32_t(index) * 7919u + 1u;
    Scenario s;
    RunAnswers& a = s.answers;
    host::Workspace& ws = s.ws;
    const float gain = variant == 0 ? 1.0f : 1.7f;
    // Adds the runs and queues their paths in the same order for the VTC dialogs. Run r uses its
    // own seed and r times the gain, so in variant 1 the second run responds with 3.4, and mixing
    // up the runs would change the results.
    auto addVtcs = [&](int count) {
        for (int r = 1; r <= count; r++) {
            const std::string path = "run" + std::to_string(r) + ".vtc";
            ws.vtcs.push_back(makeVtc(path, seed + uint32_t(r), gain * float(r), 0.3f));
            a.vtcChoices.push_back(path);
        }
    };
    switch (kind) {
    case 0:  // VOI-based, single-trial statistics, two runs
        s.name = "mode1-single-trial";
        addVtcs(2);
        addVois(ws, 3);
        a.singleTrial = true;
        a.factor = variant == 0 ? 2 : 1;
        break;
    case 1:  // VOI-based averages only; the maps left unsaved in variant 1
        s.name = "mode1-average";
        addVtcs(1);
        addVois(ws, 2);
        a.returnToBaseline = variant == 0;
        if (variant == 1)
            a.mapsPath.reset();
        break;
    case 2:  // voxels of one VOI: the all-voxel-trials file
        s.name = "mode2-one-voi";
        addVtcs(1);
        addVois(ws, 1);
        a.factor = variant == 0 ? 1 : 3;
        a.keepInterpolation = variant == 0;
        break;
    case 3:  // voxels of several VOIs with single trials
        s.name = "mode2-single-trial";
        addVtcs(variant + 1);
        addVois(ws, 3);
        a.singleTrial = true;
        a.windowMs = 14000;
        break;
    case 4:  // voxels of a mask, two runs
        s.name = "mode3-mask";
        addVtcs(2);
        // The key has to equal the mask path answered below, as that is the name the file is
        // looked up by.
        ws.maskFiles["roi.msk"] = makeMask(variant);
        a.accessMode = 3;
        a.maskPath = "roi.msk";
        a.factor = variant == 0 ? 2 : 1;
        a.returnToBaseline = variant == 1;
        break;
    case 5:  // regions from the GLM's betas, one set per study
        s.name = "mode1-glm";
        addVtcs(2);
        addVois(ws, 3);
        // Two studies to match the two linked runs, with betas as long as the 9-sample shapes.
        ws.glm = makeGlm(2, 9, true, seed);
        a.useGlm = true;
        a.firstDataPoint = variant == 0 ? 2 : 1;
        a.lastDataPoint = variant == 0 ? std::optional<int>(8) : std::nullopt;
        break;
    case 6:  // mask voxels from a shared GLM; declined in variant 1
        s.name = "mode3-glm";
        addVtcs(1);
        ws.maskFiles["roi.msk"] = makeMask(variant);
        a.accessMode = 3;
        a.maskPath = "roi.msk";
        ws.glm = makeGlm(1, 8, false, seed);
        a.useGlm = variant == 0;
        break;
    case 7: {  // numeric oddities inside valid data
        s.name = "mode1-odd-values";
        addVtcs(1);
        Vtc& v = ws.vtcs.front();
        // V1: a NaN volume in one voxel and an infinite one in another.
        v.at(0, 0, 0, 7) = std::numeric_limits<float>::quiet_NaN();
        // Volumes 7 and 19 are each two samples after an onset (5 and 17), so the odd values fall
        // inside a trial's response and not in unused data.
        v.at(1, 0, 0, 19) = std::numeric_limits<float>::infinity();
        // V2: constant (variant 0) or zero (variant 1: a zero baseline).
        for (const auto& c : std::vector<std::array<int, 3>>{{2, 0, 0}, {3, 0, 0}, {2, 1, 1}})
            for (int t = 0; t < kVolumes; t++)
                v.at(c[0], c[1], c[2], t) = variant == 0 ? 250.0f : 0.0f;
        // The cells flattened above are exactly those of V2 in addVois, so the whole region is
        // constant; V3 keeps ordinary data beside the odd regions.
        addVois(ws, 3);
        a.singleTrial = true;
        break;
    }
    case 8:  // no VMR / access mode cancelled
        s.name = variant == 0 ? "exit-no-vmr" : "exit-mode-cancelled";
        addVtcs(1);
        addVois(ws, 1);
        if (variant == 0)
            ws.vmrOpen = false;
        else
            a.accessMode.reset();
        break;
    case 9:  // no VTC linked / the first VTC has no data
        s.name = variant == 0 ? "exit-no-vtc" : "exit-invalid-vtc";
        addVtcs(1);
        addVois(ws, 1);
        if (variant == 0)
            a.vtcChoices.clear();
        else
            ws.vtcs.front().validity = -1;
        break;
    case 10:  // mask refused / reference condition cancelled
        s.name = variant == 0 ? "exit-mask-refused" : "exit-condition-cancelled";
        addVtcs(1);
        addVois(ws, 2);
        if (variant == 0) {
            a.accessMode = 3;
            // No mask file of this name is registered in the workspace, which is what makes the
            // loading fail.
            a.maskPath = "missing.msk";
        } else {
            a.condition.reset();
        }
        break;
    default:  // data point cancelled with the GLM / factor cancelled
        s.name = variant == 0 ? "exit-data-point-cancelled" : "exit-factor-cancelled";
        addVtcs(1);
        addVois(ws, 2);
        if (variant == 0) {
            ws.glm = makeGlm(1, 8, true, seed);
            a.useGlm = true;
            a.firstDataPoint.reset();
        } else {
            a.factor.reset();
        }
        break;
    }
    return s;
}

// The plug-in stays the caller's and must already have been initialised. Both the files and the
// workspace belong to this run, so whatever carries over between runs can only be in the plug-in
// or the process.
RunRecord runScenario(Scenario& scenario, TMZRPluginInterface* plugin)
{
    return runIn(scenario, [&](RunRecord& r) {
        r.executed = true;
        r.result = plugin->execute();
    });
}

RunRecord runScenarioFresh(Scenario& scenario, const std::string& pluginPath)
{
    return runIn(scenario, [&](RunRecord& r) {
        // As runPlugin does, except that the host calls of initPlugin (the
        // version query) are dropped from the record: a long-lived object
        // made them once, before its first run.
        std::string error;
        // The library is opened after the current directory has changed, so a relative plug-in
        // path would be looked up from the run's directory.
        std::unique_ptr<host::PluginLibrary> lib = host::PluginLibrary::open(pluginPath, error);
        if (!lib) {
            std::fprintf(stderr, "cannot load %s: %s\n", pluginPath.c_str(), error.c_str());
            // `executed` stays unset on this path and when initPlugin fails, which is how the
            // caller tells a run that never started from one that returned false.
            return;
        }
        TMZRPluginInterface* plugin = lib->create();
        if (plugin->initPlugin()) {
            // The log is emptied with the calls; a line left by the initialisation would make
            // every fresh record differ from the long-lived object's.
            scenario.ws.calls.clear();
            scenario.ws.log.clear();
            r.executed = true;
            r.result = plugin->execute();
        }
        // The object goes before `lib` does at the end of the block, since its destructor's code
        // lives in the library.
        delete plugin;
    });
}

// Xors in each byte and multiplies modulo 2^64, so the order of the bytes counts as well as their
// values. Reading them as unsigned char keeps bytes from 0x80 up from being sign-extended into the
// upper bits.
uint64_t digest(const std::string& text)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace velmora::reliability
