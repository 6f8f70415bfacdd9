// The voxel estimation on several threads gives the run of one thread, byte
// for byte: the complete record of a run (host calls, log, dialogs, maps bit
// for bit, every file written) at 2, 3 and 8 threads equals the record at 1.
//
// The studies are larger than the reliability scenarios so that every
// thread gets many units: an 11 x 9 x 5 grid, a mask of an odd number of
// voxels, responses of several delays and heights, and voxels that the fit
// cannot use (a NaN volume, an infinite one, constant series, an inverted
// response), so that bad fits are counted. Trial onsets between volumes make
// the first unit's early single-trial fits longer than every later fit: the
// window length the run carries from unit to unit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "host/standin/plugin_loader.h"
#include "tests/reliability/run_scenarios.h"

namespace {

using velmora::host::Condition;
using velmora::host::Glm;
using velmora::host::Voi;
using velmora::host::Vtc;
using velmora::reliability::RunRecord;
using velmora::reliability::Scenario;

constexpr int kX = 11, kY = 9, kZ = 5;
constexpr int kVoxels = kX * kY * kZ;
constexpr int kVolumes = 60;
constexpr int kTr = 2000;

// Onsets in msec. With a factor of 3 and a 15000 msec window, the windows
// of the onsets between volumes (9300, 45900) hold 24 samples, the others
// 23: the first unit fits its first single trial with 24 samples, every
// other fit uses 23.
const std::vector<int32_t> kOnsets = {9300, 22000, 34000, 45900, 70000, 88000};

Vtc makeStudyVtc(const std::string& path, uint32_t seed, float gain)
{
    Vtc v;
    v.path = path;
    v.volumes = kVolumes;
    v.tr = kTr;
    v.resolution = 3;
    v.xEnd = 3 * kX;
    v.yEnd = 3 * kY;
    v.zEnd = 3 * kZ;
    v.allocate();
    uint32_t state = seed * 2654435761u + 7u;
    auto noise = [&state] {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / float(1u << 24) - 0.5f;
    };
    for (int z = 0; z < kZ; z++)
        for (int y = 0; y < kY; y++)
            for (int x = 0; x < kX; x++) {
                const int delay = (x + y + z) % 4;  // volumes
                const float height = gain * float(1 + (x * 3 + y) % 5);
                const float sign = (x + 2 * y + 3 * z) % 13 == 0 ? -1.0f : 1.0f;
                for (int t = 0; t < kVolumes; t++)
                    v.at(x, y, z, t) = 100.0f + 0.4f * noise();
                for (int32_t onset : kOnsets) {
                    const int first = onset / kTr + delay;
                    const float shape[] = {1, 3, 4, 4, 3, 1};
                    for (int k = 0; k < 6 && first + k < kVolumes; k++)
                        v.at(x, y, z, first + k) += sign * height * shape[k];
                }
            }
    // Series the fit cannot use.
    v.at(1, 1, 1, 12) = std::numeric_limits<float>::quiet_NaN();
    v.at(2, 1, 1, 30) = std::numeric_limits<float>::infinity();
    for (int t = 0; t < kVolumes; t++) {
        v.at(3, 1, 1, t) = 250.0f;
        v.at(4, 4, 2, t) = 0.0f;
    }
    v.protocol.conditions.push_back(Condition{"Stim", kOnsets});
    v.protocol.conditions.push_back(Condition{"Rest", {0}});
    return v;
}

// Every voxel whose index is not a multiple of 3, minus one: an odd count.
std::vector<unsigned char> oddMask()
{
    std::vector<unsigned char> mask(kVoxels, 0);
    int count = 0;
    for (int i = 0; i < kVoxels; i++)
        if (i % 3 != 0) {
            mask[size_t(i)] = 1;
            count++;
        }
    if (count % 2 == 0)
        mask[1] = 0;
    return mask;
}

Voi blockVoi(const std::string& name, int x0, int x1, int y0, int y1, int z0, int z1)
{
    Voi voi;
    voi.name = name;
    for (int z = z0; z <= z1; z++)
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++)
                voi.add(3 * x, 3 * y, 3 * z);
    return voi;
}

// A shared GLM of 10 betas with the study's response shapes.
Glm makeStudyGlm()
{
    Glm g;
    g.studies = 1;
    g.separation = 0;
    const int betas = 10;
    g.predictors = betas + 1;
    g.maps.assign(size_t(2 + betas) * kVoxels, 0.0f);
    for (int v = 0; v < kVoxels; v++) {
        g.maps[size_t(v)] = 0.5f;
        g.maps[size_t(kVoxels + v)] = 100.0f;
        const int delay = v % 4;
        for (int b = 0; b < betas; b++) {
            const int k = b - delay;
            const float shape = k >= 0 && k < 4 ? float(k + 1) * float(4 - k) : 0.0f;
            g.maps[size_t(2 + b) * kVoxels + size_t(v)] = 100.0f * (shape + 0.01f * float((v * 7 + b) % 11));
        }
    }
    g.maps[size_t(2 + 3) * kVoxels + 5] = std::numeric_limits<float>::quiet_NaN();
    return g;
}

struct Study {
    const char* name;
    int mode;
    bool singleTrial;
    bool glm;
    int factor;
    double windowMs;
    int vois;  // mode 2
};

const Study kStudies[] = {
    {"mask-single-trial-factor-3", 3, true, false, 3, 15000, 0},
    {"mask-average-factor-1", 3, false, false, 1, 14000, 0},
    {"mask-glm", 3, false, true, 1, 16000, 0},
    {"one-voi-voxel-trials-file", 2, false, false, 2, 16000, 1},
    {"vois-single-trial", 2, true, false, 2, 12000, 3},
    {"mask-windows-too-short", 3, true, false, 1, 5000, 0},
    {"one-voi-glm-voxel-trials-file", 2, false, true, 1, 16000, 1},
};

Scenario makeStudy(const Study& study)
{
    Scenario s;
    s.name = study.name;
    s.ws.vtcs.push_back(makeStudyVtc("run1.vtc", 11, 1.0f));
    s.ws.vtcs.push_back(makeStudyVtc("run2.vtc", 23, 1.6f));
    s.answers.vtcChoices = {"run1.vtc", "run2.vtc"};
    s.answers.accessMode = study.mode;
    s.answers.singleTrial = study.singleTrial;
    s.answers.factor = study.factor;
    s.answers.windowMs = study.windowMs;
    if (study.mode == 3) {
        s.ws.maskFiles["brain.msk"] = oddMask();
        s.answers.maskPath = "brain.msk";
    }
    if (study.vois >= 1)
        s.ws.vois.vois.push_back(blockVoi("Left", 0, 4, 0, 8, 0, 4));
    if (study.vois >= 2)
        s.ws.vois.vois.push_back(blockVoi("Right", 6, 10, 0, 8, 0, 2));
    if (study.vois >= 3)
        s.ws.vois.vois.push_back(blockVoi("Top", 6, 10, 0, 8, 3, 4));
    if (study.glm) {
        s.ws.glm = makeStudyGlm();
        s.ws.vtcs.pop_back();
        s.answers.vtcChoices.pop_back();
        s.answers.useGlm = true;
    }
    return s;
}

RunRecord runWithThreads(const Study& study, const char* threads)
{
    setenv("VELMORA_THREADS", threads, 1);
    Scenario s = makeStudy(study);
    RunRecord r = velmora::reliability::runScenarioFresh(s, VELMORA_PLUGIN_PATH);
    unsetenv("VELMORA_THREADS");
    return r;
}

TEST(ThreadsIdentity, EveryThreadCountGivesTheOneThreadRun)
{
    for (const Study& study : kStudies) {
        SCOPED_TRACE(study.name);
        const RunRecord one = runWithThreads(study, "1");
        ASSERT_TRUE(one.executed);
        EXPECT_TRUE(one.result);
        EXPECT_TRUE(one.unknownDialogs.empty());
        for (const char* threads : {"2", "3", "8"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            const RunRecord many = runWithThreads(study, threads);
            EXPECT_EQ(many.result, one.result);
            EXPECT_EQ(many.files.size(), one.files.size());
            for (const auto& [name, content] : one.files) {
                const auto it = many.files.find(name);
                ASSERT_NE(it, many.files.end()) << name;
                EXPECT_TRUE(it->second == content) << name << " differs";
            }
            EXPECT_TRUE(many.text == one.text) << "the records differ";
        }
    }
}

// The studies reach what the identity must cover: bad fits counted, the
// too-short-window line, the voxel trial file (raw and with the GLM) and the
// single-trial maps.
TEST(ThreadsIdentity, StudiesReachTheOrderedSideEffects)
{
    const RunRecord mask = runWithThreads(kStudies[0], "3");
    EXPECT_NE(mask.text.find("Bad fits (average-trial) : "), std::string::npos);
    EXPECT_EQ(mask.text.find("Bad fits (average-trial) : 0 %"), std::string::npos) << "some fits must be bad";
    const RunRecord voi = runWithThreads(kStudies[3], "3");
    EXPECT_EQ(voi.files.count("cwd/AllVoxelTrials_VTC1.txt"), 1u);
    const RunRecord shortWindows = runWithThreads(kStudies[5], "3");
    EXPECT_NE(shortWindows.text.find("shorter than 4 samples"), std::string::npos);
    const RunRecord voiGlm = runWithThreads(kStudies[6], "3");
    EXPECT_EQ(voiGlm.files.count("cwd/AllVoxelTrials_VTC1.txt"), 1u);
}

}  // namespace
