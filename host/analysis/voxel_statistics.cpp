// Per-voxel statistics of the recomputed estimates.
#include "host/analysis/voxel_statistics.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "common/thread_team.h"
#include "host/common/input_error.h"
#include "numerics/distributions/distributions.h"

namespace velmora::analysis {

namespace {

/// Units per chunk of the per-unit loop.
constexpr int64_t kUnitsPerChunk = 1024;

/// t* = p_to_t(confidence, m) for m = 2 .. the most good fits of a unit (0
/// below 2, where no half-width is formed): one quantile search per degrees
/// of freedom instead of one per voxel and measure.
std::vector<float> tQuantiles(const std::vector<int>& goodFits, float confidence)
{
    // max_element has nothing to point to in an empty range, so that case falls back to 0 and the
    // table still holds one entry.
    const int most = goodFits.empty() ? 0 : *std::max_element(goodFits.begin(), goodFits.end());
    // One entry more than the largest count, so a unit's number of good fits is itself the index.
    std::vector<float> tStar(size_t(most) + 1, 0.0f);
    for (int m = 2; m <= most; m++)
        tStar[size_t(m)] = p_to_t(confidence, (unsigned long)(m));
    return tStar;
}

/// tStar: p_to_t(confidence, goodFits), which inverts the two-sided tail
/// probability: p = confidence gives the (1 - confidence) interval.
float halfWidthOf(int goodFits, int usable, float sem2, float tStar)
{
    if (goodFits < 2 || usable < 2)
        return -1.0f;
    const double s = sem2 > 0.0f ? std::sqrt(double(sem2)) : 0.0;
    return float(double(tStar) * s);
}

/// t of the trial responses against 0 and its one-sided p (response above 0).
void responseTest(float mean, float var, int n, float& t, float& p)
{
    t = 0.0f;
    p = 1.0f;
    if (n < 2 || mean == 0.0f || std::isnan(mean))
        return;
    if (!(var > 0.0f)) {
        t = mean > 0.0f ? FLT_MAX : -FLT_MAX;
        p = mean > 0.0f ? 0.0f : 1.0f;
        return;
    }
    // The standard error is sqrt(var / n): mean 1, variance 4 and 16 trials give 1 / 0.5 = 2. The
    // clamp keeps a quotient beyond float range finite when it is narrowed.
    const double td = double(mean) / std::sqrt(double(var) / double(n));
    t = float(std::clamp(td, -double(FLT_MAX), double(FLT_MAX)));
    const float twoSided = t_to_p(std::fabs(t), (unsigned long)(n - 1));
    // Halving leaves the upper tail, and a negative t takes its complement. A two-sided 0.06
    // becomes 0.03 for a positive t and 0.97 for a negative one.
    p = t >= 0.0f ? 0.5f * twoSided : 1.0f - 0.5f * twoSided;
}

}  // namespace

std::vector<float> benjaminiHochberg(const std::vector<float>& p)
{
    const size_t n = p.size();
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    // Sorts indices rather than values, so each q can be written back at the position of its own
    // p.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] < p[b]; });
    std::vector<float> q(n, 1.0f);
    double running = 1.0;
    // Walks from the largest p to the smallest, carrying the minimum so that q never falls as p
    // rises. For p = {0.01, 0.04, 0.03} the scaled values are 0.04, 0.045 and 0.03 in that walk,
    // which gives q = {0.03, 0.04, 0.04}. The decrement inside the test lets the unsigned index
    // reach 0 without wrapping.
    for (size_t r = n; r-- > 0;) {
        const double scaled = double(p[order[r]]) * double(n) / double(r + 1);
        running = std::min(running, scaled);
        q[order[r]] = float(running);
    }
    return q;
}

VoxelStatistics voxelStatistics(const VoxelEstimates& e, bool singleTrial, float confidence, int threads)
{
    VoxelStatistics s;
    const size_t units = size_t(e.units);
    // The vectors get their full size before the threads start, since each thread then writes only
    // the elements of its own units and nothing may reallocate.
    s.fitR2.resize(units);
    s.responseT.resize(units);
    s.responseP.resize(units);
    std::vector<float> tStar;
    if (singleTrial) {
        s.goodFits.resize(units);
        for (int f = 0; f < kFields; f++)
            s.halfWidth[f].resize(units);
        // Built once here, then only read by the threads.
        tStar = tQuantiles(e.goodTrials, confidence);
    }
    // Each unit's values from its own estimates: any split over threads
    // gives the same values.
    ThreadTeam(threads).forEachChunk(int64_t(units), kUnitsPerChunk, [&](int64_t first, int64_t last, int) {
        for (size_t u = size_t(first); u < size_t(last); u++) {
            double sum = 0.0;
            for (int P = 0; P < e.passes; P++)
                sum += double(e.fitR2[size_t(P) * units + u]);
            s.fitR2[u] = e.passes > 0 ? float(sum / double(e.passes)) : 0.0f;
            responseTest(e.responseMean[u], e.responseVar[u], e.responseTrials, s.responseT[u], s.responseP[u]);
            // The single-trial vectors were not sized in this case, so nothing below may be
            // indexed.
            if (!singleTrial)
                continue;
            const int good = e.goodTrials[u];
            s.goodFits[u] = float(good);
            for (int f = 0; f < kFields; f++)
                s.halfWidth[f][u] = halfWidthOf(good, e.usable[f][u], e.sem2[f][u], tStar[size_t(good)]);
        }
    });
    // Has to wait until the loop is done, because each q depends on the p values of all units.
    s.responseQ = benjaminiHochberg(s.responseP);
    return s;
}

std::string Threshold::text() const
{
    char buffer[48];
    // %g keeps six significant digits, so the text can be rounder than the value compared against.
    std::snprintf(buffer, sizeof(buffer), "%s=%g", kind == Kind::Q ? "q" : "p", value);
    return buffer;
}

std::optional<Threshold> parseThreshold(const std::string& text, std::string& why)
{
    // The length test comes first so that the character tests stay inside the text; it also
    // rejects "q=" without a value.
    if (text.size() < 3 || text[1] != '=' || (text[0] != 'q' && text[0] != 'p')) {
        why = "expected q=VALUE or p=VALUE, e.g. q=0.05";
        return std::nullopt;
    }
    const std::string number = text.substr(2);
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // Rejects text with no number, trailing characters as in "0.05x", and, through the negated
    // range test, NaN.
    if (end == number.c_str() || *end != '\0' || !(value > 0.0 && value <= 1.0)) {
        why = "the value must be a number above 0 and at most 1";
        return std::nullopt;
    }
    Threshold t;
    t.kind = text[0] == 'q' ? Threshold::Kind::Q : Threshold::Kind::P;
    t.value = value;
    return t;
}

std::optional<Threshold> thresholdOption(const std::string& text)
{
    // An empty option means no threshold was asked for, which is not an error.
    if (text.empty())
        return std::nullopt;
    std::string why;
    const std::optional<Threshold> threshold = parseThreshold(text, why);
    if (!threshold)
        throw cli::InputError("--threshold", "'" + text + "': " + why);
    return threshold;
}

}  // namespace velmora::analysis
