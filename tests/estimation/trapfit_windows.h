// Window generators and an output comparison for the trapezoid-fit tests,
// the long sweep and the benchmark.
#ifndef VELMORA_TESTS_ESTIMATION_TRAPFIT_WINDOWS_H
#define VELMORA_TESTS_ESTIMATION_TRAPFIT_WINDOWS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace trapfit_windows {

/// Kinds of random window.
enum class Kind {
    gaussian,      // independent N(0, 1) samples
    quantised,     // few integer levels: many equal scores
    constant,      // one value (first sample is the maximum)
    neg_infinite,  // tiny range before the peak: -inf in the normalised copy
    huge,          // finite normalised values too large for the bounded search
    large,         // large but accepted normalised values
    trapezoid,     // exact piecewise-linear trapezoid, optionally noisy
    response,      // double-gamma response with noise
    count
};

inline const char* kind_name(Kind k)
{
    static const char* names[] = {"gaussian", "quantised", "constant",  "neg_infinite",
                                  "huge",     "large",     "trapezoid", "response"};
    return names[(int)k];
}

/// Double-gamma response (peak near 5 s, undershoot near 15 s), t in s.
inline double double_gamma(double t)
{
    if (t <= 0.0)
        return 0.0;
    const double peak = std::pow(t, 5.0) * std::exp(-t) / 120.0;
    const double under = std::pow(t, 15.0) * std::exp(-t) / (6.0 * 1.307674368e12);
    return peak - under;
}

/// A response window of n samples dt seconds apart: baseline 0, a response
/// of amplitude 0.02 starting 0..2 s after the onset, Gaussian noise of
/// standard deviation 0.02 / snr.
inline std::vector<float> response_window(int n, double dt, double snr, std::mt19937& rng)
{
    std::uniform_real_distribution<double> delay(0.0, 2.0);
    std::normal_distribution<double> noise(0.0, 0.02 / snr);
    const double d = delay(rng);
    const double scale = 0.02 / 0.1755;  // the response peaks near 0.1755
    std::vector<float> w(n);
    for (int i = 0; i < n; ++i)
        w[i] = (float)(scale * double_gamma(i * dt - d) + noise(rng));
    return w;
}

/// Pure noise window.
inline std::vector<float> noise_window(int n, std::mt19937& rng)
{
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> w(n);
    for (auto& v : w)
        v = noise(rng);
    return w;
}

/// A random window of the given kind and length.
inline std::vector<float> make_window(Kind kind, int n, std::mt19937& rng)
{
    std::vector<float> w(n);
    std::uniform_int_distribution<int> pick(0, 1 << 20);
    switch (kind) {
    case Kind::gaussian: return noise_window(n, rng);
    case Kind::quantised: {
        const int levels = 2 + pick(rng) % 4;
        std::uniform_int_distribution<int> q(0, levels);
        for (auto& v : w)
            v = (float)q(rng);
        break;
    }
    case Kind::constant: {
        const float c = (float)(pick(rng) % 7) - 3.0f;
        for (auto& v : w)
            v = c;
        break;
    }
    case Kind::neg_infinite: {
        // sig[0] = 0, a denormal maximum, then ordinary negative values.
        w = noise_window(n, rng);
        w[0] = 0.0f;
        const int p = 1 + pick(rng) % (n - 1);
        for (int i = 1; i < n; ++i)
            w[i] = -std::fabs(w[i]) - 0.1f;
        w[p] = 1e-40f;
        for (int i = 1; i < p; ++i)
            w[i] = 0.0f;
        break;
    }
    case Kind::huge:
    case Kind::large: {
        // A tiny rise before the peak, then values far below it: the
        // normalised copy reaches about -1e20 (huge) or -1e6 (large).
        w = noise_window(n, rng);
        const int p = 1 + pick(rng) % (n - 1);
        const float tiny = kind == Kind::huge ? 1e-20f : 1e-6f;
        for (int i = 0; i < p; ++i)
            w[i] = tiny * 0.5f * (float)(pick(rng) % 2);
        w[p] = tiny;
        for (int i = p + 1; i < n; ++i)
            w[i] = (pick(rng) % 3 == 0) ? w[i] : tiny * 0.25f;
        break;
    }
    case Kind::trapezoid: {
        std::uniform_int_distribution<int> idx(0, n - 1);
        int b[4];
        for (;;) {
            for (auto& x : b)
                x = idx(rng);
            std::sort(b, b + 4);
            if (b[0] < b[1] && b[1] < b[2] && b[2] < b[3])
                break;
        }
        std::normal_distribution<float> lev(0.0f, 1.0f);
        const float l1 = lev(rng), l2 = l1 + 1.0f + std::fabs(lev(rng)), l3 = lev(rng);
        for (int i = 0; i < n; ++i) {
            float v;
            if (i <= b[0])
                v = l1;
            else if (i < b[1])
                v = l1 + (l2 - l1) * (float)(i - b[0]) / (float)(b[1] - b[0]);
            else if (i <= b[2])
                v = l2;
            else if (i < b[3])
                v = l2 + (l3 - l2) * (float)(i - b[2]) / (float)(b[3] - b[2]);
            else
                v = l3;
            w[i] = v;
        }
        if (pick(rng) % 2) {
            std::normal_distribution<float> noise(0.0f, 1e-3f);
            for (auto& v : w)
                v += noise(rng);
        }
        break;
    }
    case Kind::response: {
        const double snr = 1.0 + (pick(rng) % 20);
        return response_window(n, 16.0 / (n - 1), snr, rng);
    }
    case Kind::count: break;
    }
    return w;
}

/// All outputs of one bl_trapfit_ext call.
struct FitOutputs {
    int p, i1, i2, i3, i4;
    float L1, L2, L3, maxv, minv;
    std::vector<float> fit;
};

inline bool same_float(float a, float b)
{
    if (std::isnan(a) && std::isnan(b))
        return true;
    uint32_t ua, ub;
    std::memcpy(&ua, &a, 4);
    std::memcpy(&ub, &b, 4);
    return ua == ub;
}

/// Empty when bit-identical (NaN equal to NaN), else a description.
inline std::string compare_outputs(const FitOutputs& want, const FitOutputs& got)
{
    std::ostringstream os;
    os.precision(9);
    if (want.p != got.p || want.i1 != got.i1 || want.i2 != got.i2 || want.i3 != got.i3 || want.i4 != got.i4)
        os << "placement " << want.i1 << "," << want.i2 << "," << want.i3 << "," << want.i4 << " p " << want.p << " vs "
           << got.i1 << "," << got.i2 << "," << got.i3 << "," << got.i4 << " p " << got.p << "; ";
    const float w[] = {want.L1, want.L2, want.L3, want.maxv, want.minv};
    const float g[] = {got.L1, got.L2, got.L3, got.maxv, got.minv};
    for (int k = 0; k < 5; ++k)
        if (!same_float(w[k], g[k]))
            os << "value " << k << ": " << w[k] << " vs " << g[k] << "; ";
    for (size_t k = 0; k < want.fit.size(); ++k)
        if (!same_float(want.fit[k], got.fit[k]))
            os << "fit[" << k << "]: " << want.fit[k] << " vs " << got.fit[k] << "; ";
    return os.str();
}

/// Runs a bl_trapfit_ext-like function on a copy of sig.
template <typename F>
FitOutputs run_fit(F&& fn, const std::vector<float>& sig)
{
    FitOutputs o;
    std::vector<float> in = sig;
    o.fit.assign(sig.size(), 0.0f);
    fn(in.data(), o.fit.data(), o.p, o.i1, o.i2, o.i3, o.i4, o.L1, o.L2, o.L3, o.maxv, o.minv, (int)sig.size());
    return o;
}

inline std::string describe(const std::vector<float>& sig)
{
    std::ostringstream os;
    os.precision(9);
    os << "{";
    for (size_t i = 0; i < sig.size(); ++i)
        os << (i ? ", " : "") << sig[i] << "f";
    os << "}";
    return os.str();
}

}  // namespace trapfit_windows

#endif
