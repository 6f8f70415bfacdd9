// The deconvolution GLM the host offers with --glm-fir.
#include <gtest/gtest.h>

#include "cli_test_support.h"
#include "host/analysis/deconvolution_glm.h"
#include "host/inputs/study.h"
#include "study_fixture.h"

namespace {

using namespace velmora::cli;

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
    EXPECT_NE(r.out.find("VOI n.: 1 early (Deconvolution beta plots)"), std::string::npos) << r.out;
    EXPECT_TRUE(velmora::clitest::exists(small.out() + "/early_VTC2_bet.dat"));
    // The beta response of "early" (onset 2 s, TR 1 s): onset at beta 2.
    EXPECT_NE(r.out.find("\t\tOnset delay [sec]: 2.100000"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("velmora: condition analysed: trial_type 'flash' (condition 1 of 1"), std::string::npos)
        << r.err;
}

// Declined, the GLM leaves every dialog to its answer: the raw time courses
// are analysed with the factor given.
TEST(DeconvolutionGlm, DeclinedTheFlagsTheGlmPathIgnoresAreHonoured)
{
    velmora::clitest::SmallStudy small;
    std::vector<std::string> args = small.runArgs();
    for (const char* a : {"--glm-fir", "12", "--use-glm", "no", "--factor", "2", "--condition", "flash"})
        args.push_back(a);
    const velmora::clitest::Completed r = velmora::clitest::runVelmora(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("-> 2 (--factor)"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("VOI n.: 1 early (Average trial signal)"), std::string::npos) << r.out;
}

}  // namespace
