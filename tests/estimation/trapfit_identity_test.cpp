// The fast trapezoid search against the exhaustive reference: bit-identical
// outputs on random and realistic windows for every vector path this CPU
// supports, and the rigour of its lower bounds, placement by placement.
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "estimation/trapfit.h"
#include "estimation/trapfit/trapfit_reference.h"
#include "estimation/trapfit/trapfit_search.h"
#include "estimation/trapfit/trapfit_steps.h"
#include "estimation/trapfit/trapfit_tables.h"
#include "estimation/trapfit/trapfit_workspace.h"
#include "tests/estimation/trapfit_windows.h"

namespace {

using namespace trapfit_detail;
using namespace trapfit_windows;

// Filters the paths by what the CPU can run, so the tests built on this list cover fewer paths on
// older machines instead of failing there.
std::vector<SimdPath> SupportedPaths()
{
    std::vector<SimdPath> paths;
    for (SimdPath p : {SimdPath::scalar, SimdPath::avx2, SimdPath::avx512})
        if (simd_path_supported(p))
            paths.push_back(p);
    return paths;
}

// Adapts the exhaustive search to the signature run_fit calls, fixing the trailing mode argument
// at 1. Its result is the expected value for the search tests below.
FitOutputs Reference(const std::vector<float>& sig)
{
    return run_fit([](float* s, float* f, int& p, int& i1, int& i2, int& i3, int& i4, float& L1, float& L2, float& L3,
                      float& mx, float& mn,
                      int n) { bl_trapfit_ext_reference(s, f, p, i1, i2, i3, i4, L1, L2, L3, mx, mn, n, 1); },
                   sig);
}

// Same adaptation for the fast search, with the vector path captured by the lambda instead of
// being chosen by the library.
FitOutputs Fast(const std::vector<float>& sig, SimdPath path)
{
    return run_fit([path](float* s, float* f, int& p, int& i1, int& i2, int& i3, int& i4, float& L1, float& L2,
                          float& L3, float& mx, float& mn,
                          int n) { bl_trapfit_ext_path(s, f, p, i1, i2, i3, i4, L1, L2, L3, mx, mn, n, path); },
                   sig);
}

// Computes the reference once and compares each supported path with it. An empty string from
// compare_outputs means no difference. The failure message prints the window itself, so a failing
// random case can be turned into a fixed one.
void ExpectIdentical(const std::vector<float>& sig, const char* what)
{
    const FitOutputs want = Reference(sig);
    for (SimdPath path : SupportedPaths()) {
        const std::string diff = compare_outputs(want, Fast(sig, path));
        EXPECT_EQ(diff, "") << what << " path " << (int)path << " n " << sig.size() << " " << describe(sig);
    }
}

TEST(TrapfitIdentity, WorkedWindows)
{
    // These include the awkward cases: {5, 4, 3, 2, 1, 0} has range 0 and NaN scores, and {0, 0,
    // 0, 0, 1} has three equally good placements, so the fast search must break the tie the same
    // way and not merely reach the same score.
    const std::vector<std::vector<float>> windows = {
        {0, 0, 1, 1, 1, 0, 0, 0},
        {0, 0.1f, 0.5f, 1.0f, 1.2f, 1.1f, 0.4f, 0.0f, -0.2f, 0.0f},
        {1, 2, 3, 4},
        {5, 4, 3, 2, 1, 0},
        {0, 0, 0, 0, 1},
        {1, 0.5f, 3, 2, 3, -1},
    };
    for (const auto& w : windows)
        ExpectIdentical(w, "worked");
}

TEST(TrapfitIdentity, RandomWindowsOfEveryKind)
{
    // A fixed seed repeats the run, but the standard fixes just the engine's sequence: the
    // distributions may draw other values with another standard library.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> length(4, 18);
    // Kind::count ends the loop, so it has to stay behind the real kinds in the enumeration.
    for (int k = 0; k < (int)Kind::count; ++k) {
        for (int rep = 0; rep < 60; ++rep) {
            const auto w = make_window((Kind)k, length(rng), rng);
            ExpectIdentical(w, kind_name((Kind)k));
        }
    }
}

TEST(TrapfitIdentity, RealisticWindows)
{
    std::mt19937 rng(7);
    for (double snr : {2.0, 5.0, 20.0}) {
        // The exhaustive search limits the size and number of windows here: 33 samples allow 40920
        // placements, and the 72 samples of the last window 1028790.
        ExpectIdentical(response_window(33, 0.5, snr, rng), "response n=33");
        ExpectIdentical(noise_window(33, rng), "noise n=33");
    }
    ExpectIdentical(response_window(72, 0.25, 5.0, rng), "response n=72");
}

TEST(TrapfitIdentity, PublicEntryPointsMatchTheReference)
{
    std::mt19937 rng(11);
    for (int rep = 0; rep < 20; ++rep) {
        const auto w = make_window(Kind::response, 20, rng);
        const FitOutputs want = Reference(w);
        // This call passes mode 0 while Reference passes 1, so a match also requires the ext
        // outputs not to depend on the mode.
        const FitOutputs got = run_fit([](float* s, float* f, int& p, int& i1, int& i2, int& i3, int& i4, float& L1,
                                          float& L2, float& L3, float& mx, float& mn,
                                          int n) { bl_trapfit_ext(s, f, p, i1, i2, i3, i4, L1, L2, L3, mx, mn, n, 0); },
                                       w);
        EXPECT_EQ(compare_outputs(want, got), "");
        for (int mode : {0, 1}) {
            // Separate copies for the two calls, so that neither can see anything the other wrote
            // into its window.
            std::vector<float> a = w, b = w, fa(w.size()), fb(w.size());
            float r[4], f[4];
            // The four measures come back in the order onset, duration, peak, amplitude.
            bl_trapfit_reference(a.data(), fa.data(), r[0], r[1], r[2], r[3], (int)w.size(), mode);
            bl_trapfit(b.data(), fb.data(), f[0], f[1], f[2], f[3], (int)w.size(), mode);
            for (int k = 0; k < 4; ++k)
                EXPECT_TRUE(same_float(r[k], f[k])) << "measure " << k << " mode " << mode;
            for (size_t k = 0; k < w.size(); ++k)
                EXPECT_TRUE(same_float(fa[k], fb[k]));
        }
    }
}

// Every exact score equals the reference's, and no bound exceeds it.
void CheckBounds(const std::vector<float>& sig, SimdPath path)
{
    // The window must not be empty, since its first sample is read below. The function must also
    // keep returning void, because the ASSERT macros leave it with a plain return; the calling
    // test then goes on to its next window.
    const int n = (int)sig.size();
    float maxv = sig[0], minv = sig[0];
    int p = 0;
    window_extremes(sig.data(), n, p, maxv, minv);
    std::vector<float> g(n), model(n);
    // The same normalisation as the fit applies, written out here; a range of 0 gives non-finite
    // values.
    for (int i = 0; i < n; ++i)
        g[i] = (sig[i] - minv) / (maxv - minv);
    // The bounds belong to the bounded search, so a window that it does not accept has none to
    // check.
    if (!BoundedSearch::accepts(g.data(), n))
        return;
    BoundedSearch search(g.data(), n, path);
    // The four loops visit each placement 0 <= a < b < c < d < n once. For n = 4 that is just (0,
    // 1, 2, 3).
    for (int b = 1; b <= n - 3; ++b) {
        for (int c = b + 1; c <= n - 2; ++c) {
            // Bounds for a fixed plateau b..c must hold whatever a and d are, so they are computed
            // once here and compared with the score of each placement inside.
            const double pair_relaxed = search.pair_bound_relaxed(b, c);
            const double pair = search.pair_bound(b, c, path);
            // Past a limit the pair bound may stop at its rise side: that
            // weaker value must be a bound too, and greater than the limit;
            // otherwise it is the pair bound itself.
            const double partial = search.pair_bound_within(b, c, -std::numeric_limits<double>::infinity(), path);
            // At +inf nothing can exceed the limit, so the result must be the pair bound exactly.
            // At half the bound, say pair 0.8 and limit 0.4, a partial 0.5 is acceptable but 0.3
            // is not, since it neither passes the limit nor equals the pair bound.
            for (double limit : {pair, pair * 0.5, std::numeric_limits<double>::infinity()}) {
                const double within = search.pair_bound_within(b, c, limit, path);
                ASSERT_TRUE(within > limit || within == pair) << b << c << " limit " << limit << describe(sig);
            }
            for (int a = 0; a < b; ++a) {
                // Fixes the rise as well as the plateau, and so must hold for each end d of the
                // fall.
                const double triple = search.triple_bound(a, b, c, path);
                for (int d = c + 1; d < n; ++d) {
                    const float want = reference_placement_score(g.data(), model.data(), a, b, c, d, n);
                    const float s = search.score(a, b, c, d);
                    const double placement = search.placement_bound(a, b, c, d, path);
                    // Checked first, so that the comparisons below against s are comparisons
                    // against the reference score too.
                    ASSERT_TRUE(same_float(s, want)) << a << b << c << d << describe(sig);
                    // A bound above the score by even one rounding step could make the search
                    // discard the winning placement, hence no tolerance. Widening s to double is
                    // exact and adds no error of its own.
                    ASSERT_LE(placement, (double)s) << a << b << c << d << describe(sig);
                    ASSERT_LE(triple, (double)s) << a << b << c << d << describe(sig);
                    ASSERT_LE(pair, (double)s) << a << b << c << d << describe(sig);
                    ASSERT_LE(pair_relaxed, (double)s) << a << b << c << d << describe(sig);
                    ASSERT_LE(partial, (double)s) << a << b << c << d << describe(sig);
                }
            }
        }
    }
}

// One workspace carried through windows of every kind and of growing and
// shrinking lengths (as the run's threads carry theirs): nothing of one fit
// leaks into the next.
TEST(TrapfitIdentity, ReusedWorkspace)
{
    std::mt19937 rng(2718);
    // The jumps matter: 4 to 40 needs more room than the fit before, 40 to 12 leaves longer data
    // behind, and 3 and 2 are too short for any placement, with a normal window following each.
    const int lengths[] = {33, 4, 40, 12, 3, 24, 33, 9, 2, 20, 33};
    for (SimdPath path : SupportedPaths()) {
        // Declared outside the repetition loop, so one workspace serves the whole sequence for a
        // path. Moving it inward would leave nothing to leak.
        FitWorkspace workspace;
        for (int rep = 0; rep < 3; ++rep)
            for (int n : lengths)
                for (Kind k : {Kind::response, Kind::gaussian, Kind::constant, Kind::neg_infinite, Kind::huge,
                               Kind::quantised}) {
                    const std::vector<float> sig = make_window(k, n, rng);
                    const FitOutputs got = run_fit(
                        [path, &workspace](float* s, float* f, int& p, int& i1, int& i2, int& i3, int& i4, float& L1,
                                           float& L2, float& L3, float& mx, float& mn, int len) {
                            bl_trapfit_ext_path_in(workspace, s, f, p, i1, i2, i3, i4, L1, L2, L3, mx, mn, len, path);
                        },
                        sig);
                    // The reference receives no workspace, so leftovers from an earlier fit can
                    // affect just one side of the comparison.
                    EXPECT_EQ(compare_outputs(Reference(sig), got), "")
                        << kind_name(k) << " path " << (int)path << " n " << n;
                }
    }
}

TEST(TrapfitBounds, NeverExceedTheExactScore)
{
    std::mt19937 rng(99);
    // Lengths stay small because CheckBounds scores each placement separately: 14 samples already
    // give 1001 of them, for each window and path.
    std::uniform_int_distribution<int> length(4, 14);
    for (SimdPath path : SupportedPaths()) {
        for (Kind k : {Kind::gaussian, Kind::quantised, Kind::large, Kind::trapezoid, Kind::response}) {
            for (int rep = 0; rep < 12; ++rep)
                CheckBounds(make_window(k, length(rng), rng), path);
        }
    }
}

// Compares bit patterns, unlike ==: 0.0 and -0.0 differ, and a NaN equals another with the same
// bits.
bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The AVX2 table build against the plain one: every entry that the search
// reads (levels, ramp terms with their padding, plateau terms, relaxed
// bounds, row minima) bit for bit.
TEST(TrapfitTables, VectorBuildGivesThePlainValues)
{
    if (!simd_path_supported(SimdPath::avx2))
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(4242);
    // An AVX2 register holds 8 floats or 4 doubles, so the lengths around 4 and 8 exercise full
    // vectors as well as the leftovers after them.
    for (int n : {4, 5, 7, 8, 9, 16, 33, 40, 72}) {
        for (Kind k : {Kind::response, Kind::gaussian, Kind::quantised, Kind::large, Kind::trapezoid}) {
            const std::vector<float> sig = make_window(k, n, rng);
            int p;
            float maxv, minv;
            window_extremes(sig.data(), n, p, maxv, minv);
            std::vector<float> g(n);
            // The tables are built from normalised samples, so the window goes through the same
            // steps as in a fit before both builds.
            normalise_window(sig.data(), n, maxv, minv, g.data());
            if (!BoundedSearch::accepts(g.data(), n))
                continue;
            // Two workspaces, so that the second build cannot overwrite values of the first before
            // they are compared.
            FitWorkspace plain_space, vector_space;
            SearchTables plain, vec;
            build_search_tables(g.data(), n, SimdPath::scalar, plain_space, plain);
            build_search_tables(g.data(), n, SimdPath::avx2, vector_space, vec);
            const std::string where = std::string(kind_name(k)) + " n " + std::to_string(n);
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(same_float(plain.l1[i], vec.l1[i])) << where << " l1 " << i;
                ASSERT_TRUE(same_float(plain.l3[i], vec.l3[i])) << where << " l3 " << i;
            }
            // Limits of a plateau end: c needs a start b >= 1 before it and a d <= n - 1 after it.
            for (int c = 2; c <= n - 2; ++c) {
                ASSERT_TRUE(SameDouble(plain.minFall[c], vec.minFall[c])) << where << " minFall " << c;
                ASSERT_TRUE(SameDouble(plain.relaxedRowMin[c], vec.relaxedRowMin[c])) << where << " row min " << c;
                for (int b = 1; b < c && b <= n - 3; ++b) {
                    // Plateau tables are stored by row c with n entries a row: for n = 8, b = 2, c
                    // = 5 the entry is 42.
                    const long at = (long)c * n + b;
                    ASSERT_TRUE(SameDouble(plain.relaxed[at], vec.relaxed[at])) << where << " relaxed " << b << c;
                    ASSERT_TRUE(same_float(plain.l2[at], vec.l2[at])) << where << " l2 " << b << c;
                    ASSERT_TRUE(SameDouble(plain.plateau[at], vec.plateau[at])) << where << " plateau " << b << c;
                }
                // The real ends stop at n - 1; the three entries after them are padding, which a
                // four-wide read starting at d = n - 1 takes in. By index they fall on entries 0
                // to 2 of row c + 1, which stay unused there because the ends of that row start at
                // c + 2, at least 4.
                for (int d = c + 1; d < n + 3; ++d) {
                    const long at = (long)c * n + d;
                    ASSERT_TRUE(SameDouble(plain.fallB[at], vec.fallB[at])) << where << " fallB " << c << d;
                    ASSERT_TRUE(SameDouble(plain.fallC[at], vec.fallC[at])) << where << " fallC " << c << d;
                }
                // d = n is not a placement, so its cost must be +inf: a scan that takes in the
                // padding can then never pick it as a minimum.
                ASSERT_EQ(vec.fallC[(long)c * n + n], std::numeric_limits<double>::infinity()) << where;
            }
            for (int b = 1; b <= n - 3; ++b) {
                ASSERT_TRUE(SameDouble(plain.minRise[b], vec.minRise[b])) << where << " minRise " << b;
                // Real starts are a < b; the four entries from a = b on are padding, compared as
                // well because vector reads can reach them.
                for (int a = 0; a < b + 4; ++a) {
                    const long at = (long)b * n + a;
                    ASSERT_TRUE(SameDouble(plain.riseB[at], vec.riseB[at])) << where << " riseB " << a << b;
                    ASSERT_TRUE(SameDouble(plain.riseC[at], vec.riseC[at])) << where << " riseC " << a << b;
                }
                // As for the falls, the first entry after the real starts must be +inf so that it
                // cannot win a row minimum.
                ASSERT_EQ(vec.riseC[(long)b * n + b], std::numeric_limits<double>::infinity()) << where;
            }
        }
    }
}

// The vector scans of the search against the plain ones, on arrays with
// ties, +inf entries and every length up to a few vectors, at limits on,
// between and beyond the values.
TEST(TrapfitScans, VectorScansGiveThePlainResults)
{
    if (!simd_path_supported(SimdPath::avx2))
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(8080);
    std::uniform_int_distribution<int> value(-3, 3);
    const double inf = std::numeric_limits<double>::infinity();
    // Up to four full vectors of doubles and a rest of three, so each possible remainder occurs
    // with and without full vectors before it.
    for (int count = 1; count <= 19; ++count) {
        for (int rep = 0; rep < 20; ++rep) {
            std::vector<double> v(count);
            for (auto& x : v) {
                const int q = value(rng);
                // Finite values run from -1.5 to 1.0 in steps of 0.5. With so few of them an entry
                // often equals a limit or another entry, which is where two scans would first
                // disagree.
                x = q == 3 ? inf : 0.5 * q;  // few distinct values: ties
            }
            EXPECT_TRUE(SameDouble(minimum_avx2(v.data(), count), minimum_generic(v.data(), count)))
                << count << " " << rep;
            // -inf lies below all values, 0.25 falls between two of them, and the others meet
            // values exactly, so both versions must treat equality alike; at +inf this includes
            // the infinite entries.
            for (double limit : {-inf, -1.5, -0.5, 0.0, 0.25, 1.0, inf}) {
                EXPECT_EQ(first_within_avx2(v.data(), count, limit), first_within_generic(v.data(), count, limit))
                    << count << " limit " << limit;
                std::vector<int> want(count + 4), got(count + 4);
                const int nw = indices_within_generic(v.data(), count, limit, want.data());
                const int ng = indices_within_avx2(v.data(), count, limit, got.data());
                // Equal counts are required before the entries are compared; entries from nw on
                // are not part of the result and are ignored.
                ASSERT_EQ(nw, ng) << count << " limit " << limit;
                for (int k = 0; k < nw; ++k)
                    EXPECT_EQ(want[k], got[k]) << count << " limit " << limit << " entry " << k;
            }
        }
    }
}

}  // namespace
