// The report's input from the stand-in host's record of a run.
#include "host/report/run_report.h"

#include "common/measures.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>

namespace velmora::report {

namespace {

// A number answer: JSON number, or a string holding one; fallback otherwise.
double numberAnswer(const nlohmann::json& answers, const char* name, double fallback)
{
    if (!answers.is_object() || !answers.contains(name))
        return fallback;
    const nlohmann::json& v = answers.at(name);
    if (v.is_number())
        return v.get<double>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        if (end != s.c_str())
            return d;
    }
    return fallback;
}

// A yes/no answer: true/false, a number (non-zero = yes) or "yes"/"no".
bool yesAnswer(const nlohmann::json& answers, const char* name, bool fallback)
{
    if (!answers.is_object() || !answers.contains(name))
        return fallback;
    const nlohmann::json& v = answers.at(name);
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0.0;
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        return s == "yes" || s == "y" || s == "true" || s == "1";
    }
    return fallback;
}

// Map units by the map's name, as a colour bar's label: its measure's
// ("s", "% signal change"); seconds for a map the catalogue does not name.
std::string unitsOf(const std::string& mapName)
{
    const Measure* m = measureOfMapName(mapName);
    if (m == nullptr)
        return "s";
    return std::string(m->symbol) == "%" ? "% signal change" : m->units;
}

// Paths of the VTCs the run accessed, in linking order: the multi-VTC list
// as the host last built it (the run empties the list itself when it ends),
// else the list as it stands.
const std::vector<std::string>& linkedVtcPaths(const host::Workspace& ws)
{
    return ws.analysedVtcs.empty() ? ws.multiVtcRefs : ws.analysedVtcs;
}

}  // namespace

ReportInput reportInputFromWorkspace(const host::Workspace& ws, const nlohmann::json& answers,
                                     const std::string& outDir)
{
    ReportInput in;
    in.outDir = outDir;
    in.answers = answers;
    in.accessMode = int(numberAnswer(answers, "mode", 1.0));
    in.glm = yesAnswer(answers, "use-glm", false);
    in.singleTrial = !in.glm && yesAnswer(answers, "single-trial", false);
    const std::vector<std::string>& linked = linkedVtcPaths(ws);
    in.vtcCount = linked.empty() ? 1 : int(linked.size());

    // The first linked run gives the grid, the TR and the background.
    const host::Vtc* first = nullptr;
    for (const host::Vtc& v : ws.vtcs)
        if (!first && !linked.empty() && v.path == linked.front())
            first = &v;
    if (!first)
        first = ws.linked();
    if (!first && !ws.vtcs.empty())
        first = &ws.vtcs.front();

    double trMs = 2000.0;
    if (first) {
        in.dimX = first->dimX();
        in.dimY = first->dimY();
        in.dimZ = first->dimZ();
        trMs = first->tr;
        const size_t voxels = size_t(first->voxelCount());
        const size_t volumes = size_t(first->volumes > 0 ? first->volumes : 0);
        if (!ws.vmrVoxels.empty() && ws.vmrVoxels.size() == voxels) {
            in.background = ws.vmrVoxels;
            in.backgroundLabel = "anatomy " + ws.vmrSource;
        } else if (first->meanImage.size() == voxels) {
            in.background = first->meanImage;
            in.backgroundLabel = "mean BOLD of " + first->path;
        } else if (volumes > 0 && first->rowOfVoxel.empty() && first->rowType == host::RowType::Float &&
                   first->timeCourses.size() == voxels * volumes) {
            in.background.resize(voxels);
            for (size_t v = 0; v < voxels; ++v) {
                double sum = 0.0;
                for (size_t t = 0; t < volumes; ++t)
                    sum += first->timeCourses[v * volumes + t];
                in.background[v] = float(sum / double(volumes));
            }
            in.backgroundLabel = "mean BOLD of " + first->path;
        }
    }
    int factor = int(numberAnswer(answers, "factor", 1.0));
    if (in.glm || factor < 1 || (factor > 1 && !yesAnswer(answers, "interpolate", true)))
        factor = 1;
    in.stepSeconds = trMs / factor / 1000.0;
    // The data-point dialogs are 1-based.
    in.firstBeta = in.glm ? int(numberAnswer(answers, "first-beta", 1.0)) - 1 : 0;
    if (in.firstBeta < 0)
        in.firstBeta = 0;

    if (in.accessMode == 1)
        for (const host::Voi& voi : ws.vois.vois)
            in.regionNames.push_back(voi.name);

    for (const host::Map& m : ws.maps) {
        MapVolume map;
        // The host takes the name from its buffer when the plug-in sets the
        // map's parameters; before that only the buffer holds it.
        map.name = !m.name.empty()
                       ? m.name
                       : std::string(m.nameBuffer.data(), strnlen(m.nameBuffer.data(), m.nameBuffer.size()));
        map.values = m.values;
        map.rangeMin = m.rangeMin;
        map.rangeMax = m.rangeMax;
        map.units = unitsOf(map.name);
        in.maps.push_back(std::move(map));
    }
    return in;
}

bool writeRunReport(const ReportInput& in, std::ostream& messages)
{
    std::string error;
    std::vector<std::string> warnings;
    const bool written = writeReport(in, error, &warnings);
    for (const std::string& w : warnings)
        messages << "velmora: warning: report: " << w << "\n";
    if (!written) {
        messages << "velmora: report not written: " << error << "\n";
        return false;
    }
    messages << "velmora: report written: " << (std::filesystem::path(in.outDir) / "report.html").string() << "\n";
    return true;
}

}  // namespace velmora::report
