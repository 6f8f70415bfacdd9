// Saving the plug-in's latency maps as NIfTI images with JSON sidecars.
#ifndef VELMORA_HOST_CLI_MAP_WRITER_H
#define VELMORA_HOST_CLI_MAP_WRITER_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/nifti/nifti_io.h"
#include "host/standin/workspace.h"

namespace velmora::cli {

/// The files of one saved map set.
struct SavedMapFiles {
    std::string all;                  ///< <base>.nii.gz, one volume per map, the plug-in's values
    std::vector<std::string> single;  ///< <prefix>_desc-<label>_map.nii.gz, in map order
    std::vector<std::string> masks;   ///< <prefix>_desc-<label>valid_mask.nii.gz, in map order
    std::string datasetDescription;   ///< dataset_description.json beside them
    /// True when that file already described another dataset (a raw one, or
    /// another program's derivative) and was left as it was.
    bool datasetDescriptionKept = false;
};

/// The suffix of the 4D maps image inside a BIDS derivative dataset:
/// <prefix>_desc-latency_maps.nii.gz beside <prefix>_desc-<label>_map.nii.gz.
extern const char* const kAllMapsSuffix;

/// The base of a maps path: the path without .nii.gz, .nii or .vrx.
std::string mapsBase(const std::string& path);

/// The prefix of a maps path, which the per-map images, the statistics and
/// the answers file are named from: its base without a trailing
/// kAllMapsSuffix ("out/latency.nii.gz" -> "out/latency",
/// "func/sub-1_task-a_desc-latency_maps.nii.gz" -> "func/sub-1_task-a").
std::string mapsPrefix(const std::string& path);

/// Every file that saving maps as `path` may write (all eight maps, their
/// sidecars, the 4D image and its sidecar, the answers saved beside them
/// and dataset_description.json), in no particular order.
std::vector<std::string> mapFiles(const std::string& path);

/// The BIDS desc label of map `index` by its name ("Onset (secs)" ->
/// "onset", "Width (single-trial)" -> "durationsingletrial"); "map<index>"
/// for a name it does not know.
std::string mapDescLabel(const std::string& mapName, size_t index);

/// Units of a map by its desc label: "s" or "percent signal change".
std::string mapUnits(const std::string& descLabel);

/// The value an analysed voxel without an estimate holds in the host's
/// per-measure images (the plug-in's maps hold -1 there).
extern const float kNoEstimate;

/// A per-measure image of the plug-in's map `values`: NaN (kNoEstimate) in an
/// analysed voxel whose value is negative (the plug-in's -1, no estimate),
/// 0 outside the analysed voxels, the value elsewhere. `analysed` has one
/// byte per voxel (1: analysed); empty: the voxels whose value is not 0.
std::vector<float> perMeasureImage(const std::vector<float>& values, const std::vector<unsigned char>& analysed);

/// Writes `maps` on `grid`: <base>.nii.gz (4D float, map m = volume m, the
/// plug-in's values as they are) with <base>.json (map names, ranges,
/// units, `settings`), each map as <prefix>_desc-<label>_map.nii.gz
/// (perMeasureImage, intent "estimate") with its own .json, the voxels
/// with an estimate of each map as <prefix>_desc-<label>valid_mask.nii.gz
/// (uint8) with its .json, and
/// dataset_description.json (a derivative dataset) in the prefix's folder,
/// which is created when missing. An existing dataset_description.json that
/// velmora did not write is never replaced; with datasetDescription false
/// none is written (the maps lie inside a derivative dataset whose root
/// holds it). The images are written in parallel on the configured thread
/// count (common/thread_count.h), each file by one thread. Returns the
/// files; throws std::runtime_error naming the first file in the order
/// above that could not be written.
SavedMapFiles saveMaps(const std::string& path, const std::vector<host::Map>& maps, const image::Grid& grid,
                       const nlohmann::json& settings, bool datasetDescription = true,
                       const std::vector<unsigned char>& analysed = {});

/// True when `path` is absent or a dataset_description.json that velmora
/// wrote (a derivative whose first GeneratedBy is velmora): one velmora may
/// replace. A raw dataset's description or another program's is not.
bool ownDatasetDescription(const std::string& path);

/// The dataset_description.json of velmora's derivative outputs, with
/// `commandLine` in its GeneratedBy and `sources` as its SourceDatasets
/// when they are not empty.
nlohmann::json derivativeDescription(const std::string& commandLine = "",
                                     const nlohmann::json& sources = nlohmann::json::array());

/// One 3-D map held in memory, as writeMapWithSidecar writes it.
struct MapImage {
    std::string name;           ///< after "<prefix>_": desc-<label>_map, contrast-C_stat-S[_desc-D]_statmap
    std::vector<float> values;  ///< one per grid voxel, x fastest
    std::string title;          ///< the header's description
    nlohmann::json sidecar;
    image::WriteOptions intent;
};

/// Map `index` of the plug-in (`map`) as its per-measure image
/// <prefix>_desc-<label>_map of saveMaps: perMeasureImage of its values,
/// intent "estimate", its sidecar with `preparation` (the series'
/// preparation recorded in the run's settings, or "none").
MapImage perMeasureMap(const host::Map& map, size_t index, const std::vector<unsigned char>& analysed,
                       const nlohmann::json& preparation);

/// The bytes of the image file <prefix>_<image.name>.nii.gz that
/// writeMapWithSidecar writes for `image`, made in memory (`file` names it
/// in errors).
std::string mapImageBytes(const std::string& file, const image::Grid& grid, const MapImage& image);

/// Writes one 3D map as <base>.nii.gz (float, on `grid`, `title` in the
/// header's description, the intent of `intent`) and its sidecar
/// <base>.json; returns the image's path. Throws std::runtime_error naming
/// the file that could not be written.
std::string writeMapWithSidecar(const std::string& base, const image::Grid& grid, const std::vector<float>& values,
                                const std::string& title, const nlohmann::json& sidecar,
                                const image::WriteOptions& intent = {});

}  // namespace velmora::cli

#endif
