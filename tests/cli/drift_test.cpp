// A planted study with drift (velmora simulate --drift): the default
// preparation keeps the silent voxels silent and the responsive voxels'
// onsets where the drift-free study has them; without it the false
// positives come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "cli_test_support.h"
#include "host/inputs/tsv.h"
#include "host/simulation/simulate.h"

namespace {

using namespace velmora::cli;
using namespace velmora::clitest;

/// Per voxel of the run's table (latency_voxels.tsv): its index, onset and
/// response t, p and q.
struct VoxelRow {
    int64_t voxel = 0;
    double onset = 0, t = 0, p = 1, q = 1;
};

// Looks the columns up by header name, so their order in the file doesn't matter, and returns the
// rows sorted by voxel index, so that tables of different runs can be compared position by
// position.
std::vector<VoxelRow> voxelTable(const std::string& path, const StudyDesign& d)
{
    const TsvTable table = parseTsv(path, readFile(path));
    std::vector<VoxelRow> rows;
    const size_t i = *table.column("i"), j = *table.column("j"), k = *table.column("k");
    const size_t onset = *table.column("onset"), t = *table.column("response_t"), p = *table.column("response_p"),
                 q = *table.column("response_q");
    for (const TsvRow& r : table.rows) {
        VoxelRow v;
        // Linear index with i running fastest, the one used to look a voxel up in the owner
        // vector: in a 10 x 8 grid, i 2, j 3, k 1 gives 2 + 10 * (3 + 8 * 1) = 112.
        v.voxel = std::stoll(r.fields[i]) + d.nx * (std::stoll(r.fields[j]) + d.ny * std::stoll(r.fields[k]));
        // std::stod throws on "n/a", so such a cell becomes NaN and its row is kept.
        auto number = [](const std::string& s) { return s == "n/a" ? std::nan("") : std::stod(s); };
        v.onset = number(r.fields[onset]);
        v.t = number(r.fields[t]);
        v.p = number(r.fields[p]);
        v.q = number(r.fields[q]);
        rows.push_back(v);
    }
    std::sort(rows.begin(), rows.end(), [](const VoxelRow& a, const VoxelRow& b) { return a.voxel < b.voxel; });
    return rows;
}

struct Shares {
    double medianT = 0, belowP = 0, belowQ = 0;
};

// Summarises the voxels with a negative owner, those no planted response claims. Needs at least
// one such voxel, for the median and as divisor.
Shares silentShares(const std::vector<VoxelRow>& rows, const std::vector<int>& owner)
{
    std::vector<double> t;
    double p = 0, q = 0;
    for (const VoxelRow& r : rows)
        if (owner[size_t(r.voxel)] < 0) {
            // A NaN would break the ordering nth_element relies on; as 0 it counts as no response.
            t.push_back(std::isnan(r.t) ? 0.0 : r.t);
            // Adds 1 or 0. A NaN p or q compares false, so the voxel counts as not significant but
            // stays in the denominator.
            p += r.p < 0.05;
            q += r.q < 0.05;
        }
    // Only the middle element has to be in place; for an even count it is the upper of the two,
    // such as the third smallest of 4.
    std::nth_element(t.begin(), t.begin() + long(t.size() / 2), t.end());
    return {t[t.size() / 2], p / double(t.size()), q / double(t.size())};
}

TEST(DriftStudy, TheDefaultPreparationRemovesTheDriftsFalsePositives)
{
    TempDir dir;
    StudyDesign clean = demoSimulation();
    // A copy that differs in the drift alone, so the owners planted in the clean design hold for
    // both studies.
    StudyDesign drifting = clean;
    drifting.driftPercent = 10;
    const SimulatedStudy a = writeSimulation(clean, dir / "clean");
    const SimulatedStudy b = writeSimulation(drifting, dir / "drift");
    ASSERT_EQ(b.confounds.size(), 2u);
    std::vector<float> labels;
    const std::vector<int> owner = plantedOwners(clean, labels);
    auto run = [&](const SimulatedStudy& s, const std::string& out, const Args& more) {
        const Completed r = runVelmora(
            argsWith({"run", "--bold", s.bold[0], "--bold", s.bold[1], "--events", s.events[0], "--events", s.events[1],
                      "--mask", s.mask, "--mode", "3", "--single-trial", "no", "--out", dir / out},
                     more));
        // An ASSERT can't be used in a lambda that returns a value, so after a failed run the
        // table is still read.
        EXPECT_EQ(r.status, 0) << r.err;
        return voxelTable(dir / (out + "/latency_voxels.tsv"), clean);
    };
    const std::vector<VoxelRow> reference = run(a, "clean-out", {});
    const std::vector<VoxelRow> prepared = run(b, "drift-out", {});
    // Both steps are switched off, so the drift reaches the analysis.
    const std::vector<VoxelRow> raw = run(b, "raw-out", {"--high-pass", "none", "--detrend", "none"});
    const std::vector<VoxelRow> withConfounds =
        run(b, "confounds-out",
            {"--confounds", b.confounds[0], "--confounds", b.confounds[1], "--confound-columns", "motion6"});

    const Shares p = silentShares(prepared, owner), r = silentShares(raw, owner),
                 c = silentShares(withConfounds, owner);
    std::printf("silent voxels, median t / p < 0.05 / q < 0.05: prepared %.2f / %.3f / %.3f, with motion6 %.2f / "
                "%.3f / %.3f, as read %.2f / %.3f / %.3f\n",
                p.medianT, p.belowP, p.belowQ, c.medianT, c.belowP, c.belowQ, r.medianT, r.belowP, r.belowQ);
    for (const Shares& s : {p, c}) {
        EXPECT_LT(std::fabs(s.medianT), 0.3);
        // Without a response about 0.05 of the voxels fall below p 0.05 by chance; the bound
        // leaves some room above that.
        EXPECT_LE(s.belowP, 0.07);
        EXPECT_LE(s.belowQ, 0.05);
    }
    // The filter is what mends it: as read, the drift reads as a response.
    EXPECT_GT(r.medianT, 0.6);
    EXPECT_GT(r.belowP, 0.15);

    // The responsive voxels' onsets equal the drift-free study's within one
    // resampled step (1 s: TR 1 s, factor 1).
    int responsive = 0, agree = 0;
    // The loop below indexes both tables with one position, so it must not start on unequal sizes.
    ASSERT_EQ(prepared.size(), reference.size());
    for (size_t v = 0; v < reference.size(); v++)
        if (owner[size_t(reference[v].voxel)] >= 0) {
            responsive++;
            // A NaN onset in either table makes the comparison false and counts as a disagreement.
            agree += std::fabs(prepared[v].onset - reference[v].onset) <= 1.0 + 1e-6;
        }
    std::printf("responsive voxels' onsets within one step of the drift-free study's: %d of %d\n", agree, responsive);
    EXPECT_GE(agree, 0.95 * responsive);
}

}  // namespace
