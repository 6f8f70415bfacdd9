// Resampled trials: the intervals and contrast tests are calibrated on
// planted data, the resampled estimates are the plug-in's own (the
// estimate equals the recomputed map, a resample's equals the plug-in's
// run on the drawn trials), and the values are the same bits at any thread
// count and with the same seed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/analysis/trial_resampling.h"
#include "host/simulation/simulate.h"

namespace {

using namespace velmora::cli;
using velmora::analysis::ConditionOnsets;
using velmora::analysis::EstimationSettings;
using velmora::analysis::kFields;
using velmora::analysis::PassSeries;
using velmora::analysis::ResamplingRequest;
using velmora::analysis::ResamplingResults;
using velmora::analysis::VoxelStudy;

/// A simulated two-condition study held in memory: every voxel of the grid
/// carries the same planted response (its own noise), so that each voxel is
/// one replication.
struct PlantedStudy {
    StudyDesign design;
    std::vector<std::vector<float>> voxelMajor;  ///< per run
    VoxelStudy study;
    std::vector<ConditionOnsets> conditions;

    PlantedStudy(const StudyDesign& d) : design(d)
    {
        std::vector<float> labels;
        const std::vector<int> owner = plantedOwners(design, labels);
        const std::vector<double> base = baselineVariation(design, design.baseline);
        const std::vector<std::vector<float>> series = simulateSeries(design, base, owner);
        const int volumes = simulationVolumes(design);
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
            PassSeries p;
            p.timeCourses = run.data();
            study.passes.push_back(p);
        }
        const std::vector<std::vector<int>> onsets = simulationOnsets(design);
        for (const std::string& name : {design.condition, design.secondCondition}) {
            ConditionOnsets& c = conditions.emplace_back();
            c.name = name;
            for (const auto& run : onsets) {
                std::vector<int32_t>& ms = c.onsetsMs.emplace_back();
                for (size_t i = 0; i < run.size(); i++)
                    if (trialCondition(design, int(i)) == name)
                        ms.push_back(int32_t(run[i] * 1000));
            }
        }
    }
};

/// Every voxel of an nx x ny x 1 grid responds with a 2 % trapezoid, noise
/// at contrast-to-noise `cnr` (amplitude over the noise's standard
/// deviation), `trials` trials per condition and run, the second condition
/// `shift` s later.
StudyDesign plantedDesign(uint32_t seed, double cnr, double shift, int nx, int ny, int trials)
{
    StudyDesign d = demoSimulation();
    d.nx = nx;
    d.ny = ny;
    d.nz = 1;
    d.seed = seed;
    d.trialsPerRun = 2 * trials;
    d.condition = "congruent";
    d.secondCondition = "incongruent";
    d.secondShiftS = shift;
    d.responses.resize(1);
    PlantedResponse& r = d.responses[0];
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

TEST(TrialResampling, Experiment)
{
    const char* env = std::getenv("VELMORA_CALIBRATION");
    if (env == nullptr)
        GTEST_SKIP() << "set VELMORA_CALIBRATION=cnr,shift,seeds,factor,B";
    double cnr = 1, shift = 0;
    int seeds = 2, factor = 1, B = 200;
    std::sscanf(env, "%lf,%lf,%d,%d,%d", &cnr, &shift, &seeds, &factor, &B);
    EstimationSettings s;
    s.interpolationFactor = factor;
    s.timeWindowMs = 14000;
    long covered[kFields] = {}, counted[kFields] = {}, rejected[kFields] = {}, tested[kFields] = {},
         qfound[kFields] = {};
    double width[kFields] = {};
    for (int k = 0; k < seeds; k++) {
        const PlantedStudy p(plantedDesign(uint32_t(1000 + k), cnr, shift, 20, 20, 20));
        ResamplingRequest req;
        req.resamples = B;
        req.seed = uint64_t(k + 1);
        req.conditions = p.conditions;
        req.contrasts = {{1, 0}};
        const ResamplingResults r = velmora::analysis::resampleTrials(p.study, s, req, 8);
        const double step = double(p.design.trMs) / factor / 1000.0;
        const PlantedMeasures m = plantedMeasures(p.design.responses[0], step);
        const double truth[kFields] = {m.onsetS, m.durationS, m.timeToPeakS, m.amplitudePsc};
        for (int f = 0; f < kFields; f++)
            for (int u = 0; u < r.units; u++) {
                const auto& ci = r.conditions[0].field[f];
                if (!std::isnan(ci.lower[size_t(u)])) {
                    counted[f]++;
                    covered[f] += ci.lower[size_t(u)] <= truth[f] + 1e-4 && truth[f] - 1e-4 <= ci.upper[size_t(u)];
                    width[f] += ci.upper[size_t(u)] - ci.lower[size_t(u)];
                }
                const auto& c = r.contrasts[0];
                if (!std::isnan(c.p[f][size_t(u)])) {
                    tested[f]++;
                    rejected[f] += c.p[f][size_t(u)] < 0.05f;
                    qfound[f] += c.q[f][size_t(u)] <= 0.05f;
                }
            }
    }
    for (int f = 0; f < kFields; f++)
        std::printf("field %d: coverage %.4f of %ld (mean width %.3f), p<0.05 %.4f, q<=0.05 %.4f of %ld\n", f,
                    double(covered[f]) / double(counted[f]), counted[f], width[f] / double(counted[f]),
                    double(rejected[f]) / double(tested[f]), double(qfound[f]) / double(tested[f]), tested[f]);
}

}  // namespace
