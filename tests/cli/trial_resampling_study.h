// A simulated two-condition study held in memory for the resampling's
// tests: every voxel carries the same planted response with its own noise,
// so that each voxel is one replication.
#ifndef VELMORA_TESTS_CLI_TRIAL_RESAMPLING_STUDY_H
#define VELMORA_TESTS_CLI_TRIAL_RESAMPLING_STUDY_H

#include <string>
#include <vector>

#include "host/analysis/trial_resampling.h"
#include "host/simulation/simulate.h"

namespace velmora::clitest {

/// A simulated two-condition study held in memory: every voxel of the grid
/// carries the same planted response (its own noise), so that each voxel is
/// one replication.
struct PlantedStudy {
    velmora::cli::StudyDesign design;
    std::vector<std::vector<float>> voxelMajor;  ///< per run
    velmora::analysis::VoxelStudy study;
    std::vector<velmora::analysis::ConditionOnsets> conditions;

    explicit PlantedStudy(const velmora::cli::StudyDesign& d) : design(d)
    {
        std::vector<float> labels;
        const std::vector<int> owner = velmora::cli::plantedOwners(design, labels);
        const std::vector<double> base = velmora::cli::baselineVariation(design, design.baseline);
        const std::vector<std::vector<float>> series = velmora::cli::simulateSeries(design, base, owner);
        const int volumes = velmora::cli::simulationVolumes(design);
        const size_t voxels = base.size();
        study.volumes = volumes;
        study.trMs = design.trMs;
        for (size_t v = 0; v < voxels; v++)
            study.voxels.push_back(int64_t(v));
        voxelMajor.resize(series.size());
        for (size_t r = 0; r < series.size(); r++) {
            voxelMajor[r].resize(voxels * size_t(volumes));
            for (int t = 0; t < volumes; t++)
                for (size_t v = 0; v < voxels; v++)
                    voxelMajor[r][v * size_t(volumes) + size_t(t)] = series[r][size_t(t) * voxels + v];
        }
        for (const auto& run : voxelMajor) {
            velmora::analysis::PassSeries p;
            p.timeCourses = run.data();
            study.passes.push_back(p);
        }
        const std::vector<std::vector<int>> onsets = velmora::cli::simulationOnsets(design);
        for (const std::string& name : {design.condition, design.secondCondition}) {
            velmora::analysis::ConditionOnsets& c = conditions.emplace_back();
            c.name = name;
            for (const auto& run : onsets) {
                std::vector<int32_t>& ms = c.onsetsMs.emplace_back();
                for (size_t i = 0; i < run.size(); i++)
                    if (velmora::cli::trialCondition(design, int(i)) == name)
                        ms.push_back(int32_t(run[i] * 1000));
            }
        }
    }
};

/// Every voxel of an nx x ny x 1 grid responds with a 2 % trapezoid, noise
/// at contrast-to-noise `cnr` (amplitude over the noise's standard
/// deviation), `trials` trials per condition and run, the second condition
/// `shift` s later.
inline velmora::cli::StudyDesign plantedDesign(uint32_t seed, double cnr, double shift, int nx, int ny, int trials)
{
    velmora::cli::StudyDesign d = velmora::cli::demoSimulation();
    d.nx = nx;
    d.ny = ny;
    d.nz = 1;
    d.seed = seed;
    d.trialsPerRun = 2 * trials;
    d.condition = "congruent";
    d.secondCondition = "incongruent";
    d.secondShiftS = shift;
    d.responses.resize(1);
    velmora::cli::PlantedResponse& r = d.responses[0];
    r.x0 = r.y0 = r.z0 = 0;
    r.sx = nx;
    r.sy = ny;
    r.sz = 1;
    r.riseStartS = 2;
    r.riseS = 2;
    r.plateauS = 2;
    r.fallS = 3;
    r.amplitudePercent = 2.0;
    d.noisePercent = r.amplitudePercent / cnr;
    return d;
}

}  // namespace velmora::clitest

#endif
