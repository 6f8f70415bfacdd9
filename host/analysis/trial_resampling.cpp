// Resampling the trials of the average-trial estimates.
#include "host/analysis/trial_resampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "common/thread_team.h"
#include "host/analysis/voxel_statistics.h"

namespace velmora::analysis {

namespace {

using estimation::LatencyMeasures;
using estimation::WindowPlacement;

// Estimates each unit's average-trial measures, their bootstrap intervals and permutation tests
// between conditions. Resampler plans the windows and draws every resample up front, so all units
// share the same draws and the thread count cannot change them. Workers then call unit() with
// their own Scratch and write only that unit's slots in results sized beforehand. Within a unit
// the conditions come first, since the contrasts reuse their estimates and replicates. The
// correction for multiple units runs last because it needs every p-value. Inside the work -1 marks
// an unusable measure; in the stored intervals and p-values NaN does.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/// Most units a thread takes at a time.
constexpr int64_t kMaxUnitsPerChunk = 16;

/// SplitMix64: a small generator whose sequence is fixed by its seed on
/// every platform.
class Generator {
public:
    explicit Generator(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        // The unsigned arithmetic wraps by definition, so the sequence is the same on every
        // platform. Each call advances the state by a fixed step and scrambles a copy of it.
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    /// Uniform in [0, n), n >= 1, without modulo bias (multiply and reject).
    uint32_t below(uint32_t n)
    {
        // The high half of draw times n is the result, the low half decides on rejection. The
        // threshold is 2^32 mod n: for n = 3 it is 1, so only a low half of 0 is redrawn, and the
        // remaining 2^32 - 1 draws split evenly in three. An n of 0 would divide by zero; the
        // callers reach this only with at least one item.
        for (;;) {
            const uint64_t m = (next() >> 32) * uint64_t(n);
            const uint32_t low = uint32_t(m);
            if (low >= (uint32_t(-n) % n))
                return uint32_t(m >> 32);
        }
    }

private:
    uint64_t state_;
};

/// The generator of one named stream of the run's seed (FNV-1a of the name).
Generator streamOf(uint64_t seed, const std::string& name)
{
    // Streams depend on the name and not on the position in the request, so adding or reordering
    // conditions leaves the draws of the others unchanged. Two conditions of the same name and
    // equal trial counts get the same draws.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name)
        h = (h ^ c) * 0x100000001b3ull;
    // The first output of a mixing generator becomes the actual seed, so that seeds differing in a
    // few bits do not start from neighbouring states.
    Generator mix(seed ^ h);
    return Generator(mix.next());
}

/// One trial of a unit's pass: where its window starts in the resampled
/// series, its length and its baseline.
struct TrialWindow {
    // Points into the resampled series of the Scratch in use, so a window is valid only until that
    // worker starts its next unit.
    const float* samples = nullptr;
    int length = 0;
    double baselineSum = 0;
    int baselineSamples = 0;
};

/// Standard deviation of `values` (double sums; 0 for fewer than 2).
float standardDeviation(const std::vector<float>& values)
{
    if (values.size() < 2)
        return 0.0f;
    double mean = 0;
    for (float v : values)
        mean += double(v);
    mean /= double(values.size());
    double ss = 0;
    for (float v : values)
        ss += (double(v) - mean) * (double(v) - mean);
    // Divides by n - 1, the sample form, which is why fewer than two values are handled above.
    return float(std::sqrt(ss / double(values.size() - 1)));
}

/// A trial named by condition slot (0 / 1 in a contrast's pool) and index.
struct TrialRef {
    int condition;
    int trial;
};

/// Everything drawn before the units are estimated.
struct Draws {
    /// Per condition: [r][pass] the sorted trial indices of resample r,
    /// stored one pass after another; start[c][r * passes + P].
    std::vector<std::vector<int>> trials;
    // Both lists are flat to avoid one allocation per resample. No lengths are stored: the count
    // of a block is the number of windows in that condition's plan for the pass.
    std::vector<std::vector<size_t>> start;
    /// Per contrast: [r][pass] the pseudo-a trials then the pseudo-b
    /// trials, each in time order; permStart[k][r * passes + P].
    std::vector<std::vector<TrialRef>> permuted;
    std::vector<std::vector<size_t>> permStart;
};

class Resampler {
public:
    Resampler(const VoxelStudy& series, const EstimationSettings& settings, const ResamplingRequest& request,
              ResamplingResults& out)
        : series_(series), s_(settings), req_(request), out_(out), passes_(series.passes.size())
    {
        // A condition with onsets for fewer passes than the series has gets an empty list for the
        // rest, so the plans always hold one entry per pass.
        for (const ConditionOnsets& c : request.conditions) {
            std::vector<PassPlan>& plans = plans_.emplace_back();
            for (size_t P = 0; P < passes_; P++)
                plans.push_back(planPass(series, P < c.onsetsMs.size() ? c.onsetsMs[P] : std::vector<int32_t>{},
                                         settings));
        }
        // Drawing with replacement from one trial gives that trial every time, so such a pass
        // would add no spread and make the interval too narrow. A pass without trials does not
        // count against the condition.
        for (const std::vector<PassPlan>& plans : plans_) {
            bool ok = true;
            for (const PassPlan& plan : plans)
                ok = ok && plan.windows.size() != 1;
            resamplable_.push_back(ok);
        }
        // Must come last, since the draws need the window counts of all plans. Afterwards plans
        // and draws are only read, which lets the workers share them.
        draw();
    }

    const std::vector<std::vector<PassPlan>>& plans() const { return plans_; }

    /// Resample r's trials of condition c, per pass.
    std::vector<std::vector<int>> drawn(int c, int r) const
    {
        std::vector<std::vector<int>> perPass;
        for (size_t P = 0; P < passes_; P++) {
            // Blocks are numbered by resample and then pass: with 3 passes, resample 2 of pass 1
            // is entry 7.
            const size_t first = draws_.start[size_t(c)][size_t(r) * passes_ + P];
            const std::vector<int>& all = draws_.trials[size_t(c)];
            perPass.emplace_back(all.begin() + long(first),
                                 all.begin() + long(first + plans_[size_t(c)][P].windows.size()));
        }
        return perPass;
    }

    // One per worker, its vectors keeping their capacity from unit to unit. The alignment keeps
    // the structs of two workers off a shared 64-byte cache line.
    struct alignas(64) Scratch {
        std::vector<float> series, tau, sum, fit, window, values;
        std::vector<std::vector<float>> resampled;        ///< [pass]
        std::vector<std::vector<TrialWindow>> windows;    ///< [condition * passes + pass][trial]
        std::vector<const TrialWindow*> chosen;
        std::vector<float> replicate[kFields];            ///< [condition * B + r]
        std::vector<float> observed[kFields];             ///< [condition]
        trapfit_detail::FitWorkspace fitSpace;
        float dtMs = 0;  ///< the resampled step of the unit in hand (ms; the same in every unit)
    };

    void unit(int64_t u, Scratch& w)
    {
        const int volumes = series_.volumes;
        const int F = s_.interpolationFactor;
        // Interpolation puts F steps between neighbouring volumes and the last volume adds one
        // sample: 200 volumes with F = 10 give 1991.
        const size_t resampledSize = size_t(F) * size_t(volumes - 1) + 1;
        const size_t conditions = plans_.size();
        const int B = req_.resamples;
        w.series.resize(size_t(volumes));
        w.tau.resize(resampledSize);
        w.sum.resize(resampledSize);
        w.fit.resize(resampledSize);
        w.window.resize(resampledSize);
        w.resampled.resize(passes_);
        w.windows.resize(conditions * passes_);
        for (size_t P = 0; P < passes_; P++) {
            copyUnitSeries(series_, P, u, w.series.data());
            w.resampled[P].resize(resampledSize);
            // The series of a pass is resampled once and all conditions cut their windows from it.
            // The time axis comes from the first condition's plan, so the request needs at least
            // one condition.
            w.dtMs = estimation::resampleSeries(plans_.front()[P].timeAxisMs.data(), w.series.data(), volumes, F,
                                                w.tau.data(), w.resampled[P].data());
            for (size_t c = 0; c < conditions; c++) {
                std::vector<TrialWindow>& trials = w.windows[c * passes_ + P];
                trials.clear();
                for (const WindowPlacement& place : plans_[c][P].windows) {
                    TrialWindow t;
                    t.samples = w.resampled[P].data() + place.onsetSample;
                    t.length = place.length;
                    // Only the returned baseline sum is kept. The cut window itself goes to
                    // scratch space, because fitChosen reads the samples straight from the
                    // resampled series.
                    t.baselineSum = estimation::cutResponseWindow(w.resampled[P].data(), place, 2 * F, w.window.data());
                    t.baselineSamples = place.baselineSamples;
                    trials.push_back(t);
                }
            }
        }

        for (int f = 0; f < kFields; f++) {
            // Resets what the previous unit left in this Scratch. Replicates that are not computed
            // below stay at -1 and so count as unusable.
            w.observed[f].assign(conditions, -1.0f);
            w.replicate[f].assign(conditions * size_t(B), -1.0f);
        }
        std::vector<LatencyMeasures> passMeasures(passes_);
        for (size_t c = 0; c < conditions; c++) {
            // The estimate: every trial once, in order.
            for (size_t P = 0; P < passes_; P++) {
                w.chosen.clear();
                for (const TrialWindow& t : w.windows[c * passes_ + P])
                    w.chosen.push_back(&t);
                passMeasures[P] = fitChosen(w);
            }
            summarise(passMeasures, w, [&](int f, float v) { w.observed[f][c] = v; });
            // A run with a single trial cannot be resampled: no interval.
            for (int r = 0; r < (resamplable_[c] ? B : 0); r++) {
                for (size_t P = 0; P < passes_; P++) {
                    w.chosen.clear();
                    const std::vector<TrialWindow>& trials = w.windows[c * passes_ + P];
                    const size_t first = draws_.start[c][size_t(r) * passes_ + P];
                    // A trial drawn twice is pointed to twice and so weighs double in the average;
                    // no samples are copied.
                    for (size_t j = 0; j < trials.size(); j++)
                        w.chosen.push_back(&trials[size_t(draws_.trials[c][first + j])]);
                    passMeasures[P] = fitChosen(w);
                }
                summarise(passMeasures, w, [&](int f, float v) { w.replicate[f][c * size_t(B) + size_t(r)] = v; });
            }
            for (int f = 0; f < kFields; f++) {
                ConditionIntervals& out = out_.conditions[c];
                const float* reps = w.replicate[f].data() + c * size_t(B);
                // The interval and the optional copy of the replicates go to slot u alone, which
                // keeps the workers apart without a lock.
                intervalOf(w.observed[f][c], reps, size_t(B), w.values, out.field[f], u);
                if (req_.keepReplicates)
                    for (int r = 0; r < B; r++)
                        out.replicates[f][size_t(r) * size_t(out_.units) + size_t(u)] = reps[r];
            }
        }

        // Runs after every condition of this unit, since a contrast reads the observed values and
        // replicates of both its sides. The pass measures are handed over only as storage to
        // reuse.
        for (size_t k = 0; k < req_.contrasts.size(); k++)
            contrast(k, u, w, passMeasures);
    }

private:
    /// The fit of the average of w.chosen's trials (in their order), as the
    /// plug-in forms and fits it.
    LatencyMeasures fitChosen(Scratch& w)
    {
        // The average covers only the samples that all chosen windows have, so it is cut to the
        // shortest of them, with kWindowLengthStart as the upper limit. A resample that leaves out
        // the shortest trial can thus be fitted over a longer window. Without trials the length is
        // 0.
        int n = w.chosen.empty() ? 0 : kWindowLengthStart;
        for (const TrialWindow* t : w.chosen)
            n = std::min(n, t->length);
        estimation::AverageResponse average(w.sum.data(), n);
        for (const TrialWindow* t : w.chosen)
            average.add(t->samples, t->baselineSum, t->baselineSamples);
        average.finish();
        return estimation::fitResponse(w.fitSpace, w.sum.data(), w.fit.data(), n, s_.returnToBaseline, w.dtMs);
    }

    /// The mean over the passes of the usable values of each field (the
    /// maps' rule), handed to put(f, value).
    template <typename Put>
    void summarise(const std::vector<LatencyMeasures>& perPass, Scratch& w, Put put)
    {
        // Each field is averaged on its own, so a pass may count for one measure and drop out for
        // another. The work goes through w.values and overwrites whatever the caller had there.
        for (int f = 0; f < kFields; f++) {
            w.values.clear();
            for (const LatencyMeasures& m : perPass)
                w.values.push_back(m.field(f));
            float mean, sem2;
            int usable;
            estimation::usableStatistics(w.values, mean, sem2, usable);
            put(f, mean);
        }
    }

    /// The interval of one unit's measure from its estimate and its
    /// resamples (-1: unusable).
    void intervalOf(float estimate, const float* reps, size_t count, std::vector<float>& values, UnitInterval& out,
                    int64_t u)
    {
        values.clear();
        for (size_t r = 0; r < count; r++)
            if (reps[r] >= 0.0f)
                values.push_back(reps[r]);
        // An unusable estimate changes from -1 to NaN here, because the stored results also hold
        // differences, where negative numbers are valid.
        storeInterval(estimate >= 0.0f ? estimate : kNaN, values, count, out, u);
    }

    void storeInterval(float estimate, std::vector<float>& values, size_t count, UnitInterval& out, int64_t u)
    {
        const size_t c = size_t(u);
        out.estimate[c] = estimate;
        out.usable[c] = int(values.size());
        // An interval needs at least half of the resamples: of 1000, 500 usable ones suffice and
        // 499 do not. The last test covers a request for zero resamples, where the comparison
        // alone would pass. Estimate and usable count are kept either way.
        if (std::isnan(estimate) || 2 * values.size() < count || values.empty()) {
            out.se[c] = out.lower[c] = out.upper[c] = kNaN;
            return;
        }
        out.se[c] = standardDeviation(values);
        percentileInterval(values, req_.alpha, out.lower[c], out.upper[c]);
    }

    void contrast(size_t k, int64_t u, Scratch& w, std::vector<LatencyMeasures>& passMeasures)
    {
        const auto [a, b] = req_.contrasts[k];
        const int B = req_.resamples;
        ContrastResult& out = out_.contrasts[k];
        float effect[kFields];
        for (int f = 0; f < kFields; f++) {
            const float ea = w.observed[f][size_t(a)], eb = w.observed[f][size_t(b)];
            // Usability is judged on the two sides and not on the difference, which may rightly be
            // negative. A positive effect means that a has the larger value.
            effect[f] = ea >= 0.0f && eb >= 0.0f ? ea - eb : kNaN;
            const float* ra = w.replicate[f].data() + size_t(a) * size_t(B);
            const float* rb = w.replicate[f].data() + size_t(b) * size_t(B);
            w.values.clear();
            // Resample r of a is paired with resample r of b, and the pair is dropped when either
            // side is unusable.
            for (int r = 0; r < B; r++)
                if (ra[r] >= 0.0f && rb[r] >= 0.0f)
                    w.values.push_back(ra[r] - rb[r]);
            storeInterval(effect[f], w.values, size_t(B), out.field[f], u);
        }

        // The counts are per field, since a permutation may yield one usable measure and not
        // another.
        int beyond[kFields] = {}, ties[kFields] = {}, usable[kFields] = {};
        std::vector<LatencyMeasures> pseudoB(passes_);
        for (int r = 0; r < B; r++) {
            for (size_t P = 0; P < passes_; P++) {
                const size_t first = draws_.permStart[k][size_t(r) * passes_ + P];
                const size_t na = w.windows[size_t(a) * passes_ + P].size();
                const size_t nb = w.windows[size_t(b) * passes_ + P].size();
                for (int half = 0; half < 2; half++) {
                    w.chosen.clear();
                    // Each block holds na pseudo-a trials followed by nb pseudo-b trials. With 12
                    // and 8 trials the halves are entries 0 to 11 and 12 to 19 after the block's
                    // start.
                    const size_t from = first + (half == 0 ? 0 : na), count = half == 0 ? na : nb;
                    for (size_t j = from; j < from + count; j++) {
                        const TrialRef& ref = draws_.permuted[k][j];
                        // The stored 0 or 1 is a side of this contrast, not an index into the
                        // conditions, and has to be translated before the window lookup.
                        const int c = ref.condition == 0 ? a : b;
                        w.chosen.push_back(&w.windows[size_t(c) * passes_ + P][size_t(ref.trial)]);
                    }
                    (half == 0 ? passMeasures[P] : pseudoB[P]) = fitChosen(w);
                }
            }
            float pa[kFields], pb[kFields];
            summarise(passMeasures, w, [&](int f, float v) { pa[f] = v; });
            summarise(pseudoB, w, [&](int f, float v) { pb[f] = v; });
            for (int f = 0; f < kFields; f++) {
                // Written as a negated comparison so that NaN is skipped along with -1. With no
                // observed effect every permutation is skipped and the p-value becomes NaN.
                if (std::isnan(effect[f]) || !(pa[f] >= 0.0f) || !(pb[f] >= 0.0f))
                    continue;
                usable[f]++;
                // Ties are common (the estimates lie on a lattice): a
                // permuted difference equal to the observed one up to the
                // rounding of the means counts as at least as large.
                const float d = std::fabs(effect[f]);
                // The tolerance grows with the effect but does not fall below 1e-5. For an effect
                // of 500 it is 0.005, so 500.003 is a tie and 500.01 lies beyond.
                const float tol = 1e-5f * std::max(1.0f, d);
                // Absolute differences make the test two-sided.
                const float e = std::fabs(pa[f] - pb[f]);
                if (e > d + tol)
                    beyond[f]++;
                else if (e >= d - tol)
                    ties[f]++;
            }
        }
        for (int f = 0; f < kFields; f++) {
            out.permutations[f][size_t(u)] = usable[f];
            // A mid-p value: each tie adds half, and the observed labelling counts as one more
            // tie. With 999 usable permutations, 20 beyond and 9 ties it is (20 + 5) / 1000 =
            // 0.025. It cannot reach zero; the smallest value is 0.5 / (1 + usable).
            out.p[f][size_t(u)] = std::isnan(effect[f]) || usable[f] == 0
                                      ? kNaN
                                      : float((double(beyond[f]) + 0.5 * double(1 + ties[f])) / double(1 + usable[f]));
        }
    }

    void draw()
    {
        // A negative request counts as none, which leaves the lists of draws empty.
        const size_t B = size_t(std::max(req_.resamples, 0));
        for (size_t c = 0; c < plans_.size(); c++) {
            Generator g = streamOf(req_.seed, "condition:" + req_.conditions[c].name);
            std::vector<int>& trials = draws_.trials.emplace_back();
            std::vector<size_t>& start = draws_.start.emplace_back();
            // Resamples form the outer loop, so asking for more of them with the same seed extends
            // the sequence and leaves the earlier ones unchanged.
            for (size_t r = 0; r < B; r++)
                for (size_t P = 0; P < passes_; P++) {
                    const size_t n = plans_[c][P].windows.size();
                    start.push_back(trials.size());
                    for (size_t j = 0; j < n; j++)
                        trials.push_back(int(g.below(uint32_t(n))));
                    // Sorts only the block just drawn. The average then adds its trials in one
                    // fixed order, and the same set of trials gives the same rounding whatever
                    // order it was drawn in.
                    std::sort(trials.end() - long(n), trials.end());
                }
        }
        for (const auto& [a, b] : req_.contrasts) {
            // The newline keeps the two names apart, so that "a" with "bc" and "ab" with "c" do
            // not share a stream. Swapping the sides of a contrast gives a different stream.
            Generator g = streamOf(req_.seed, "contrast:" + req_.conditions[size_t(a)].name + "\n" +
                                                  req_.conditions[size_t(b)].name);
            std::vector<TrialRef>& permuted = draws_.permuted.emplace_back();
            std::vector<size_t>& start = draws_.permStart.emplace_back();
            std::vector<TrialRef> pool;
            for (size_t r = 0; r < B; r++)
                for (size_t P = 0; P < passes_; P++) {
                    const PassPlan& pa = plans_[size_t(a)][P];
                    const PassPlan& pb = plans_[size_t(b)][P];
                    // The pool is refilled in the same order each time and holds one pass only.
                    // Labels are therefore exchanged within a pass, and every pass keeps its
                    // numbers of a and b trials.
                    pool.clear();
                    for (size_t i = 0; i < pa.windows.size(); i++)
                        pool.push_back({0, int(i)});
                    for (size_t i = 0; i < pb.windows.size(); i++)
                        pool.push_back({1, int(i)});
                    // Fisher-Yates.
                    for (size_t i = pool.size(); i > 1; i--)
                        std::swap(pool[i - 1], pool[g.below(uint32_t(i))]);
                    auto onsetOf = [&](const TrialRef& t) {
                        return (t.condition == 0 ? pa : pb).windows[size_t(t.trial)].onsetSample;
                    };
                    auto inTime = [&](const TrialRef& x, const TrialRef& y) {
                        const int dx = onsetOf(x), dy = onsetOf(y);
                        if (dx != dy)
                            return dx < dy;
                        // Breaks equal onsets by side and then by trial, so no two entries compare
                        // equal and the sorted order does not depend on the library's sort.
                        return x.condition != y.condition ? x.condition < y.condition : x.trial < y.trial;
                    };
                    // The first na entries after the shuffle become pseudo-a. Each part is sorted
                    // separately, because sorting the whole pool would undo the assignment.
                    const long na = long(pa.windows.size());
                    std::sort(pool.begin(), pool.begin() + na, inTime);
                    std::sort(pool.begin() + na, pool.end(), inTime);
                    start.push_back(permuted.size());
                    permuted.insert(permuted.end(), pool.begin(), pool.end());
                }
        }
    }

    // Held by reference, as are the settings, the request and the results, so all four must
    // outlive the Resampler.
    const VoxelStudy& series_;
    const EstimationSettings& s_;
    const ResamplingRequest& req_;
    ResamplingResults& out_;
    const size_t passes_;
    std::vector<std::vector<PassPlan>> plans_;  ///< [condition][pass]
    std::vector<bool> resamplable_;             ///< [condition]: no run with a single trial
    Draws draws_;
};

// Fills every slot before the workers start, so that they write by index without resizing. NaN and
// 0 remain where no unit is estimated.
void sizeInterval(UnitInterval& i, size_t units)
{
    i.estimate.assign(units, kNaN);
    i.se.assign(units, kNaN);
    i.lower.assign(units, kNaN);
    i.upper.assign(units, kNaN);
    i.usable.assign(units, 0);
}

}  // namespace

// Sorts the caller's values in place and returns two of them, without interpolation. The values
// must hold no NaN, which would break the sort; the callers filter it out by requiring both
// operands to be at least 0.
void percentileInterval(std::vector<float>& values, float alpha, float& lower, float& upper)
{
    const size_t n = values.size();
    lower = upper = kNaN;
    if (n == 0)
        return;
    std::sort(values.begin(), values.end());
    // The number of values to leave in each tail. For the values 1 to 10 and alpha 0.2 it is 1: at
    // 2 the count below is 1.5, at 9 the count above is 1.5, and the interval is 2 to 9.
    const double tail = double(alpha) / 2.0 * double(n);
    // Distinct values in order, with the counts below each and at it.
    bool haveLower = false;
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && values[j] == values[i])
            j++;
        // A run of equal values counts half on each side, so heavily tied estimates are not pushed
        // to one end. If all values are equal, both limits are that value.
        const double below = double(i) + 0.5 * double(j - i);  // mid-distribution count
        const double above = double(n - j) + 0.5 * double(j - i);
        if (!haveLower && below >= tail) {
            lower = values[i];
            haveLower = true;
        }
        // The count above falls as the values rise, so the last assignment that passes is the
        // largest value allowed. The lower limit is taken at the first pass instead.
        if (above >= tail)
            upper = values[i];
        i = j;
    }
}

ResamplingResults resampleTrials(const VoxelStudy& series, const EstimationSettings& settings,
                                 const ResamplingRequest& request, int threads)
{
    ResamplingResults out;
    out.units = int(series.voxels.size());
    out.resamples = request.resamples;
    out.seed = request.seed;
    out.alpha = request.alpha;
    const size_t units = size_t(out.units);
    for (const ConditionOnsets& c : request.conditions) {
        ConditionIntervals& ci = out.conditions.emplace_back();
        ci.name = c.name;
        for (int f = 0; f < kFields; f++) {
            sizeInterval(ci.field[f], units);
            // Replicates are stored resample by resample, one value per unit, and unitDifference
            // reads them in that layout. They start at -1 for unusable.
            if (request.keepReplicates)
                ci.replicates[f].assign(size_t(request.resamples) * units, -1.0f);
        }
    }
    for (const auto& [a, b] : request.contrasts) {
        ContrastResult& k = out.contrasts.emplace_back();
        k.a = a;
        k.b = b;
        for (int f = 0; f < kFields; f++) {
            sizeInterval(k.field[f], units);
            k.p[f].assign(units, kNaN);
            k.q[f].assign(units, kNaN);
            k.permutations[f].assign(units, 0);
        }
    }
    // Returns the sized results with NaN throughout; the trial counts per pass stay empty.
    if (units == 0 || series.passes.empty())
        return out;
    // Takes a reference to the results, so they must be sized completely above and not grow while
    // the workers run.
    Resampler resampler(series, settings, request, out);
    // Counts the windows that were planned, which are the trials actually averaged, rather than
    // the onsets in the request.
    for (size_t c = 0; c < out.conditions.size(); c++)
        for (const PassPlan& plan : resampler.plans()[c])
            out.conditions[c].trials.push_back(int(plan.windows.size()));
    const ThreadTeam team(threads);
    std::unique_ptr<Resampler::Scratch[]> scratch(new Resampler::Scratch[size_t(team.size())]);
    const int64_t chunk = team.chunkFor(int64_t(units), kMaxUnitsPerChunk);
    team.forEachChunk(int64_t(units), chunk, [&](int64_t first, int64_t last, int worker) {
        for (int64_t u = first; u < last; u++)
            resampler.unit(u, scratch[size_t(worker)]);
    });

    // Corrects each contrast and each measure as a family of its own, across the units. Units
    // without a p-value are left out and do not enlarge the family.
    for (ContrastResult& k : out.contrasts)
        for (int f = 0; f < kFields; f++) {
            std::vector<float> p;
            for (float v : k.p[f])
                if (!std::isnan(v))
                    p.push_back(v);
            const std::vector<float> q = benjaminiHochberg(p);
            // The second pass skips the same units in the same order as the first, so the running
            // index pairs each q-value with its own unit.
            size_t j = 0;
            for (size_t u = 0; u < units; u++)
                if (!std::isnan(k.p[f][u]))
                    k.q[f][u] = q[j++];
        }
    return out;
}

std::vector<std::vector<int>> drawnTrials(const VoxelStudy& series, const EstimationSettings& settings,
                                          const ResamplingRequest& request, int condition, int resample)
{
    // The constructor only keeps a reference to the results and draws, so an empty object is
    // enough here. Every call repeats all draws of the request, which the seed makes identical to
    // those of resampleTrials.
    ResamplingResults unused;
    const Resampler resampler(series, settings, request, unused);
    return resampler.drawn(condition, resample);
}

// Compares two units within one condition, and needs results made with keepReplicates, since the
// resampled values are read from there.
UnitDifference unitDifference(const ResamplingResults& results, int condition, int field, int a, int b)
{
    UnitDifference d;
    const ConditionIntervals& c = results.conditions[size_t(condition)];
    const std::vector<float>& reps = c.replicates[field];
    const float ea = c.field[field].estimate[size_t(a)], eb = c.field[field].estimate[size_t(b)];
    d.effect = ea - eb;  // NaN when either is missing
    std::vector<float> values;
    const size_t units = size_t(results.units);
    for (int r = 0; r < results.resamples; r++) {
        // Resample r used the same trials in every unit, so the two values belong together and
        // variation the units share cancels in their difference.
        const float ra = reps[size_t(r) * units + size_t(a)], rb = reps[size_t(r) * units + size_t(b)];
        if (ra >= 0.0f && rb >= 0.0f)
            values.push_back(ra - rb);
    }
    d.usable = int(values.size());
    // The same rule as for the stored intervals: at least half of the resamples must be usable in
    // both units. The effect and the usable count are returned even when the interval is not.
    if (std::isnan(d.effect) || 2 * values.size() < size_t(results.resamples) || values.empty()) {
        d.se = d.lower = d.upper = kNaN;
        return d;
    }
    d.se = standardDeviation(values);
    percentileInterval(values, results.alpha, d.lower, d.upper);
    return d;
}

}  // namespace velmora::analysis
