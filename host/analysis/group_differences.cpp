// Tests across participants of a per-participant difference.
#include "host/analysis/group_differences.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <boost/math/distributions/students_t.hpp>

#include "common/thread_team.h"
#include "host/analysis/voxel_statistics.h"

namespace velmora::analysis {

namespace {

/// |t| of n values with sum `sum` and sum of squares `squares` (n >= 2).
double absT(double sum, double squares, int n)
{
    const double mean = sum / double(n);
    const double variance = (squares - sum * mean) / double(n - 1);
    // Tested before the variance, because values that are all 0 would otherwise give 0 / 0.
    if (mean == 0.0)
        return 0.0;
    // The negated comparison also catches a variance that rounding has pushed just below 0, which
    // would make the square root NaN. For the values 2, 2, 2 the sum is 6 and the squares 12, so
    // 12 - 6 * 2 = 0 and |t| is infinite.
    if (!(variance > 0.0))
        return INFINITY;
    return std::fabs(mean) / std::sqrt(variance / double(n));
}

/// The signs of the patterns as factors, +1 or -1: [pattern * N + i].
std::vector<double> signFactors(const SignFlips& flips)
{
    std::vector<double> f(flips.flipped.size());
    for (size_t k = 0; k < f.size(); k++)
        f[k] = flips.flipped[k] ? -1.0 : 1.0;
    return f;
}

/// One unit's values, compacted: who has a value, and the value.
struct UnitValues {
    // Parallel to d: who[j] is the participant whose value is d[j]. The index is kept because the
    // sign patterns are laid out over all participants. With values from participants 0 and 2
    // only, d[1] must take the sign of participant 2, not 1.
    std::vector<int> who;
    std::vector<double> d;
    double sum = 0, squares = 0;

    void clear()
    {
        // Clearing a vector keeps its capacity, so a worker's scratch stops allocating once it has
        // held its largest voxel.
        who.clear();
        d.clear();
        sum = squares = 0;
    }
    void add(int i, double v)
    {
        who.push_back(i);
        d.push_back(v);
        sum += v;
        squares += v * v;
    }
    int n() const { return int(d.size()); }
    /// |t| under pattern k.
    double flippedAbsT(const std::vector<double>& factors, int participants, int k) const
    {
        const double* sign = factors.data() + size_t(k) * size_t(participants);
        double s = 0;
        for (size_t j = 0; j < d.size(); j++)
            s += sign[who[j]] * d[j];
        // Negating a value leaves its square alone, so the stored squares serve each pattern. The
        // sum runs in the same order as in add(), so an unflipped pattern reproduces the observed
        // |t| bit for bit and counts as reaching it.
        return absT(s, squares, n());
    }
};

}  // namespace

SignFlips signFlips(int participants, int permutations, uint64_t seed)
{
    SignFlips f;
    f.participants = participants;
    // The bound on participants keeps 2^participants within int and the shift defined. With 10
    // participants there are 1024 patterns: 1024 permutations asked for give the exact test, 1000
    // give drawn patterns.
    f.exact = participants < 31 && (int64_t(1) << participants) <= int64_t(permutations);
    f.patterns = f.exact ? int(int64_t(1) << participants) : permutations;
    f.flipped.resize(size_t(f.patterns) * size_t(participants));
    std::mt19937_64 random(seed);
    // In the exact case bit i of k is participant i's flip, so k = 5 flips participants 0 and 2,
    // and k = 0 flips nobody. Otherwise one draw is used per entry, pattern by pattern; changing
    // the loop order would change the patterns a seed gives.
    for (int k = 0; k < f.patterns; k++)
        for (int i = 0; i < participants; i++)
            f.flipped[size_t(k) * size_t(participants) + size_t(i)] =
                f.exact ? uint8_t((k >> i) & 1) : uint8_t(random() >> 63);
    return f;
}

double signFlipP(const SignFlips& flips, int64_t reaching)
{
    // Drawn patterns need not include the observed signs, so these are added to both counts and p
    // cannot be 0: with 999 patterns and none reaching, p = 1 / 1000. The exact set already holds
    // them as pattern 0.
    return flips.exact ? double(reaching) / double(flips.patterns)
                       : double(1 + reaching) / double(1 + flips.patterns);
}

GroupDifference testGroupDifference(const std::vector<double>& values, const SignFlips& flips)
{
    GroupDifference g;
    UnitValues u;
    std::vector<double> present;
    for (size_t i = 0; i < values.size(); i++)
        if (std::isfinite(values[i])) {
            u.add(int(i), values[i]);
            present.push_back(values[i]);
        }
    // Filled before the early return, so a unit with one value or none still has its summary while
    // t and both p stay NaN.
    g.summary = summariseGroup(present);
    if (u.n() < 2)
        return g;
    const double observed = absT(u.sum, u.squares, u.n());
    g.t = u.sum < 0 ? -observed : observed;
    // An infinite t skips the distribution and gives 0. The complement computes the upper tail
    // directly, which keeps the small p of a large t that 1 - cdf would round away.
    g.pT = std::isinf(observed) ? 0.0
                                : 2.0 * boost::math::cdf(boost::math::complement(
                                            boost::math::students_t(double(u.n() - 1)), observed));
    const std::vector<double> factors = signFactors(flips);
    int64_t reaching = 0;
    // Flipping everyone gives the same |t| as flipping nobody, so an exact p is at least 2 / 2^N
    // when all N have values. For 2, 2, 2 just these two of the 8 patterns reach the infinite |t|,
    // and p = 0.25.
    for (int k = 0; k < flips.patterns; k++)
        reaching += u.flippedAbsT(factors, flips.participants, k) >= observed ? 1 : 0;
    g.pSignFlip = signFlipP(flips, reaching);
    return g;
}

const char* correctionName(Correction c) { return c == Correction::Fwer ? "fwer" : "fdr"; }

bool parseCorrection(const std::string& text, Correction& c)
{
    for (Correction k : {Correction::Fwer, Correction::Fdr})
        if (text == correctionName(k)) {
            // Written only on a match; an unknown word leaves c as it was.
            c = k;
            return true;
        }
    return false;
}

VoxelGroupDifference voxelGroupDifference(const std::vector<std::vector<float>>& values, int minParticipants,
                                          const SignFlips& flips, Correction correction, int threads)
{
    VoxelGroupDifference r;
    const size_t voxels = values.empty() ? 0 : values.front().size();
    const int people = int(values.size());
    r.effect.assign(voxels, NAN);
    r.t.assign(voxels, NAN);
    r.p.assign(voxels, NAN);
    r.corrected.assign(voxels, NAN);
    r.count.assign(voxels, 0.0f);
    const std::vector<double> factors = signFactors(flips);
    // Two values are the least that give a variance with n - 1 in the denominator, whatever the
    // caller asks for.
    const int minimum = std::max(2, minParticipants);
    // Kept in double beside the float map r.t, because the comparison with the maxima counts ties
    // and rounding could break them. NaN marks a voxel that was not tested.
    std::vector<double> observed(voxels, NAN);
    // Per worker, per pattern the largest |t| over its voxels: the maximum
    // of maxima is the same whichever voxels each worker had.
    const ThreadTeam team(threads);
    std::vector<std::vector<double>> largest(size_t(team.size()), std::vector<double>(size_t(flips.patterns), 0.0));
    std::vector<UnitValues> scratch(static_cast<size_t>(team.size()));
    // Each voxel's map entries are written by the one worker that has its chunk, and scratch and
    // largest are indexed by worker, so the loop needs no lock.
    team.forEachChunk(int64_t(voxels), 256, [&](int64_t first, int64_t last, int worker) {
        UnitValues& u = scratch[size_t(worker)];
        std::vector<double>& most = largest[size_t(worker)];
        for (int64_t v = first; v < last; v++) {
            u.clear();
            for (int i = 0; i < people; i++) {
                const float x = values[size_t(i)][size_t(v)];
                if (std::isfinite(x))
                    u.add(i, double(x));
            }
            r.count[size_t(v)] = float(u.n());
            // The count is already stored, but the other maps stay NaN and the voxel adds nothing
            // to the maxima.
            if (u.n() < minimum)
                continue;
            const double a = absT(u.sum, u.squares, u.n());
            observed[size_t(v)] = a;
            r.effect[size_t(v)] = float(u.sum / double(u.n()));
            r.t[size_t(v)] = float(u.sum < 0 ? -a : a);
            int64_t reaching = 0;
            for (int k = 0; k < flips.patterns; k++) {
                const double ak = u.flippedAbsT(factors, flips.participants, k);
                reaching += ak >= a ? 1 : 0;
                most[size_t(k)] = std::max(most[size_t(k)], ak);
            }
            r.p[size_t(v)] = float(signFlipP(flips, reaching));
        }
    });
    std::vector<size_t> tested;
    for (size_t v = 0; v < voxels; v++)
        if (!std::isnan(observed[v]))
            tested.push_back(v);
    r.tested = int64_t(tested.size());
    if (correction == Correction::Fwer) {
        std::vector<double> maxima(size_t(flips.patterns), 0.0);
        for (const std::vector<double>& most : largest)
            for (size_t k = 0; k < maxima.size(); k++)
                maxima[k] = std::max(maxima[k], most[k]);
        std::sort(maxima.begin(), maxima.end());
        for (size_t v : tested) {
            // Counts the maxima at or above the observed |t|, ties included. With sorted maxima 1,
            // 2, 2, 3 and an observed 2, lower_bound stops at index 1 and 3 patterns reach it.
            const int64_t reaching =
                int64_t(maxima.end() - std::lower_bound(maxima.begin(), maxima.end(), observed[v]));
            r.corrected[v] = float(signFlipP(flips, reaching));
        }
    } else {
        // Only tested voxels enter, so the others do not add to the number of tests. Entry j of p
        // and q belongs to voxel tested[j].
        std::vector<float> p;
        for (size_t v : tested)
            p.push_back(r.p[v]);
        const std::vector<float> q = benjaminiHochberg(p);
        for (size_t j = 0; j < tested.size(); j++)
            r.corrected[tested[j]] = q[j];
    }
    return r;
}

}  // namespace velmora::analysis
