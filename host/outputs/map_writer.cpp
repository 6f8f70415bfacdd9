// Saving latency maps.
#include "host/outputs/map_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nifti2_io.h>

#include "common/measures.h"
#include "common/thread_count.h"
#include "common/thread_team.h"
#include "host/common/files.h"
#include "host/common/run_settings.h"
#include "host/nifti/image_formats.h"

namespace velmora::cli {

namespace {

// Turns a set of maps in memory into files: one 4D image with the values unchanged, then for each
// map an image, a mask of its estimates and their JSON sidecars. saveMaps derives the names from
// one path through mapsBase and mapsPrefix, checks and joins the maps on the calling thread,
// writes the images in parallel and deals with the dataset description last. Image and mask decide
// through the same analysedAt which voxels count, so the two agree. mapFiles builds the same names
// without writing, so a change to a name in saveMaps has to be made there too.
bool endsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

/// Writes one image; throws std::runtime_error with the writer's one line.
void writeImageOrThrow(const std::string& path, const image::Grid& grid, int64_t volumes, const std::vector<float>& values,
                const image::WriteOptions& options)
{
    std::string error;
    if (!image::writeImage(path, grid, volumes, values, options, &error))
        throw std::runtime_error(error);
}

/// The rule of the plug-in's maps, which the 4D image keeps.
const char* const kPluginMissingNote =
    "The plug-in's values as they are: voxels outside the analysed regions or mask hold 0; analysed voxels "
    "without an estimate hold -1 (a bad fit in every run; for a time-to-peak also a peak before the end of the "
    "baseline in every run, as the plug-in counts a negative time-to-peak as missing).";

/// The rule of the per-measure images.
const char* const kMeasureMissingNote =
    "NaN: an analysed voxel without an estimate (the plug-in's -1: a bad fit in every run; for a time-to-peak "
    "also a peak before the end of the baseline in every run, as the plug-in counts a negative time-to-peak as "
    "missing). 0: outside the analysed regions or mask. The _valid_mask beside it holds 1 exactly where this "
    "image holds an estimate.";

/// A float as JSON with the digits a float holds (2.1f as 2.1, not 2.0999999).
double jsonFloat(float v)
{
    // Seven significant digits, a sign, a point and an exponent fit easily in 32 characters.
    // Printing and parsing both follow the C locale, so they agree on the decimal point.
    char text[32];
    std::snprintf(text, sizeof(text), "%.7g", double(v));
    return std::strtod(text, nullptr);
}

}  // namespace

const char* const kAllMapsSuffix = "_desc-latency_maps";
// NaN compares unequal even to itself, so a voxel must be tested with std::isnan, not with ==
// kNoEstimate.
const float kNoEstimate = std::nanf("");

std::string mapsBase(const std::string& path)
{
    // One extension at most is removed: "a.nii.vrx" becomes "a.nii". The length test keeps the
    // result from being empty, so a path that is just ".nii" comes back whole.
    for (const char* ext : {".nii.gz", ".nii", ".vrx"})
        if (endsWith(path, ext) && path.size() > std::string(ext).size())
            return path.substr(0, path.size() - std::string(ext).size());
    return path;
}

std::string mapsPrefix(const std::string& path)
{
    const std::string base = mapsBase(path);
    const std::string suffix = kAllMapsSuffix;
    // The suffix goes only if the file name has something before it: "func/_desc-latency_maps"
    // stays whole, since otherwise the prefix would end in a slash and the names built on it would
    // have no stem. The size test must come before the index, which would wrap below zero without
    // it.
    if (endsWith(base, suffix) && base.size() > suffix.size() && base[base.size() - suffix.size() - 1] != '/')
        return base.substr(0, base.size() - suffix.size());
    return base;
}

namespace {

/// Whether voxel v is analysed: by `analysed`, or without it by its value.
bool analysedAt(const std::vector<float>& values, const std::vector<unsigned char>& analysed, size_t v)
{
    // Without a mask a value of 0 means background, so a true 0 can be told from background only
    // when `analysed` is given. A voxel past the end of a shorter mask counts as not analysed.
    return analysed.empty() ? values[v] != 0.0f : v < analysed.size() && analysed[v] != 0;
}

}  // namespace

std::vector<float> perMeasureImage(const std::vector<float>& values, const std::vector<unsigned char>& analysed)
{
    // Starting from 0 makes background the default, whatever value the map holds there. Values {0,
    // -1, 2.5} with no mask give {0, NaN, 2.5}; with the mask {1, 1, 0} they give {0, NaN, 0}.
    std::vector<float> image(values.size(), 0.0f);
    for (size_t v = 0; v < values.size(); v++)
        if (analysedAt(values, analysed, v))
            image[v] = values[v] < 0.0f ? kNoEstimate : values[v];
    return image;
}

std::vector<std::string> mapFiles(const std::string& path)
{
    // The list comes from the path alone, not from the disk or from a set of maps, so it can name
    // files that a given save does not write.
    const std::string base = mapsBase(path), prefix = mapsPrefix(path);
    std::vector<std::string> files = {base + ".nii.gz", base + ".json", prefix + "_answers.json",
                                      directoryOf(prefix) + "/dataset_description.json"};
    // The mask endings have no leading underscore because "valid" joins the desc label: onset
    // gives "_desc-onset_map.nii.gz" but "_desc-onsetvalid_mask.nii.gz".
    for (const Measure& m : kMeasures)
        for (const char* single : {"", kSingleTrialDesc})
            for (const char* suffix : {"_map.nii.gz", "_map.json", "valid_mask.nii.gz", "valid_mask.json"})
                files.push_back(prefix + "_desc-" + m.label + single + suffix);
    return files;
}

std::string mapDescLabel(const std::string& mapName, size_t index)
{
    bool singleTrial = false;
    if (const Measure* m = measureOfMapName(mapName, &singleTrial))
        return std::string(m->label) + (singleTrial ? kSingleTrialDesc : "");
    // The index keeps unknown names apart. Labels become file names in saveMaps, so two maps of
    // one set must not share one.
    return "map" + std::to_string(index);
}

std::string mapUnits(const std::string& descLabel)
{
    if (const Measure* m = measureOfDescLabel(descLabel))
        return m->units;
    // A prefix test for the fallback labels of mapDescLabel, such as "map3", whose unit is
    // unknown. It comes before the last return, which would call them seconds.
    if (descLabel.rfind("map", 0) == 0)
        return "";
    return "s";
}

MapImage perMeasureMap(const host::Map& map, size_t index, const std::vector<unsigned char>& analysed,
                       const nlohmann::json& preparation)
{
    const std::string label = mapDescLabel(map.name, index);
    MapImage image;
    image.name = "desc-" + label + "_map";
    image.values = perMeasureImage(map.values, analysed);
    image.title = map.name;
    // JSON has no NaN number, so the missing value is given as text while the background is a
    // plain 0.
    image.sidecar = {{"Name", map.name},
                     {"Units", mapUnits(label)},
                     {"RangeMinimum", jsonFloat(map.rangeMin)},
                     {"RangeMaximum", jsonFloat(map.rangeMax)},
                     {"MissingValue", "NaN"},
                     {"BackgroundValue", 0},
                     {"Note", kMeasureMissingNote},
                     {"SeriesPreparation", preparation}};
    // The description is not set here: mapImageBytes and writeMapWithSidecar both fill it from the
    // title.
    image.intent.intentCode = NIFTI_INTENT_ESTIMATE;
    image.intent.intentName = "estimate";
    return image;
}

std::string mapImageBytes(const std::string& file, const image::Grid& grid, const MapImage& image)
{
    // A copy, because the title replaces any description the intent carries. The ending of `file`
    // also decides the form of the bytes: they are gzip-compressed only if it ends in .gz.
    image::WriteOptions options = image.intent;
    options.description = image.title;
    return niftiFloatBytes(file, grid, image.values, options);
}

std::string writeMapWithSidecar(const std::string& base, const image::Grid& grid, const std::vector<float>& values,
                                const std::string& title, const nlohmann::json& sidecar, const image::WriteOptions& intent)
{
    const std::string image = base + ".nii.gz";
    image::WriteOptions options = intent;
    options.description = title;
    // The image goes first; if it fails, the exception leaves before a sidecar is written for it.
    writeImageOrThrow(image, grid, 1, values, options);
    writeJsonFile(base + ".json", sidecar);
    return image;
}

SavedMapFiles saveMaps(const std::string& path, const std::vector<host::Map>& maps, const image::Grid& grid,
                       const nlohmann::json& settings, bool datasetDescription, const std::vector<unsigned char>& analysed)
{
    const std::string base = mapsBase(path), prefix = mapsPrefix(path);
    const std::string dir = directoryOf(prefix);
    if (!makeDirectories(dir))
        throw std::runtime_error(dir + ": cannot create the folder");
    const int64_t voxels = grid.voxelCount();
    SavedMapFiles files;
    files.all = base + ".nii.gz";

    std::vector<float> all;
    nlohmann::json names = nlohmann::json::array(), ranges = nlohmann::json::array(), units = nlohmann::json::array(),
                   descs = nlohmann::json::array();
    for (size_t m = 0; m < maps.size(); m++) {
        // Checked for all maps before the first image is written, so a map of the wrong size stops
        // the save without leaving part of a set. The tasks below rely on these sizes.
        if (int64_t(maps[m].values.size()) != voxels)
            throw std::runtime_error(files.all + ": map " + std::to_string(m) + " is not on the BOLD grid");
        // Maps are laid end to end, so voxel v of map m is at m * voxels + v, the order of volumes
        // in a 4D NIfTI image.
        all.insert(all.end(), maps[m].values.begin(), maps[m].values.end());
        const std::string label = mapDescLabel(maps[m].name, m);
        names.push_back(maps[m].name);
        // The inner braces make one two-number array per map, [minimum, maximum].
        ranges.push_back({jsonFloat(maps[m].rangeMin), jsonFloat(maps[m].rangeMax)});
        units.push_back(mapUnits(label));
        descs.push_back(label);
    }
    const nlohmann::json allSidecar = {
        {"Description", "Velmora latency maps, one volume per map in map order, the plug-in's values as they are; "
                        "the per-measure images beside it hold NaN where this holds -1."},
        {"MapNames", names},
        {"MapDesc", descs},
        {"Units", units},
        {"Ranges", ranges},
        {"MissingValue", -1},
        {"BackgroundValue", 0},
        {"Note", kPluginMissingNote},
        {"Settings", settings}};

    // The key is looked up first because reading a missing key from a const JSON object is not
    // allowed. Settings that are not an object also give "none".
    const nlohmann::json preparation =
        settings.contains(kPreparationKey) ? settings[kPreparationKey] : nlohmann::json("none");
    // Task 0 the 4D image, task 1 + 2m map m, task 2 + 2m its mask: each
    // file written whole by one thread, so its bytes are those of a write in
    // order. A failure is that of the first file in this order that could
    // not be written.
    files.single.resize(maps.size());
    // Both lists get their full size before the threads start. Each task then assigns only its own
    // element, so no lock is needed and nothing is reallocated under another thread.
    files.masks.resize(maps.size());
    ThreadTeam(configuredThreadCount()).runTasks(2 * int64_t(maps.size()) + 1, [&](int64_t task) {
        if (task == 0) {
            writeImageOrThrow(files.all, grid, int64_t(maps.size()), all, {1.0, 0, "Velmora latency maps"});
            writeJsonFile(base + ".json", allSidecar);
            return;
        }
        // With three maps there are seven tasks: task 5 gives m = 2 and an even remainder, the
        // image; task 6 gives m = 2 and an odd one, the mask.
        const size_t m = size_t((task - 1) / 2);
        const std::string label = mapDescLabel(maps[m].name, m);
        if ((task - 1) % 2 == 0) {
            const MapImage image = perMeasureMap(maps[m], m, analysed, preparation);
            files.single[m] =
                writeMapWithSidecar(prefix + "_" + image.name, grid, image.values, image.title, image.sidecar,
                                    image.intent);
            return;
        }
        const std::vector<float>& values = maps[m].values;
        std::vector<unsigned char> valid(values.size(), 0);
        // This must stay the counterpart of perMeasureImage: a negative value is NaN there and 0
        // here. A NaN in the map also fails the comparison. An analysed voxel with the value 0
        // gets 1, which sets it apart from background.
        for (size_t v = 0; v < values.size(); v++)
            valid[v] = analysedAt(values, analysed, v) && values[v] >= 0.0f;
        const std::string maskBase = prefix + "_desc-" + label + "valid_mask";
        files.masks[m] = maskBase + ".nii.gz";
        std::string error;
        if (!image::writeMask(files.masks[m], grid, valid, {1.0, 0, maps[m].name + " estimated"}, &error))
            throw std::runtime_error(error);
        // Sources holds the map's file name without its folder: the prefix "out/latency" gives
        // "latency_desc-onset_map.nii.gz".
        writeJsonFile(maskBase + ".json",
                      {{"Description", "1 where the " + label +
                                           " map holds an estimate; 0 outside the analysed regions or mask and in "
                                           "an analysed voxel without an estimate (NaN in the map)."},
                       {"Sources", nlohmann::json::array({std::filesystem::path(prefix).filename().string() + "_desc-" +
                                                          label + "_map.nii.gz"})}});
    });

    if (!datasetDescription)
        return files;
    files.datasetDescription = dir + "/dataset_description.json";
    // The path is returned even when the file is kept, so callers must read datasetDescriptionKept
    // to know whether it was written.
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
    // With exceptions turned off, malformed text gives a discarded value, which is not an object;
    // such a file is therefore reported as not ours and saveMaps leaves it alone.
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    try {
        if (!json.is_object() || json.value("DatasetType", "") != "derivative")
            return false;
        const auto by = json.find("GeneratedBy");
        // The array is checked for being non-empty before its first entry is read. Only that entry
        // counts: a file that lists another program first and velmora second is not ours.
        return by != json.end() && by->is_array() && !by->empty() && (*by)[0].is_object() &&
               (*by)[0].value("Name", "") == "velmora";
    } catch (const nlohmann::json::exception&) {
        return false;  // fields of unexpected types: not ours
    }
}

nlohmann::json derivativeDescription(const std::string& commandLine, const nlohmann::json& sources)
{
    // ownDatasetDescription looks for this Name and for the DatasetType below. If either changes
    // here alone, later runs will no longer recognise their own file and will keep the old one.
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
    // An empty array or a null leaves the key out altogether.
    if (!sources.empty())
        description["SourceDatasets"] = sources;
    return description;
}

}  // namespace velmora::cli
