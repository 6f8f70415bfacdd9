// Trapezoid fit: worked windows, degenerate windows and short windows, run
// through the reference search and the public (fast) entry points alike.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "estimation/trapfit.h"
#include "estimation/trapfit/trapfit_reference.h"

namespace {

// Both constants are expected values for the window whose first sample is the largest: its range
// is 0, so normalising gives 0/0 for that sample and a negative number over 0 for the lower ones.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using ExtFn = void (*)(float*, float*, int&, int&, int&, int&, int&, float&, float&, float&, float&, float&, int, int);
using MeasFn = void (*)(float*, float*, float&, float&, float&, float&, int, int);

// Pairs the two entry points of one implementation, so that a single loop puts both
// implementations through the same expectations.
struct Impl {
    const char* name;
    ExtFn ext;
    MeasFn meas;
};
const Impl kImpls[] = {
    {"reference", bl_trapfit_ext_reference, bl_trapfit_reference},
    {"public", bl_trapfit_ext, bl_trapfit},
};

// Outputs of one ext call. The indices start at -9, which no test expects, so an index left
// unwritten is noticed.
struct Fit {
    int p = -9, i1 = -9, i2 = -9, i3 = -9, i4 = -9;
    float L1 = 0, L2 = 0, L3 = 0, maxv = 0, minv = 0;
    std::vector<float> curve;
};

// Runs the fit with guard cells on both sides of the window and of the
// output array; fails the test if any guard changes.
Fit RunGuarded(const Impl& impl, const std::vector<float>& sig)
{
    const int n = (int)sig.size();
    const int guard = 8;
    const float mark = 12345.0f;
    // The mark occurs in none of the windows used here. The guards also keep the passed pointers
    // valid for an empty window, where a plain vector's data() could be null.
    std::vector<float> in(n + 2 * guard, mark), out(n + 2 * guard, mark);
    std::copy(sig.begin(), sig.end(), in.begin() + guard);
    Fit f;
    // The fit works on a window of n samples that starts after the first guard; indices it returns
    // are relative to that start, not to the padded array.
    impl.ext(in.data() + guard, out.data() + guard, f.p, f.i1, f.i2, f.i3, f.i4, f.L1, f.L2, f.L3, f.maxv, f.minv, n,
             0);
    for (int k = 0; k < guard; ++k) {
        EXPECT_EQ(out[k], mark) << impl.name << ": wrote before the output";
        EXPECT_EQ(out[n + guard + k], mark) << impl.name << ": wrote past the output";
    }
    // The entry point takes a non-const pointer, so the window is compared with its source. The
    // comparison is exact, which means a window holding NaN could not be used with this helper.
    for (int k = 0; k < n; ++k)
        EXPECT_EQ(in[guard + k], sig[k]) << impl.name << ": changed the window";
    f.curve.assign(out.begin() + guard, out.begin() + guard + n);
    return f;
}

::testing::AssertionResult Near(float got, float want, float tol)
{
    if (std::isnan(want))
        return std::isnan(got) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << got << " is not NaN";
    // The equality test comes first for the infinities: -inf minus -inf is NaN, which is not <=
    // tol, so equal infinities would otherwise be rejected. A NaN result against a finite
    // expectation fails both tests.
    if (got == want || std::fabs(got - want) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " != " << want;
}

struct FitCase {
    std::vector<float> sig;
    // A negative i1 means that the placement and the levels L1 to L3 are not checked; p, maxv and
    // minv still are.
    int p, i1, i2, i3, i4;
    // Levels are in normalised units, (sample - minv) / (maxv - minv), while maxv, minv and the
    // curve are in the window's own units.
    float L1, L2, L3, maxv, minv;
    std::vector<float> curve;  // empty: not checked
    float tol;
    const char* why;
};

TEST(Trapfit, WorkedWindows)
{
    // In the second row the placement 1, 3, 5, 7 averages samples 0..1, 3..5 and 7..9 to 0.05, 1.1
    // and -0.2/3, each then divided by the range 1.2. minv is 0 and not -0.2, because the minimum
    // is searched only before the peak. In the n = 4 row the plateau level 0.5 maps back to 0.5 *
    // 3 + 1 = 2.5. In the last row, placements (0,1,3,4), (0,2,3,4) and (1,2,3,4) all fit exactly,
    // and the first must win.
    const FitCase cases[] = {
        {{0, 0, 1, 1, 1, 0, 0, 0},
         2,
         1,
         2,
         4,
         5,
         0,
         1,
         0,
         1,
         0,
         {0, 0, 1, 1, 1, 0, 0, 0},
         0,
         "exact trapezoid: score 0, curve equals the window"},
        {{0, 0.1f, 0.5f, 1.0f, 1.2f, 1.1f, 0.4f, 0.0f, -0.2f, 0.0f},
         4,
         1,
         3,
         5,
         7,
         0.05f / 1.2f,
         1.1f / 1.2f,
         -0.2f / 3.6f,
         1.2f,
         0,
         {},
         1e-4f,
         "rise, peak and undershoot"},
        {{1, 2, 3, 4}, 3, 0, 1, 2, 3, 0, 0.5f, 1, 4, 1, {1, 2.5f, 2.5f, 4}, 0, "n = 4: the only placement"},
        {{5, 4, 3, 2, 1, 0},
         0,
         0,
         1,
         2,
         3,
         kNaN,
         -kInf,
         -kInf,
         5,
         5,
         {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
         0,
         "first sample largest: NaN scores, first placement wins"},
        {{1, 0.5f, 3, 2, 3, -1},
         2,
         -1,
         -1,
         -1,
         -1,
         0,
         0,
         0,
         3,
         0.5f,
         {},
         0,
         "maximum twice: p at the first, minv only before it"},
        {{1, 0, 2, 3, 2, -1, 1}, 3, -1, -1, -1, -1, 0, 0, 0, 3, 0, {}, 0, "dip before the rise is the minimum"},
        {{0, 0, 0, 0, 1},
         4,
         0,
         1,
         3,
         4,
         0,
         0,
         1,
         1,
         0,
         {0, 0, 0, 0, 1},
         0,
         "three zero-score placements: the first in enumeration order"},
    };
    for (const auto& impl : kImpls) {
        for (const auto& c : cases) {
            const Fit f = RunGuarded(impl, c.sig);
            const std::string why = std::string(impl.name) + ": " + c.why;
            EXPECT_EQ(f.p, c.p) << why;
            if (c.i1 >= 0) {
                EXPECT_EQ(f.i1, c.i1) << why;
                EXPECT_EQ(f.i2, c.i2) << why;
                EXPECT_EQ(f.i3, c.i3) << why;
                EXPECT_EQ(f.i4, c.i4) << why;
                EXPECT_TRUE(Near(f.L1, c.L1, c.tol)) << why;
                EXPECT_TRUE(Near(f.L2, c.L2, c.tol)) << why;
                EXPECT_TRUE(Near(f.L3, c.L3, c.tol)) << why;
            }
            EXPECT_EQ(f.maxv, c.maxv) << why;
            EXPECT_EQ(f.minv, c.minv) << why;
            for (size_t k = 0; k < c.curve.size(); ++k)
                EXPECT_TRUE(Near(f.curve[k], c.curve[k], c.tol)) << why << " at " << k;
        }
    }
}

TEST(Trapfit, MeasuresOfTheUndershootWindow)
{
    struct Case {
        int mode;
        float duration;
    };
    // With i1 = 1, i3 = 5 and i4 = 7, mode 1 measures to the end of the fall, 7 + 1 - 1 = 7, and
    // the other modes to the end of the plateau, 5 + 1 - 1 = 5.
    const Case cases[] = {{1, 7.0f}, {0, 5.0f}, {2, 5.0f}};
    const std::vector<float> sig = {0, 0.1f, 0.5f, 1.0f, 1.2f, 1.1f, 0.4f, 0.0f, -0.2f, 0.0f};
    for (const auto& impl : kImpls) {
        for (const auto& c : cases) {
            std::vector<float> in = sig, out(sig.size());
            float onset, duration, peak, amplitude;
            impl.meas(in.data(), out.data(), onset, duration, peak, amplitude, (int)sig.size(), c.mode);
            EXPECT_EQ(onset, 1.0f) << impl.name << " mode " << c.mode;
            EXPECT_EQ(peak, 4.0f) << impl.name << " mode " << c.mode;
            EXPECT_EQ(duration, c.duration) << impl.name << " mode " << c.mode;
            // Plateau minus baseline in window units: 1.1 - 0.05. The plateau lies above the final
            // level here, so mode 1 gives the same amplitude as the others.
            EXPECT_NEAR(amplitude, 1.05f, 1e-5f) << impl.name << " mode " << c.mode;
        }
    }
}

TEST(Trapfit, PlateauBelowFinalLevel)
{
    // A window that keeps rising: the best plateau lies below the final
    // level, so the forced return to baseline gives amplitude 0.
    const std::vector<float> sig = {0, 0, 0.2f, 0.4f, 0.4f, 0.4f, 0.8f, 1.0f, 1.0f, 1.0f};
    for (const auto& impl : kImpls) {
        const Fit f = RunGuarded(impl, sig);
        // Precondition of the zero amplitude expected below: were the chosen plateau above the
        // final level, mode 1 would have an amplitude to report.
        ASSERT_LE(f.L2, f.L3) << impl.name;
        std::vector<float> in = sig, out(sig.size());
        float onset, duration, peak, amplitude;
        impl.meas(in.data(), out.data(), onset, duration, peak, amplitude, (int)sig.size(), 1);
        EXPECT_EQ(amplitude, 0.0f) << impl.name;
        // The duration still runs from i1 to i4 in mode 1, although the amplitude is 0.
        EXPECT_EQ(duration, (float)(f.i4 + 1 - f.i1)) << impl.name;
        impl.meas(in.data(), out.data(), onset, duration, peak, amplitude, (int)sig.size(), 0);
        // Mode 0 does not force a return to baseline, so the level difference is simply scaled
        // back to window units.
        EXPECT_EQ(amplitude, (f.L2 - f.L1) * (f.maxv - f.minv)) << impl.name;
        EXPECT_EQ(duration, (float)(f.i3 + 1 - f.i1)) << impl.name;
    }
}

TEST(Trapfit, ShortWindowsGiveBadFitsWithinBounds)
{
    // A placement needs four increasing indices, so lengths 0 to 3 have none: levels and curve
    // must come back as NaN and the indices as 0.
    const std::vector<std::vector<float>> windows = {{}, {1.0f}, {0.0f, 2.0f}, {0.0f, 2.0f, 1.0f}};
    for (const auto& impl : kImpls) {
        for (const auto& w : windows) {
            const Fit f = RunGuarded(impl, w);
            const std::string why = std::string(impl.name) + " n=" + std::to_string(w.size());
            EXPECT_TRUE(std::isnan(f.L1) && std::isnan(f.L2) && std::isnan(f.L3)) << why;
            EXPECT_EQ(f.i1, 0) << why;
            EXPECT_EQ(f.i4, 0) << why;
            for (float v : f.curve)
                EXPECT_TRUE(std::isnan(v)) << why;
            if (!w.empty()) {
                EXPECT_EQ(f.maxv, *std::max_element(w.begin(), w.end())) << why;
            } else {
                EXPECT_TRUE(std::isnan(f.maxv)) << why;
            }
            // The run's rule: amplitude not > 0 (or NaN) is a bad fit.
            for (int mode : {0, 1}) {
                // The extra cell catches a write past the end.
                std::vector<float> in = w, out(w.size() + 1, 7.0f);
                float onset, duration, peak, amplitude;
                impl.meas(in.data(), out.data(), onset, duration, peak, amplitude, (int)w.size(), mode);
                // Written as a negated comparison so that NaN passes along with zero and negative
                // amplitudes; EXPECT_LE would reject NaN.
                EXPECT_FALSE(amplitude > 0.0f) << why << " mode " << mode;
                EXPECT_EQ(out[w.size()], 7.0f) << why;
            }
        }
    }
}

}  // namespace
