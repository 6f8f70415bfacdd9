// The steps of a design run (design.cpp calls them in this order): the
// settings compared, the simulated voxels, the plug-in's runs over them,
// the figures and the files. Not part of the command's interface.
#ifndef VELMORA_HOST_DESIGN_DESIGN_PARTS_H
#define VELMORA_HOST_DESIGN_DESIGN_PARTS_H

#include <iosfwd>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "host/answers/answers.h"
#include "host/design/design.h"
#include "host/standin/workspace.h"

namespace velmora::design {

/// Per volume and condition, the sum of every trial's response of its own
/// duration (peak 1 each), sampled at the volumes' times k * TR.
Eigen::MatrixXd scheduleRegressors(const cli::RunEvents& events, const std::vector<std::string>& conditions,
                                   const ResponseShape& shape, int trMs, int volumes);

/// One combination of the listed dialog answers: the flags' (key, value)
/// pairs and the label that names it in the outputs.
struct Setting {
    std::vector<std::pair<cli::AnswerKey, std::string>> answers;
    std::string label;  ///< "factor 2, window 16000" ("as given" when nothing is listed)
};

/// Every combination of the answers' comma-separated lists, the first key's
/// values varying slowest. InputError for an answer the design cannot take
/// (a mode other than 3, the GLM's, maps-out, an empty list entry).
std::vector<Setting> expandSettings(const std::vector<std::pair<cli::AnswerKey, std::string>>& flags);

/// A group of simulated voxels with one planted change (none: the
/// unchanged response).
struct Group {
    bool changed = false;
    Parameter parameter = Parameter::Onset;
    double shift = 0;
};

/// Where each simulated voxel lies: for CNR level c, group g and copy i,
/// voxel (c * groups + g) * copies + i; after them one noise-free voxel
/// per group.
struct VoxelLayout {
    int cnrLevels = 0, groups = 0, copies = 0;
    int64_t voxel(int c, int g, int i) const { return (int64_t(c) * groups + g) * copies + i; }
    int64_t noiseFree(int g) const { return int64_t(cnrLevels) * groups * copies + g; }
    int64_t total() const { return noiseFree(groups); }
};

/// The simulated series of every run: rows of `volumes` floats, voxel-major,
/// 100 + response (percent signal change) + noise.
struct SimulatedSeries {
    VoxelLayout layout;
    std::vector<Group> groups;
    std::vector<std::vector<float>> runs;  ///< per run, layout.total() * volumes values
};

SimulatedSeries simulateSeries(const Schedule& schedule, const std::string& condition, const ResponseShape& shape,
                               const std::vector<Group>& groups, const std::vector<double>& cnr, double amplitude,
                               const NoiseModel& noise, int copies, uint64_t seed, int threads);

/// The contrast test of a contrast design, as velmora run --contrast runs
/// it: the label permutation of the changed and the reference condition's
/// trials within each run, on the plug-in's fits of the recorded run.
struct ContrastTest {
    std::string changed, reference;  ///< trial types: changed minus reference
    int resamples = 0;               ///< permutations (and bootstrap resamples) per voxel
    uint64_t seed = 1;
};

/// The plug-in's estimates over the simulated voxels: one run's maps, or in
/// a contrast the changed condition's maps minus the reference's.
struct PluginMaps {
    std::vector<std::string> measures;       ///< desc labels, in map order
    std::vector<std::vector<float>> values;  ///< per map, one value per simulated voxel (NaN: no estimate)
    nlohmann::json answers;                  ///< the answers used (the changed condition's run)
    double stepS = 0;                        ///< the resampled step
    double seconds = 0;                      ///< wall-clock time of the plug-in's runs
    bool paired = false;                     ///< differences of two conditions in each voxel
    /// With a contrast test: per average-trial measure (the first
    /// kFields maps), the test's two-sided p per simulated voxel (NaN:
    /// no test, a bad fit in either condition).
    std::vector<std::vector<float>> testP;
    std::string preparationLine;             ///< the series' preparation, as velmora run states it
    nlohmann::json preparation;              ///< and as it records it
};

/// `changed` minus `reference`, map by map and voxel by voxel (NaN where
/// either has no estimate); the times add up.
PluginMaps differenceMaps(PluginMaps changed, const PluginMaps& reference);

/// Runs the plug-in in access mode 3 over every simulated voxel, the series
/// served from memory; the tables it writes go to `workDir` (a scratch
/// folder). With `test`, then runs the contrast test on the recorded run
/// (the run's own resampling of its trials) into PluginMaps::testP.
/// InputError with the run's one line when it ends early.
PluginMaps runPluginOnSeries(const Schedule& schedule, const SimulatedSeries& series, const cli::AnswerSet& answers,
                             const cli::PreparationRequest& preparation, const std::string& pluginPath,
                             const std::string& workDir, const ContrastTest* test = nullptr);

/// The figures of one setting at CNR level c.
SettingFigures settingFigures(const SimulatedSeries& series, const PluginMaps& maps, int c,
                              const DesignRequest& request);

/// Writes design_table.tsv, design_confusion.tsv, design.json and
/// design.html into request.outDir; returns their paths.
std::vector<std::string> writeDesignFiles(const DesignResult& result, const DesignRequest& request);

}  // namespace velmora::design

#endif
