// Calibration of the resampled trials on planted data: the 95 % intervals
// of the average-trial onset cover the planted onset in 92-98 % of the
// units at contrast-to-noise 1 and 2, and on a null contrast (the same
// response in both conditions) 3-7 % of the units have p < 0.05; on a
// planted 1 s difference the share found at q <= 0.05 is recorded.
//
// Each null case: 8 seeds (each its own noise, trial schedule and
// resampling seed) x 100 voxels = 800 units with two conditions each, 20
// trials per condition and run, 2 runs, TR 1 s, factor 4 (dt 0.25 s), a
// 10 s window, 200 resamples. The binomial standard error of a 95 %
// coverage over the 1600 intervals is 0.54 points and that of a 5 %
// rejection rate over 800 units 0.77 points, so the bands (+-3 and +-2
// points) are 2.6-5.5 standard errors wide on each side. The shifted cases
// use 4 seeds. Every measure's figures are printed and recorded as test
// properties; VELMORA_CALIBRATION_SCALE=K runs K times the seeds. The
// README's table is this program's output at the default K = 1 (the figures
// are the same bits on every run).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "trial_resampling_study.h"

namespace {

using namespace velmora::clitest;
using velmora::analysis::kFields;

const char* const kFieldNames[kFields] = {"onset", "duration", "timetopeak", "amplitude"};

struct Figures {
    double coverage[kFields] = {};  ///< both conditions' intervals
    double rejected[kFields] = {};  ///< p < 0.05
    double found[kFields] = {};     ///< q <= 0.05
};

Figures calibrate(double cnr, double shift)
{
    long covered[kFields] = {}, intervals[kFields] = {}, rejected[kFields] = {}, found[kFields] = {},
         tested[kFields] = {};
    velmora::analysis::EstimationSettings s;
    s.interpolationFactor = 4;
    s.timeWindowMs = 10000;
    const char* scale = std::getenv("VELMORA_CALIBRATION_SCALE");
    const int seeds = (shift > 0 ? 4 : 8) * std::max(1, scale != nullptr ? std::atoi(scale) : 1);
    for (int seed = 0; seed < seeds; seed++) {
        const PlantedStudy p(plantedDesign(uint32_t(100 + seed), cnr, shift, 10, 10, 20));
        velmora::analysis::ResamplingRequest req;
        req.resamples = 200;
        req.seed = uint64_t(seed + 1);
        req.conditions = p.conditions;
        req.contrasts = {{1, 0}};
        const velmora::analysis::ResamplingResults r = velmora::analysis::resampleTrials(p.study, s, req, 8);
        const double step = p.design.trMs / 1000.0 / s.interpolationFactor;
        for (int c = 0; c < 2; c++) {
            const velmora::cli::PlantedResponse planted =
                c == 0 ? p.design.responses[0] : velmora::cli::secondConditionResponse(p.design, p.design.responses[0]);
            const velmora::cli::PlantedMeasures m = velmora::cli::plantedMeasures(planted, step);
            const double truth[kFields] = {m.onsetS, m.durationS, m.timeToPeakS, m.amplitudePsc};
            for (int f = 0; f < kFields; f++)
                for (int u = 0; u < r.units; u++) {
                    const velmora::analysis::UnitInterval& i = r.conditions[size_t(c)].field[f];
                    if (std::isnan(i.lower[size_t(u)]))
                        continue;
                    intervals[f]++;
                    covered[f] += i.lower[size_t(u)] <= truth[f] + 1e-4 && truth[f] - 1e-4 <= i.upper[size_t(u)];
                }
        }
        for (int f = 0; f < kFields; f++)
            for (int u = 0; u < r.units; u++) {
                const float pv = r.contrasts[0].p[f][size_t(u)];
                if (std::isnan(pv))
                    continue;
                tested[f]++;
                rejected[f] += pv < 0.05f;
                found[f] += r.contrasts[0].q[f][size_t(u)] <= 0.05f;
            }
    }
    Figures out;
    for (int f = 0; f < kFields; f++) {
        out.coverage[f] = double(covered[f]) / double(std::max(intervals[f], 1L));
        out.rejected[f] = double(rejected[f]) / double(std::max(tested[f], 1L));
        out.found[f] = double(found[f]) / double(std::max(tested[f], 1L));
        const std::string key = std::string(kFieldNames[f]) + "_cnr" + std::to_string(int(cnr)) +
                                (shift > 0 ? "_shift1s" : "_null");
        testing::Test::RecordProperty(key + "_coverage", std::to_string(out.coverage[f]));
        testing::Test::RecordProperty(key + (shift > 0 ? "_found_at_q05" : "_rejected_at_p05"),
                                      std::to_string(shift > 0 ? out.found[f] : out.rejected[f]));
        std::printf("cnr %g, shift %g s, %-10s: coverage %.4f of %ld, p < 0.05 %.4f, q <= 0.05 %.4f of %ld\n", cnr,
                    shift, kFieldNames[f], out.coverage[f], intervals[f], out.rejected[f], out.found[f], tested[f]);
    }
    return out;
}

TEST(Calibration, OnsetIntervalsCoverThePlantedOnsetAndTheNullContrastRejectsAtItsLevel)
{
    for (double cnr : {1.0, 2.0}) {
        SCOPED_TRACE("contrast-to-noise " + std::to_string(cnr));
        const Figures null = calibrate(cnr, 0.0);
        EXPECT_GE(null.coverage[0], 0.92);
        EXPECT_LE(null.coverage[0], 0.98);
        // The time measures' tests keep their level (the amplitude's too).
        for (int f = 0; f < kFields; f++) {
            EXPECT_GE(null.rejected[f], 0.03) << kFieldNames[f];
            EXPECT_LE(null.rejected[f], 0.07) << kFieldNames[f];
        }
    }
}

TEST(Calibration, APlantedOneSecondOnsetDifferenceIsFound)
{
    // The share found at q <= 0.05 is a property of the design (trials,
    // contrast-to-noise); recorded, with a floor that a broken test falls
    // under: 18 % (CNR 1) and 48 % (CNR 2) of the units when measured.
    const Figures weak = calibrate(1.0, 1.0);
    const Figures strong = calibrate(2.0, 1.0);
    EXPECT_GE(strong.found[0], 0.3);
    EXPECT_GT(strong.found[0], weak.found[0]);
    EXPECT_GE(strong.coverage[0], 0.92);
    EXPECT_LE(strong.coverage[0], 0.98);
}

}  // namespace
