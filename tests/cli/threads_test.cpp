// `velmora run --threads N`: every file in --out, the log and the maps are
// the same bytes at 1, 2, 3 and 8 threads, on voxel studies with single
// trials, with the deconvolution GLM, with a mask of an odd voxel count and
// with NaN and constant voxels (bad fits); the statistics maps, the
// thresholded maps and the voxel tables too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "host/nifti/nifti_io.h"
#include "study_fixture.h"

namespace {

using velmora::clitest::Completed;
using velmora::clitest::listFiles;
using velmora::clitest::readFile;
using velmora::clitest::runVelmora;

struct ThreadStudy {
    velmora::clitest::SmallStudy small;
    std::string mask;

    ThreadStudy()
    {
        // Every voxel but one: 71 of the 72.
        const velmora::cli::NiftiImage rois = velmora::cli::readNifti(small.files.rois);
        std::vector<float> inside(rois.values.size(), 1.0f);
        inside[5] = 0.0f;
        mask = small.dir / "mask.nii.gz";
        EXPECT_TRUE(velmora::cli::writeNiftiFloat(mask, rois.grid, 1, inside));
        // Run 1: a NaN volume in one voxel, a constant series in another.
        velmora::cli::NiftiImage bold = velmora::cli::readNifti(small.files.bold[0]);
        const int64_t voxels = bold.grid.voxelCount();
        bold.values[size_t(7 + voxels * 10)] = std::numeric_limits<float>::quiet_NaN();
        for (int64_t t = 0; t < bold.nt; t++)
            bold.values[size_t(9 + voxels * t)] = 1000.0f;
        velmora::cli::NiftiWriteOptions options;
        options.pixdimT = bold.pixdimT;
        options.timeUnits = bold.timeUnits;
        EXPECT_TRUE(velmora::cli::writeNiftiFloat(small.files.bold[0], bold.grid, bold.nt, bold.values, options));
    }
};

struct Outcome {
    Completed run;
    std::vector<std::string> files;
    std::vector<std::string> contents;
};

Outcome runAt(const ThreadStudy& study, const std::vector<std::string>& extra, const std::string& threads)
{
    const std::string out = study.small.dir / ("out-" + threads);
    std::vector<std::string> args = {"run",
                                     "--bold",
                                     study.small.files.bold[0],
                                     "--bold",
                                     study.small.files.bold[1],
                                     "--events",
                                     study.small.files.events[0],
                                     "--events",
                                     study.small.files.events[1],
                                     "--out",
                                     out,
                                     "--threads",
                                     threads};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome o;
    o.run = runVelmora(args);
    o.files = listFiles(out);
    for (const std::string& f : o.files)
        o.contents.push_back(readFile(out + "/" + f));
    return o;
}

TEST(Threads, EveryThreadCountWritesTheSameBytes)
{
    ThreadStudy study;
    const std::vector<std::string> mask = {"--mask", study.mask, "--mode", "3"};
    const std::vector<std::string> vois = {"--rois", study.small.files.rois, "--mode", "2"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {"mask, single trials, factor 2, thresholded maps, voxel trials", mask},
        {"voxels in regions, single trials", vois},
        {"mask, GLM", mask},
    };
    for (const char* a : {"--single-trial", "yes", "--factor", "2", "--threshold", "p=0.5", "--voxel-trials"})
        cases[0].args.push_back(a);
    cases[1].args.push_back("--single-trial");
    cases[1].args.push_back("yes");
    for (const char* a : {"--glm-fir", "10", "--use-glm", "yes"})
        cases[2].args.push_back(a);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome one = runAt(study, c.args, "1");
        ASSERT_EQ(one.run.status, 0) << one.run.err;
        EXPECT_NE(one.run.err.find("velmora: estimation on 1 thread"), std::string::npos) << one.run.err;
        // The stage split, with the host's statistics where it computes
        // them (not from the GLM's betas).
        const bool glm = std::find(c.args.begin(), c.args.end(), "--glm-fir") != c.args.end();
        EXPECT_NE(one.run.err.find("velmora: time: reading "), std::string::npos) << one.run.err;
        EXPECT_EQ(one.run.err.find(" s, statistics ") != std::string::npos, !glm) << one.run.err;
        EXPECT_NE(one.run.out.find("Bad fits (average-trial) : "), std::string::npos);
        EXPECT_TRUE(std::find(one.files.begin(), one.files.end(), "latency.nii.gz") != one.files.end());
        for (const std::string threads : {"2", "3", "8"}) {
            SCOPED_TRACE("threads " + threads);
            const Outcome many = runAt(study, c.args, threads);
            ASSERT_EQ(many.run.status, 0) << many.run.err;
            EXPECT_NE(many.run.err.find("velmora: estimation on " + threads + " threads"), std::string::npos)
                << many.run.err;
            EXPECT_TRUE(many.run.out == one.run.out) << "the logs differ";
            ASSERT_EQ(many.files, one.files);
            for (size_t i = 0; i < one.files.size(); i++)
                EXPECT_TRUE(many.contents[i] == one.contents[i]) << one.files[i] << " differs";
        }
    }
}

TEST(Threads, RegionsRunOnOneThread)
{
    velmora::clitest::SmallStudy small;
    std::vector<std::string> args = small.runArgs();
    args.push_back("--threads");
    args.push_back("4");
    const Completed r = runVelmora(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("velmora: estimation on 1 thread (regions are estimated in order)"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("velmora: time: reading "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" s, statistics "), std::string::npos) << r.err;
}

}  // namespace
