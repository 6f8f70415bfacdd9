// The deconvolution GLM the host offers with --glm-fir.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "cli_test_support.h"
#include "host/analysis/deconvolution_glm.h"
#include "host/inputs/study.h"
#include "study_fixture.h"

namespace {

using namespace velmora::cli;

/// A study held in memory: a 13 x 11 x 5 grid, 2 runs of 120 volumes at TR
/// 2 s, 9 trials per run, noise with a response in some voxels, a NaN voxel
/// and a constant one; `maskShare` of the voxels in the mask (none: no mask),
/// and optionally one region of a few voxels.
Study memoryStudy(double maskShare, bool region)
{
    Study s;
    s.grid.nx = 13;
    s.grid.ny = 11;
    s.grid.nz = 5;
    s.volumes = 120;
    s.trMs = 2000;
    s.conditions = {"flash"};
    const int64_t voxels = s.grid.voxelCount();
    std::mt19937 rng(1912);
    std::normal_distribution<float> noise(0.0f, 5.0f);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    for (int r = 0; r < 2; r++) {
        StudyRun run;
        for (int k = 0; k < 9; k++) {
            Event e;
            e.onsetS = 8.0 + 24.0 * k + 2.0 * r + (k % 3);
            e.onsetMs = int32_t(std::lround(e.onsetS * 1000));
            e.trialType = "flash";
            run.events.events.push_back(e);
        }
        run.series.volumes = s.volumes;
        run.series.timeCourses.resize(size_t(voxels) * size_t(s.volumes));
        for (int64_t v = 0; v < voxels; v++)
            for (int t = 0; t < s.volumes; t++) {
                const double phase = std::fmod(t * 2.0 + 16.0 - 2.0 * r, 24.0);
                const float response = v % 4 == 0 && phase < 10.0 ? float(20.0 * std::sin(phase / 10.0 * M_PI)) : 0.0f;
                run.series.timeCourses[size_t(v) * size_t(s.volumes) + size_t(t)] = 1000.0f + response + noise(rng);
            }
        for (int t = 0; t < s.volumes; t++) {
            run.series.timeCourses[size_t(7) * size_t(s.volumes) + size_t(t)] = 640.0f;
            run.series.timeCourses[size_t(9) * size_t(s.volumes) + size_t(t)] = t == 3 ? NAN : 1000.0f;
        }
        s.runs.push_back(std::move(run));
    }
    if (maskShare > 0) {
        s.mask.assign(size_t(voxels), 0);
        for (int64_t v = 0; v < voxels; v++)
            s.mask[size_t(v)] = v == 7 || v == 9 || share(rng) < maskShare ? 1 : 0;
    }
    if (region) {
        s.haveRois = true;
        s.rois.push_back({1, "patch", {3, 4, 700}});
    }
    return s;
}

/// The whole-grid fit as it was before only the readable voxels were
/// solved: 4096 voxels at a time, the design's QR applied to each chunk, the
/// residual from the fitted values x * beta. The maps of fitDeconvolutionGlm.
std::vector<float> wholeGridMaps(const Study& study, int bins)
{
    const int runs = int(study.runs.size());
    const int volumes = study.volumes;
    const int64_t voxels = study.grid.voxelCount();
    std::vector<float> maps(size_t(2 + runs * bins) * size_t(voxels), 0.0f);
    std::vector<double> residual(size_t(voxels), 0.0), total(size_t(voxels), 0.0), constant(size_t(voxels), 0.0);
    for (int r = 0; r < runs; r++) {
        const StudyRun& run = study.runs[size_t(r)];
        const Eigen::MatrixXd x =
            deconvolutionDesign(conditionOnsetsMs(run.events, "flash"), study.trMs, volumes, bins);
        const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(x);
        for (int64_t v0 = 0; v0 < voxels; v0 += 4096) {
            const int64_t n = std::min<int64_t>(4096, voxels - v0);
            const Eigen::MatrixXd y = Eigen::Map<const Eigen::MatrixXf>(
                                          run.series.timeCourses.data() + size_t(v0) * size_t(volumes), volumes, n)
                                          .cast<double>();
            const Eigen::MatrixXd beta = qr.solve(y);
            const Eigen::MatrixXd fit = x * beta;
            for (int64_t j = 0; j < n; j++) {
                const size_t v = size_t(v0 + j);
                residual[v] += (y.col(j) - fit.col(j)).squaredNorm();
                total[v] += (y.col(j).array() - y.col(j).mean()).square().sum();
                const double c = beta(bins, j);
                constant[v] += c / runs;
                for (int b = 0; b < bins; b++)
                    maps[size_t(2 + r * bins + b) * size_t(voxels) + v] = c > 0 ? float(100.0 * beta(b, j) / c) : 0.0f;
            }
        }
    }
    for (size_t v = 0; v < size_t(voxels); v++) {
        maps[v] = total[v] > 0 ? float(1.0 - residual[v] / total[v]) : 0.0f;
        maps[size_t(voxels) + v] = float(constant[v]);
    }
    return maps;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Only the voxels a run can read are fitted, block by block on any number of
// threads: their constant and bin maps hold the bits of the whole-grid fit
// (the R² its value up to rounding: the residual is summed from the design's
// sticks), every other voxel 0 in every map, and the maps are the same bytes
// at 1, 2, 3 and 8 threads.
TEST(DeconvolutionGlm, ReadableVoxelsKeepTheWholeGridBitsOnAnyThreadCount)
{
    const int bins = 8;
    struct Case {
        const char* name;
        double maskShare;
        bool region;
        size_t readable;  ///< 0: every voxel
    };
    const Case cases[] = {{"mask", 0.45, false, 0},
                          {"region", 0, true, 3},
                          {"mask and region", 0.4, true, 0},
                          {"neither", 0, false, 715}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Study study = memoryStudy(c.maskShare, c.region);
        const std::vector<int64_t> readable = readableVoxels(study);
        if (c.readable != 0) {
            EXPECT_EQ(readable.size(), c.readable);
        } else {
            EXPECT_GT(readable.size(), size_t(2 * kGlmBlockVoxels));
            EXPECT_NE(readable.size() % kGlmBlockVoxels, 0u);
        }
        EXPECT_TRUE(std::is_sorted(readable.begin(), readable.end()));
        const int64_t voxels = study.grid.voxelCount();
        std::vector<unsigned char> isReadable(size_t(voxels), 0);
        for (int64_t v : readable)
            isReadable[size_t(v)] = 1;

        const std::vector<float> reference = wholeGridMaps(study, bins);
        const velmora::host::Glm one = fitDeconvolutionGlm(study, bins, 1);
        ASSERT_EQ(one.maps.size(), size_t(2 + 2 * bins) * size_t(voxels));
        int mismatches = 0;
        for (int m = 0; m < 2 + 2 * bins; m++)
            for (int64_t v = 0; v < voxels; v++) {
                const size_t i = size_t(m) * size_t(voxels) + size_t(v);
                const float got = one.maps[i];
                const float want = isReadable[size_t(v)] ? reference[i] : 0.0f;
                const bool same =
                    m == 0 && isReadable[size_t(v)] ? std::fabs(got - want) <= 1e-6f : sameBits(got, want);
                if (!same && mismatches++ < 5) {
                    ADD_FAILURE() << "map " << m << " voxel " << v << ": " << got << " against " << want;
                }
            }
        for (int threads : {2, 3, 8}) {
            const velmora::host::Glm many = fitDeconvolutionGlm(study, bins, threads);
            EXPECT_EQ(std::memcmp(many.maps.data(), one.maps.data(), one.maps.size() * sizeof(float)), 0)
                << threads << " threads";
        }
    }
}

TEST(DeconvolutionGlm, DesignSticksAtTheNearestVolume)
{
    // TR 2000: onsets 1000 (rounds to volume 1; half away from zero) and
    // 9900 (volume 5); three bins; the last stick of the second trial falls
    // after the series and is dropped.
    const Eigen::MatrixXd x = deconvolutionDesign({1000, 9900}, 2000, 7, 3);
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(7, 4);
    expected(1, 0) = expected(2, 1) = expected(3, 2) = 1;
    expected(5, 0) = expected(6, 1) = 1;
    expected.col(3).setOnes();
    EXPECT_EQ(x, expected);
}

TEST(DeconvolutionGlm, BetasFollowThePlantedResponseInPercent)
{
    velmora::clitest::SmallStudy small;
    StudyInputs inputs;
    inputs.bold = small.files.bold;
    inputs.events = small.files.events;
    inputs.rois = small.files.rois;
    inputs.roiNames = small.files.roiNames;
    const int bins = 12;
    inputs.glmFirBins = bins;
    const Study study = loadStudy(inputs);
    const velmora::host::Glm glm = fitDeconvolutionGlm(study, bins);
    EXPECT_EQ(glm.predictors, 2 * (bins + 1));
    EXPECT_EQ(glm.studies, 2);
    EXPECT_EQ(glm.separation, 1);
    const int64_t voxels = study.grid.voxelCount();
    ASSERT_EQ(glm.maps.size(), size_t(2 + 2 * bins) * size_t(voxels));

    const PlantedResponse& r = small.design.responses[0];
    const int64_t v = r.x0 + small.design.nx * (r.y0 + small.design.ny * r.z0);
    const int64_t background = voxels - 1;
    for (int run = 0; run < 2; run++)
        for (int b = 0; b < bins; b++) {
            const double planted = 100.0 * plantedResponse(r, b * small.design.trMs / 1000.0);
            EXPECT_NEAR(glm.maps[size_t(2 + run * bins + b) * size_t(voxels) + size_t(v)], planted, 0.3)
                << "run " << run << " bin " << b;
        }
    EXPECT_GT(glm.maps[size_t(v)], 0.9);           // R² of a responding voxel
    EXPECT_LT(glm.maps[size_t(background)], 0.5);  // and of noise alone
    EXPECT_NEAR(glm.maps[size_t(voxels) + size_t(v)], small.design.baseline, 0.1 * small.design.baseline);
}

TEST(DeconvolutionGlm, RunUsesTheBetas)
{
    velmora::clitest::SmallStudy small;
    std::vector<std::string> args = small.runArgs();
    for (const char* a : {"--glm-fir", "12", "--use-glm", "yes", "--first-beta", "1", "--last-beta", "12"})
        args.push_back(a);
    const velmora::clitest::Completed r = velmora::clitest::runVelmora(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = velmora::clitest::readFile(small.out() + "/velmora.log");
    EXPECT_NE(log.find("VOI n.: 1 early (Deconvolution beta plots)"), std::string::npos) << log;
    EXPECT_TRUE(velmora::clitest::exists(small.out() + "/early_VTC2_bet.dat"));
    // The beta response of "early" (onset 2 s, TR 1 s): onset at beta 2.
    EXPECT_NE(log.find("\t\tOnset delay [sec]: 2.100000"), std::string::npos) << log;
    EXPECT_NE(r.err.find("velmora: condition analysed: trial_type 'flash' (condition 1 of 1"), std::string::npos)
        << r.err;
}

// Declined, the GLM leaves every dialog to its answer: the raw time courses
// are analysed with the factor given.
TEST(DeconvolutionGlm, DeclinedTheFlagsTheGlmPathIgnoresAreHonoured)
{
    velmora::clitest::SmallStudy small;
    std::vector<std::string> args = small.runArgs();
    for (const char* a : {"--glm-fir", "12", "--use-glm", "no", "--factor", "2", "--condition", "flash", "-v"})
        args.push_back(a);
    const velmora::clitest::Completed r = velmora::clitest::runVelmora(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("-> 2 (--factor)"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("VOI n.: 1 early (Average trial signal)"), std::string::npos) << r.out;
}

}  // namespace
