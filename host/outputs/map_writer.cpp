// Saving latency maps.
#include "host/outputs/map_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "common/thread_count.h"
#include "host/common/files.h"
#include "host/common/parallel_tasks.h"

namespace velmora::cli {

namespace {

bool endsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

/// Writes one image; throws std::runtime_error with the writer's one line.
void writeImage(const std::string& path, const NiftiGrid& grid, int64_t volumes, const std::vector<float>& values,
                const NiftiWriteOptions& options)
{
    std::string error;
    if (!writeNiftiFloat(path, grid, volumes, values, options, &error))
        throw std::runtime_error(error);
}

const char* const kMissingNote =
    "Voxels outside the analysed regions or mask hold 0; analysed voxels without a usable estimate (a bad "
    "fit) hold -1.";

/// A float as JSON with the digits a float holds (2.1f as 2.1, not 2.0999999).
double jsonFloat(float v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.7g", double(v));
    return std::strtod(text, nullptr);
}

}  // namespace

bool writeNiftiFloatAtomically(const std::string& path, const NiftiGrid& grid, int64_t volumes,
                               const std::vector<float>& values, const NiftiWriteOptions& options)
{
    return writeNiftiFloat(path, grid, volumes, values, options);  // complete or not there
}

std::string mapsPrefix(const std::string& path)
{
    for (const char* ext : {".nii.gz", ".nii", ".vrx"})
        if (endsWith(path, ext) && path.size() > std::string(ext).size())
            return path.substr(0, path.size() - std::string(ext).size());
    return path;
}

namespace {

/// The maps' names and their BIDS desc labels.
const std::pair<const char*, const char*> kMapLabels[] = {
    {"Onset (secs)", "onset"},
    {"Duration (secs)", "duration"},
    {"Time-to-peak (secs)", "timetopeak"},
    {"Amplitude (psc)", "amplitude"},
    {"Onset (single-trial)", "onsetsingletrial"},
    {"Width (single-trial)", "durationsingletrial"},
    {"Time-to-peak (single-trial)", "timetopeaksingletrial"},
    {"Amplitude (single-trial)", "amplitudesingletrial"},
};

}  // namespace

std::vector<std::string> mapFiles(const std::string& path)
{
    const std::string prefix = mapsPrefix(path);
    std::vector<std::string> files = {prefix + ".nii.gz", prefix + ".json", prefix + "_answers.json",
                                      directoryOf(prefix) + "/dataset_description.json"};
    for (const auto& [name, label] : kMapLabels) {
        files.push_back(prefix + "_desc-" + label + "_map.nii.gz");
        files.push_back(prefix + "_desc-" + label + "_map.json");
    }
    return files;
}

std::string mapDescLabel(const std::string& mapName, size_t index)
{
    for (const auto& [name, label] : kMapLabels)
        if (mapName == name)
            return label;
    return "map" + std::to_string(index);
}

std::string mapUnits(const std::string& descLabel)
{
    if (descLabel.rfind("amplitude", 0) == 0)
        return "percent signal change";
    if (descLabel.rfind("map", 0) == 0)
        return "";
    return "s";
}

std::string writeMapWithSidecar(const std::string& base, const NiftiGrid& grid, const std::vector<float>& values,
                                const std::string& title, const nlohmann::json& sidecar)
{
    const std::string image = base + ".nii.gz";
    writeImage(image, grid, 1, values, {1.0, 0, title});
    writeJsonFile(base + ".json", sidecar);
    return image;
}

SavedMapFiles saveMaps(const std::string& path, const std::vector<host::Map>& maps, const NiftiGrid& grid,
                       const nlohmann::json& settings, bool datasetDescription)
{
    const std::string prefix = mapsPrefix(path);
    const std::string dir = directoryOf(prefix);
    if (!makeDirectories(dir))
        throw std::runtime_error(dir + ": cannot create the folder");
    const int64_t voxels = grid.voxelCount();
    SavedMapFiles files;
    files.all = prefix + ".nii.gz";

    std::vector<float> all;
    nlohmann::json names = nlohmann::json::array(), ranges = nlohmann::json::array(), units = nlohmann::json::array(),
                   descs = nlohmann::json::array();
    for (size_t m = 0; m < maps.size(); m++) {
        if (int64_t(maps[m].values.size()) != voxels)
            throw std::runtime_error(files.all + ": map " + std::to_string(m) + " is not on the BOLD grid");
        all.insert(all.end(), maps[m].values.begin(), maps[m].values.end());
        const std::string label = mapDescLabel(maps[m].name, m);
        names.push_back(maps[m].name);
        ranges.push_back({jsonFloat(maps[m].rangeMin), jsonFloat(maps[m].rangeMax)});
        units.push_back(mapUnits(label));
        descs.push_back(label);
    }
    const nlohmann::json allSidecar = {{"Description", "Velmora latency maps, one volume per map in map order."},
                                       {"MapNames", names},
                                       {"MapDesc", descs},
                                       {"Units", units},
                                       {"Ranges", ranges},
                                       {"MissingValue", -1},
                                       {"BackgroundValue", 0},
                                       {"Note", kMissingNote},
                                       {"Settings", settings}};

    // Task 0 the 4D image, task 1 + m map m: each file written whole by one
    // thread, so its bytes are those of a write in order. A failure is that
    // of the first file in this order that could not be written.
    files.single.resize(maps.size());
    host::runTasks(int64_t(maps.size()) + 1, configuredThreadCount(), [&](int64_t task) {
        if (task == 0) {
            writeImage(files.all, grid, int64_t(maps.size()), all, {1.0, 0, "Velmora latency maps"});
            writeJsonFile(prefix + ".json", allSidecar);
            return;
        }
        const size_t m = size_t(task - 1);
        const std::string label = mapDescLabel(maps[m].name, m);
        files.single[m] = writeMapWithSidecar(prefix + "_desc-" + label + "_map", grid, maps[m].values, maps[m].name,
                                              {{"Name", maps[m].name},
                                               {"Units", mapUnits(label)},
                                               {"RangeMinimum", jsonFloat(maps[m].rangeMin)},
                                               {"RangeMaximum", jsonFloat(maps[m].rangeMax)},
                                               {"MissingValue", -1},
                                               {"BackgroundValue", 0},
                                               {"Note", kMissingNote}});
    });

    if (!datasetDescription)
        return files;
    files.datasetDescription = dir + "/dataset_description.json";
    if (!ownDatasetDescription(files.datasetDescription)) {
        files.datasetDescriptionKept = true;
        return files;
    }
    writeJsonFile(files.datasetDescription, derivativeDescription());
    return files;
}

bool ownDatasetDescription(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return true;
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    try {
        if (!json.is_object() || json.value("DatasetType", "") != "derivative")
            return false;
        const auto by = json.find("GeneratedBy");
        return by != json.end() && by->is_array() && !by->empty() && (*by)[0].is_object() &&
               (*by)[0].value("Name", "") == "velmora";
    } catch (const nlohmann::json::exception&) {
        return false;  // fields of unexpected types: not ours
    }
}

nlohmann::json derivativeDescription(const std::string& commandLine, const nlohmann::json& sources)
{
    nlohmann::json generatedBy = {
        {"Name", "velmora"},
        {"Version", VELMORA_VERSION},
        {"Description", "Onset latency, duration, time-to-peak and amplitude of the event-related BOLD response "
                        "from piece-wise linear trapezoid fits."}};
    if (!commandLine.empty())
        generatedBy["CommandLine"] = commandLine;
    nlohmann::json description = {{"Name", "Velmora latency maps"},
                                  {"BIDSVersion", "1.8.0"},
                                  {"DatasetType", "derivative"},
                                  {"GeneratedBy", nlohmann::json::array({generatedBy})}};
    if (!sources.empty())
        description["SourceDatasets"] = sources;
    return description;
}

}  // namespace velmora::cli
