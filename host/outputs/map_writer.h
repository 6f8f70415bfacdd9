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
    std::string all;                  ///< <prefix>.nii.gz, one volume per map
    std::vector<std::string> single;  ///< <prefix>_desc-<label>_map.nii.gz, in map order
    std::string datasetDescription;   ///< dataset_description.json beside them
    /// True when that file already described another dataset (a raw one, or
    /// another program's derivative) and was left as it was.
    bool datasetDescriptionKept = false;
};

/// The prefix of a maps path: the path without .nii.gz, .nii or .vrx.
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

/// Writes `maps` on `grid`: <prefix>.nii.gz (4D float, map m = volume m) with
/// <prefix>.json (map names, ranges, units, `settings`), each map as
/// <prefix>_desc-<label>_map.nii.gz with its own .json, and
/// dataset_description.json (a derivative dataset) in the prefix's folder,
/// which is created when missing. An existing dataset_description.json that
/// velmora did not write is never replaced; with datasetDescription false
/// none is written (the maps lie inside a derivative dataset whose root
/// holds it). The images are written in parallel on the configured thread
/// count (common/thread_count.h), each file by one thread. Returns the
/// files; throws std::runtime_error naming the first file in the order
/// above that could not be written.
SavedMapFiles saveMaps(const std::string& path, const std::vector<host::Map>& maps, const NiftiGrid& grid,
                       const nlohmann::json& settings, bool datasetDescription = true);

/// True when `path` is absent or a dataset_description.json that velmora
/// wrote (a derivative whose first GeneratedBy is velmora): one velmora may
/// replace. A raw dataset's description or another program's is not.
bool ownDatasetDescription(const std::string& path);

/// The dataset_description.json of velmora's derivative outputs, with
/// `commandLine` in its GeneratedBy and `sources` as its SourceDatasets
/// when they are not empty.
nlohmann::json derivativeDescription(const std::string& commandLine = "",
                                     const nlohmann::json& sources = nlohmann::json::array());

/// writeNiftiFloat through a temporary name, so that a failed or interrupted
/// write never leaves a half-written image under the final name.
bool writeNiftiFloatAtomically(const std::string& path, const NiftiGrid& grid, int64_t volumes,
                               const std::vector<float>& values, const NiftiWriteOptions& options);

/// Writes one 3D map as <base>.nii.gz (float, on `grid`, `title` in the
/// header's description) and its sidecar <base>.json; returns the image's
/// path. Throws std::runtime_error naming the file that could not be written.
std::string writeMapWithSidecar(const std::string& base, const NiftiGrid& grid, const std::vector<float>& values,
                                const std::string& title, const nlohmann::json& sidecar);

}  // namespace velmora::cli

#endif
