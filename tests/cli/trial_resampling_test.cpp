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
#include "trial_resampling_study.h"

namespace {

using namespace velmora::cli;
using namespace velmora::clitest;
using velmora::analysis::EstimationSettings;
using velmora::analysis::kFields;
using velmora::analysis::ResamplingRequest;
using velmora::analysis::ResamplingResults;
using velmora::analysis::VoxelStudy;

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

/// The plug-in's value as the resampling reports it: -1 (missing) as NaN.
float asReported(float v) { return v >= 0.0f ? v : std::nanf(""); }

EstimationSettings settingsAt(int factor)
{
    EstimationSettings s;
    s.interpolationFactor = factor;
    s.timeWindowMs = 14000;
    return s;
}

/// Every value of two results, one after another, for comparing bits.
std::vector<float> everyValue(const ResamplingResults& r)
{
    std::vector<float> all;
    auto add = [&all](const std::vector<float>& v) { all.insert(all.end(), v.begin(), v.end()); };
    for (const auto& c : r.conditions)
        for (int f = 0; f < kFields; f++) {
            for (const auto* v : {&c.field[f].estimate, &c.field[f].se, &c.field[f].lower, &c.field[f].upper})
                add(*v);
            add(c.replicates[f]);
        }
    for (const auto& k : r.contrasts)
        for (int f = 0; f < kFields; f++)
            for (const auto* v : {&k.field[f].estimate, &k.field[f].se, &k.field[f].lower, &k.field[f].upper, &k.p[f],
                                  &k.q[f]})
                add(*v);
    return all;
}

TEST(TrialResampling, TheEstimateAndEveryResampleAreThePluginsFitsOfTheirTrials)
{
    const PlantedStudy p(plantedDesign(7, 2, 1, 6, 5, 6));
    const EstimationSettings s = settingsAt(2);
    ResamplingRequest req;
    req.resamples = 40;
    req.conditions = p.conditions;
    req.contrasts = {{1, 0}};
    req.keepReplicates = true;
    const ResamplingResults r = velmora::analysis::resampleTrials(p.study, s, req, 3);
    ASSERT_EQ(r.units, 30);
    for (size_t c = 0; c < 2; c++) {
        SCOPED_TRACE(p.conditions[c].name);
        // The estimate: the recomputed plug-in run of the condition (its maps).
        VoxelStudy study = p.study;
        for (size_t P = 0; P < study.passes.size(); P++)
            study.passes[P].onsetsMs = p.conditions[c].onsetsMs[P];
        const velmora::analysis::VoxelEstimates whole = velmora::analysis::estimateVoxels(study, s, 1);
        for (int f = 0; f < kFields; f++)
            for (int u = 0; u < r.units; u++)
                ASSERT_TRUE(sameBits(r.conditions[c].field[f].estimate[size_t(u)],
                                     asReported(whole.summary[f][size_t(u)])))
                    << "field " << f << " unit " << u;
        // A resample: the plug-in's run on a protocol listing the drawn
        // trials (a trial drawn twice listed twice).
        for (int resample : {0, 17, 39}) {
            const std::vector<std::vector<int>> drawn =
                velmora::analysis::drawnTrials(p.study, s, req, int(c), resample);
            VoxelStudy redrawn = p.study;
            for (size_t P = 0; P < redrawn.passes.size(); P++) {
                const velmora::analysis::PassPlan plan =
                    velmora::analysis::planPass(p.study, p.conditions[c].onsetsMs[P], s);
                redrawn.passes[P].onsetsMs.clear();
                for (int t : drawn[P])
                    redrawn.passes[P].onsetsMs.push_back(p.conditions[c].onsetsMs[P][size_t(plan.kept[size_t(t)])]);
            }
            const velmora::analysis::VoxelEstimates e = velmora::analysis::estimateVoxels(redrawn, s, 1);
            for (int f = 0; f < kFields; f++)
                for (int u = 0; u < r.units; u++)
                    ASSERT_TRUE(sameBits(r.conditions[c].replicates[f][size_t(resample) * size_t(r.units) + size_t(u)],
                                         e.summary[f][size_t(u)]))
                        << "resample " << resample << " field " << f << " unit " << u;
        }
    }
    // The effect is the difference of the two estimates.
    for (int u = 0; u < r.units; u++) {
        const float a = r.conditions[1].field[0].estimate[size_t(u)], b = r.conditions[0].field[0].estimate[size_t(u)];
        EXPECT_TRUE(sameBits(r.contrasts[0].field[0].estimate[size_t(u)], a - b)) << u;
    }
}

TEST(TrialResampling, SameBitsOnAnyThreadCountAndWithTheSameSeed)
{
    const PlantedStudy p(plantedDesign(11, 1, 1, 6, 5, 8));
    const EstimationSettings s = settingsAt(3);
    ResamplingRequest req;
    req.resamples = 40;
    req.conditions = p.conditions;
    req.contrasts = {{1, 0}, {0, 1}};
    req.keepReplicates = true;
    const std::vector<float> one = everyValue(velmora::analysis::resampleTrials(p.study, s, req, 1));
    for (int threads : {2, 3, 8, 1}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const std::vector<float> many = everyValue(velmora::analysis::resampleTrials(p.study, s, req, threads));
        ASSERT_EQ(many.size(), one.size());
        EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float)), 0);
    }
    req.seed = 2;
    const std::vector<float> other = everyValue(velmora::analysis::resampleTrials(p.study, s, req, 3));
    EXPECT_NE(std::memcmp(other.data(), one.data(), one.size() * sizeof(float)), 0) << "the seed is not used";
}

TEST(TrialResampling, PercentileEndsCountTiedValuesHalf)
{
    struct Case {
        std::vector<float> values;
        float alpha, lower, upper;
    };
    const std::vector<Case> cases = {
        // 1..100 at 90 %: 5 values outside each end.
        {[] {
             std::vector<float> v;
             for (int i = 100; i >= 1; i--)
                 v.push_back(float(i));
             return v;
         }(),
         0.1f, 6.0f, 95.0f},
        // One value: the interval is that value.
        {{2.1f, 2.1f, 2.1f, 2.1f}, 0.05f, 2.1f, 2.1f},
        // Tied ends holding 6 % of 100, so 3 % counted outside: kept at 95 %.
        {[] {
             std::vector<float> v(6, 1.0f);
             v.insert(v.end(), 88, 2.0f);
             v.insert(v.end(), 6, 3.0f);
             return v;
         }(),
         0.05f, 1.0f, 3.0f},
        // ... holding 4 %, 2 % counted outside (below the 2.5 % of a tail): left out,
        // where ordinary order statistics would keep them.
        {[] {
             std::vector<float> v(4, 1.0f);
             v.insert(v.end(), 92, 2.0f);
             v.insert(v.end(), 4, 3.0f);
             return v;
         }(),
         0.05f, 2.0f, 2.0f},
    };
    for (const Case& c : cases) {
        std::vector<float> v = c.values;
        float lower, upper;
        velmora::analysis::percentileInterval(v, c.alpha, lower, upper);
        EXPECT_EQ(lower, c.lower);
        EXPECT_EQ(upper, c.upper);
    }
    std::vector<float> none;
    float lower, upper;
    velmora::analysis::percentileInterval(none, 0.05f, lower, upper);
    EXPECT_TRUE(std::isnan(lower) && std::isnan(upper));
}

TEST(TrialResampling, ARunWithOneTrialGivesNoIntervalAndAConditionWithoutTrialsNoEstimate)
{
    const PlantedStudy p(plantedDesign(5, 2, 0, 3, 2, 6));
    ResamplingRequest req;
    req.resamples = 30;
    req.conditions = p.conditions;
    req.conditions[0].onsetsMs[1].resize(1);  // run 2 keeps one trial of the first condition
    req.conditions[1].onsetsMs[0].clear();    // the second condition has no trial in run 1 ...
    req.conditions[1].onsetsMs[1].clear();    // ... nor in run 2
    req.contrasts = {{0, 1}};
    const ResamplingResults r = velmora::analysis::resampleTrials(p.study, settingsAt(1), req, 2);
    EXPECT_EQ(r.conditions[0].trials, (std::vector<int>{6, 1}));
    for (int u = 0; u < r.units; u++) {
        EXPECT_FALSE(std::isnan(r.conditions[0].field[0].estimate[size_t(u)]));
        EXPECT_TRUE(std::isnan(r.conditions[0].field[0].lower[size_t(u)]));
        EXPECT_EQ(r.conditions[0].field[0].usable[size_t(u)], 0);
        EXPECT_TRUE(std::isnan(r.conditions[1].field[0].estimate[size_t(u)]));
        EXPECT_TRUE(std::isnan(r.contrasts[0].field[0].estimate[size_t(u)]));
        EXPECT_TRUE(std::isnan(r.contrasts[0].p[0][size_t(u)]));
        EXPECT_TRUE(std::isnan(r.contrasts[0].q[0][size_t(u)]));
    }
}

}  // namespace
