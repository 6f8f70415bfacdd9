// The test of a difference across participants: its t and p agree with a
// closed form, the sign-flip test is exact where every pattern is used, a
// planted group difference is found, a null one is found at the nominal
// rate (per unit, and family-wise over voxels with the maximum statistic),
// and the voxel maps are the same bits at any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "host/analysis/group_differences.h"

namespace {

using namespace velmora::analysis;

/// n differences drawn from N(mean, sd) with seed `seed`.
std::vector<double> draws(int n, double mean, double sd, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(mean, sd);
    std::vector<double> v(static_cast<size_t>(n));
    for (double& x : v)
        x = normal(random);
    return v;
}

TEST(GroupDifferences, TAndItsPAgreeWithTheClosedFormAndTheExactSignFlipCountsPatterns)
{
    // Student t with 3 df has a closed-form distribution function:
    // 1/2 + (u / (1 + u^2) + atan(u)) / pi with u = t / sqrt(3).
    const SignFlips every = signFlips(4, 1000, 1);
    ASSERT_TRUE(every.exact);
    ASSERT_EQ(every.patterns, 16);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(every.flipped[size_t(i)], 0);  // the unflipped pattern first
    const GroupDifference g = testGroupDifference({0.5, 1.5, 1.0, 2.0}, every);
    EXPECT_EQ(g.summary.n, 4);
    EXPECT_DOUBLE_EQ(g.summary.mean, 1.25);
    EXPECT_NEAR(g.t, 3.872983346207417, 1e-12);
    EXPECT_NEAR(g.pT, 0.030466291662170963, 1e-12);
    // All positive: only the unflipped and the all-flipped patterns reach it.
    EXPECT_DOUBLE_EQ(g.pSignFlip, 2.0 / 16.0);
    EXPECT_LT(g.summary.ciLower, 1.25);
    EXPECT_GT(g.summary.ciUpper, 1.25);

    // A missing participant stays out; one value or none give no test.
    struct Case {
        std::vector<double> values;
        int n;
        bool tested;
    } cases[] = {{{0.5, NAN, 1.5, 1.0, 2.0}, 4, true}, {{NAN, 1.0, NAN, NAN, NAN}, 1, false}, {{NAN, NAN, NAN, NAN, NAN}, 0, false}};
    const SignFlips five = signFlips(5, 1000, 1);
    for (const Case& c : cases) {
        const GroupDifference d = testGroupDifference(c.values, five);
        EXPECT_EQ(d.summary.n, c.n);
        EXPECT_EQ(std::isfinite(d.pSignFlip), c.tested);
        if (c.tested) {
            EXPECT_NEAR(d.t, g.t, 1e-12);
            EXPECT_DOUBLE_EQ(d.pSignFlip, 2.0 / 16.0);  // each of the 16 sub-patterns twice among 32
        }
    }

    // Drawn patterns: as many as asked, the same for a seed, others for another.
    const SignFlips drawn = signFlips(20, 500, 7);
    EXPECT_FALSE(drawn.exact);
    EXPECT_EQ(drawn.patterns, 500);
    EXPECT_EQ(drawn.flipped, signFlips(20, 500, 7).flipped);
    EXPECT_NE(drawn.flipped, signFlips(20, 500, 8).flipped);
}

TEST(GroupDifferences, PlantedDifferenceIsFoundAndANullOneAtTheNominalRate)
{
    // A 1 s difference, participants' spread 0.5 s, 6 participants.
    const SignFlips six = signFlips(6, 5000, 1);
    const GroupDifference planted = testGroupDifference(draws(6, 1.0, 0.5, 11), six);
    EXPECT_LT(planted.pT, 0.05);
    EXPECT_LT(planted.pSignFlip, 0.05);
    EXPECT_GT(planted.summary.ciLower, 0.0);

    // Null: the share of p < 0.05 over many groups lies in 3-7 %, exact
    // (8 participants: every pattern) and drawn (20: 999 patterns).
    for (const auto& [participants, groups] : {std::pair{8, 4000}, std::pair{20, 1000}}) {
        SCOPED_TRACE(participants);
        const SignFlips flips = signFlips(participants, 999, 3);
        int byT = 0, bySign = 0;
        for (int g = 0; g < groups; g++) {
            const GroupDifference d = testGroupDifference(draws(participants, 0.0, 1.0, 1000 + uint64_t(g)), flips);
            byT += d.pT < 0.05;
            bySign += d.pSignFlip < 0.05;
        }
        for (int hits : {byT, bySign}) {
            EXPECT_GE(double(hits) / groups, 0.03);
            EXPECT_LE(double(hits) / groups, 0.07);
        }
    }
}

/// [participant][voxel]: N(0, 1) everywhere, plus `shift` in the first
/// `planted` voxels; participant i lacks voxel i.
std::vector<std::vector<float>> voxelDraws(int participants, int voxels, int planted, float shift, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> v(static_cast<size_t>(participants), std::vector<float>(static_cast<size_t>(voxels)));
    for (int i = 0; i < participants; i++)
        for (int x = 0; x < voxels; x++)
            v[size_t(i)][size_t(x)] = x == i ? NAN : normal(random) + (x < planted ? shift : 0.0f);
    return v;
}

TEST(GroupDifferences, VoxelCorrectionsHoldTheirRatesFindAPlantedClusterAndAreTheSameAtAnyThreadCount)
{
    // Family-wise: over null groups of 30 voxels, the share with any voxel at
    // corrected p < 0.05 lies in 3-7 %; each voxel's own p < 0.05 far more often.
    const SignFlips eight = signFlips(8, 999, 5);
    int familyHits = 0, anyUncorrected = 0;
    const int groups = 1000;
    for (int g = 0; g < groups; g++) {
        const VoxelGroupDifference d =
            voxelGroupDifference(voxelDraws(8, 30, 0, 0.0f, 50 + uint64_t(g)), 3, eight, Correction::Fwer, 1);
        bool family = false, any = false;
        for (size_t v = 0; v < 30; v++) {
            family |= d.corrected[v] < 0.05f;
            any |= d.p[v] < 0.05f;
            ASSERT_GE(d.corrected[v], d.p[v]);
        }
        familyHits += family;
        anyUncorrected += any;
    }
    EXPECT_GE(double(familyHits) / groups, 0.03);
    EXPECT_LE(double(familyHits) / groups, 0.07);
    EXPECT_GT(double(anyUncorrected) / groups, 0.5);

    // A planted cluster of 40 of 400 voxels, 20 participants: both
    // corrections find it and little else; fewer participants than the
    // minimum leave a voxel NaN.
    std::vector<std::vector<float>> values = voxelDraws(20, 400, 40, 2.0f, 9);
    for (int i = 0; i < 18; i++)
        values[size_t(i)][399] = NAN;
    const SignFlips drawn = signFlips(20, 2000, 1);
    for (Correction c : {Correction::Fwer, Correction::Fdr}) {
        SCOPED_TRACE(correctionName(c));
        const VoxelGroupDifference d = voxelGroupDifference(values, 3, drawn, c, 2);
        EXPECT_EQ(d.tested, 399);
        EXPECT_TRUE(std::isnan(d.t[399]) && std::isnan(d.corrected[399]));
        EXPECT_EQ(d.count[399], 2.0f);
        EXPECT_EQ(d.count[5], 19.0f);
        int found = 0, false_ = 0;
        for (size_t v = 0; v < 399; v++)
            (v < 40 ? found : false_) += d.corrected[v] <= 0.05f;
        EXPECT_GE(found, 36);
        EXPECT_LE(false_, 5);
    }

    // The same bits at 1, 2, 3 and 8 threads.
    for (Correction c : {Correction::Fwer, Correction::Fdr}) {
        const VoxelGroupDifference one = voxelGroupDifference(values, 3, drawn, c, 1);
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + correctionName(c));
            const VoxelGroupDifference many = voxelGroupDifference(values, 3, drawn, c, threads);
            for (const auto& [a, b] : {std::pair{&one.effect, &many.effect}, std::pair{&one.t, &many.t},
                                       std::pair{&one.p, &many.p}, std::pair{&one.corrected, &many.corrected},
                                       std::pair{&one.count, &many.count}})
                EXPECT_EQ(std::memcmp(a->data(), b->data(), a->size() * sizeof(float)), 0);
        }
    }
}

}  // namespace
