// `velmora demo` end to end: the planted responses are recovered, and the
// saved maps carry the recovered values in the region voxels, as our reader
// and nibabel see them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"
#include "host/nifti/nifti_io.h"
#include "host/simulation/simulate.h"

namespace {

using namespace velmora::clitest;
using namespace velmora::cli;
namespace image = velmora::image;

/// The average-trial region reports of a log: unit -> onset, duration,
/// time-to-peak, amplitude.
std::map<int, std::array<double, 4>> regionReports(const std::string& log)
{
    // A unit gets an entry once its first value line is read, so a report absent from the log
    // stays absent here instead of reading as four zeros.
    std::map<int, std::array<double, 4>> reports;
    std::istringstream in(log);
    std::string line;
    int unit = 0;
    int field = 0;
    while (std::getline(in, line)) {
        // The prefix is 8 characters long, so the number is read from offset 8. Each header
        // restarts the field count, and a unit number seen again overwrites its earlier values.
        if (line.rfind("VOI n.: ", 0) == 0) {
            unit = std::atoi(line.c_str() + 8);
            field = 0;
        } else if (unit > 0 && field < 4 && line.rfind("\t\t", 0) == 0) {
            // The value follows the first colon. Tabbed lines before any header, or after a unit's
            // fourth value, are passed over, which also keeps the index inside the array.
            reports[unit][size_t(field++)] = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
        }
    }
    return reports;
}

TEST(Demo, RecoversPlantedResponsesAndSavesThemInTheMaps)
{
    TempDir dir;
    const Completed demo = runVelmora({"demo", "--out", dir / "demo"});
    ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
    EXPECT_NE(demo.out.find("All planted onsets, times-to-peak and amplitudes were recovered"), std::string::npos)
        << demo.out;

    const StudyDesign design = demoSimulation();
    // In seconds: a TR of 2000 ms would give a step of 1 s.
    const double step = design.trMs / 1000.0 / 2;  // the demo's factor 2
    // Maps 0 to 3 are the average-trial onset, duration, time-to-peak and amplitude; maps 4 to 7
    // are the same four from single trials.
    const image::Image maps = readNifti(dir / "demo/results/latency.nii.gz");
    ASSERT_EQ(maps.nt, 8);
    ASSERT_TRUE(sameGrid(maps.grid, simulationGrid(design)));
    const int64_t voxels = maps.grid.voxelCount();
    // Values lie map after map: with 12 x 12 x 6 = 864 voxels, voxel 10 of map 2 is at 2 * 864 +
    // 10 = 1738.
    auto value = [&](int map, int64_t v) { return double(maps.values[size_t(map * voxels + v)]); };

    const auto reports = regionReports(readFile(dir / "demo/results/velmora.log"));
    std::vector<bool> inRegion(size_t(voxels), false);
    for (size_t r = 0; r < design.responses.size(); r++) {
        const PlantedResponse& p = design.responses[r];
        SCOPED_TRACE(p.name);
        const PlantedMeasures planted = plantedMeasures(p, step);
        // The region's lowest corner stands for the whole region in the recovery checks; the loops
        // below tie every other voxel to it or to the region's report.
        const int64_t first = p.x0 + design.nx * (p.y0 + design.ny * p.z0);
        // Recovery, from the saved average-trial maps.
        EXPECT_NEAR(value(0, first), planted.onsetS, step + 1e-4);
        EXPECT_NEAR(value(2, first), planted.timeToPeakS, step + 1e-4);
        // Relative tolerance: a planted 2 % may come back as 1.8 to 2.2 %.
        EXPECT_NEAR(value(3, first), planted.amplitudePsc, 0.1 * planted.amplitudePsc);
        // Single-trial means land near the planted values too.
        EXPECT_NEAR(value(4, first), planted.onsetS, 2 * step);
        EXPECT_NEAR(value(7, first), planted.amplitudePsc, 0.15 * planted.amplitudePsc);
        // The maps hold the region reports' values in every region voxel.
        ASSERT_EQ(reports.count(int(r) + 1), 1u);
        for (int z = p.z0; z < p.z0 + p.sz; z++)
            for (int y = p.y0; y < p.y0 + p.sy; y++)
                for (int x = p.x0; x < p.x0 + p.sx; x++) {
                    // x runs fastest, then y, then z: on a 12 x 12 slice, voxel (3, 2, 1) is 3 +
                    // 12 * (2 + 12 * 1) = 171.
                    const int64_t v = x + design.nx * (y + design.ny * z);
                    inRegion[size_t(v)] = true;
                    // Units count from 1 and responses from 0. The log holds decimal text, hence a
                    // small tolerance instead of equality.
                    for (int m = 0; m < 4; m++)
                        ASSERT_NEAR(value(m, v), reports.at(int(r) + 1)[size_t(m)], 1e-5) << "map " << m;
                    // One value fills the region in the single-trial maps, so equality is exact.
                    for (int m = 4; m < 8; m++)
                        ASSERT_EQ(value(m, v), value(m, first)) << "map " << m;
                }
    }
    // Needs every region marked first; what is left must be exactly 0 in all eight maps.
    for (int64_t v = 0; v < voxels; v++) {
        if (inRegion[size_t(v)])
            continue;
        for (int m = 0; m < 8; m++)
            ASSERT_EQ(value(m, v), 0.0) << "background voxel " << v << " map " << m;
    }

    // Sidecars: names, ranges and the missing-value convention.
    const nlohmann::json side = nlohmann::json::parse(readFile(dir / "demo/results/latency.json"));
    EXPECT_EQ(side["MapNames"][0], "Onset (secs)");
    EXPECT_EQ(side["MapNames"][5], "Width (single-trial)");
    EXPECT_EQ(side["MissingValue"], -1);
    const nlohmann::json onset = nlohmann::json::parse(readFile(dir / "demo/results/latency_desc-onset_map.json"));
    EXPECT_EQ(onset["Units"], "s");
    // Literals, not derived from the design: a change that moves the sidecar's onset range must be
    // made here too.
    EXPECT_NEAR(onset["RangeMinimum"].get<double>(), 2.1, 1e-6);
    EXPECT_NEAR(onset["RangeMaximum"].get<double>(), 4.1, 1e-6);
    const nlohmann::json description = nlohmann::json::parse(readFile(dir / "demo/results/dataset_description.json"));
    EXPECT_EQ(description["DatasetType"], "derivative");
    EXPECT_EQ(description["GeneratedBy"][0]["Name"], "velmora");

    // nibabel reads the maps with the BOLD grid's shape and affine and our values.
    const std::string python = pythonWithNibabel();
    // Skipping returns from the test, so this part stays last, after the checks that need no
    // Python.
    if (python.empty())
        GTEST_SKIP() << "python3 with nibabel and numpy is not installed (Debian: python3-nibabel); skipped";
    const std::string results = dir / "demo/results";
    // Standard output must be a single JSON object, as it is parsed whole. Fortran order makes x
    // fastest and the map slowest, the layout of maps.values.
    const std::string script = "import json, nibabel as nib, numpy as np\n"
                               "R = '" +
                               results +
                               "'\n"
                               "maps = nib.load(R + '/latency.nii.gz')\n"
                               "bold = nib.load('" +
                               dir / "demo/study/sub-sim/func/sub-sim_task-flash_run-1_bold.nii.gz" +
                               "')\n"
                               "one = nib.load(R + '/latency_desc-timetopeak_map.nii.gz')\n"
                               "data = np.asarray(maps.dataobj, dtype=np.float32)\n"
                               "print(json.dumps({'shape': list(maps.shape), 'oneShape': list(one.shape),\n"
                               "  'affine': float(np.abs(maps.affine - bold.affine).max()),\n"
                               "  'oneSame': bool((np.asarray(one.dataobj) == data[..., 2]).all()),\n"
                               "  'dtype': str(maps.get_data_dtype()),\n"
                               "  'values': data.ravel(order='F').astype(float).tolist()}))\n";
    std::string out;
    ASSERT_EQ(runPython(python, script, &out), 0) << out;
    const nlohmann::json seen = nlohmann::json::parse(out);
    EXPECT_EQ(seen["shape"], nlohmann::json({12, 12, 6, 8}));
    EXPECT_EQ(seen["oneShape"], nlohmann::json({12, 12, 6}));
    EXPECT_LT(seen["affine"].get<double>(), 1e-5);
    EXPECT_TRUE(seen["oneSame"].get<bool>());
    EXPECT_EQ(seen["dtype"], "float32");
    ASSERT_EQ(seen["values"].size(), maps.values.size());
    // Counted, so that a shifted layout fails with one number, not thousands of lines. A float
    // widened to double and printed in full narrows back to the same float, so the comparison can
    // be exact.
    int mismatches = 0;
    for (size_t i = 0; i < maps.values.size(); i++)
        mismatches += float(seen["values"][i].get<double>()) != maps.values[i];
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
