// The plug-in's estimation loop and summary, voxel by voxel, on threads.
#include "host/analysis/voxel_estimates.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/thread_team.h"
#include "estimation/sample_stats.h"

namespace velmora::analysis {

// Works out everything about a pass that does not depend on voxel data: the time axis, dt, and
// where each usable trial's window lies. The Estimator does this once per pass and reuses the plan
// for every unit, so only the signal has to be resampled per unit.
PassPlan planPass(const VoxelStudy& study, const std::vector<int32_t>& onsetsMs, const EstimationSettings& s)
{
    PassPlan plan;
    const int volumes = study.volumes;
    const int F = s.interpolationFactor;
    // The resampled series has L + 1 samples, since F steps go between neighbouring volumes and
    // the last volume closes the axis: 10 volumes at F = 4 give L = 36 and 37 samples.
    // Estimator::unit sizes its buffers by the same formula, and the windows placed here index
    // into them, so the two must stay equal.
    const int L = F * (volumes - 1);
    plan.timeAxisMs.resize(size_t(volumes));
    for (int t = 0; t < volumes; t++)
        plan.timeAxisMs[size_t(t)] = float(t * study.trMs);

    // A copy, so that the caller's list stays whole when the last onset is dropped. Only that one
    // onset is tested against the end of the series, and the empty check must come first because
    // back() needs an element.
    std::vector<int32_t> onsets = onsetsMs;
    if (!onsets.empty() && estimation::lastTrialExceedsSeries(s.timeWindowMs, volumes, study.trMs, onsets.back()))
        onsets.pop_back();

    // The resampled time axis depends on the volumes' times and F only.
    std::vector<float> tau(size_t(L) + 1), unused(size_t(L) + 1);
    // The time axis stands in for the signal as well, because just tau and the returned dt are
    // wanted here; the interpolated values land in a throwaway buffer.
    plan.dtMs = estimation::resampleSeries(plan.timeAxisMs.data(), plan.timeAxisMs.data(), volumes, F, tau.data(),
                                           unused.data());

    for (size_t t = 0; t < onsets.size(); t++) {
        const int32_t onset = onsets[t];
        // The plug-in's trial rules: an onset outside the resampled series, or
        // without a baseline sample before it, is skipped.
        bool found = true;
        const int d = estimation::onsetSample(tau.data(), L, float(onset), found);
        if (d < 0 || !found || estimation::baselineSampleCount(d, 2 * F) == 0)
            continue;
        // The 2 * F given here is also what unit() passes to estimateTrials; change both together,
        // or windows and baselines will no longer agree.
        const estimation::WindowPlacement place =
            estimation::placeResponseWindow(tau.data(), L, float(onset), s.timeWindowMs, 2 * F);
        plan.windows.push_back(place);
        // An index into the caller's onset list, not into windows: if onset 0 is skipped,
        // windows[0] has kept[0] = 1. It remains valid after the removal above, which takes an
        // element from the end only.
        plan.kept.push_back(int(t));
        // The longest window sizes the per-trial buffers, while commonLength sets the length used
        // for the responses and stored curves.
        plan.longest = std::max(plan.longest, place.length);
    }
    const int trials = int(plan.windows.size());
    plan.commonLength = estimation::commonWindowLength(plan.windows.data(), trials);
    // The cap limits how many single-trial fits are stored, not how many trials enter the average
    // or the responses.
    plan.recorded = s.singleTrial ? std::min(trials, kTrialSlots) : trials;
    return plan;
}

// Writes study.volumes floats to out for one unit of one pass. The unit is first mapped to its
// voxel through study.voxels, since both kinds of storage are addressed by voxel.
void copyUnitSeries(const VoxelStudy& study, size_t pass, int64_t unit, float* out)
{
    const PassSeries& p = study.passes[pass];
    const int64_t voxel = study.voxels[size_t(unit)];
    if (p.held != nullptr) {
        // A voxel whose series is not held reads as zeros, as the plug-in's fetch gives it.
        if (!p.held->copyTimeCourse(voxel, out))
            std::fill(out, out + study.volumes, 0.0f);
    } else {
        // Each voxel's time course is contiguous: with 200 volumes, voxel 3 starts at element 600.
        const float* tc = p.timeCourses + size_t(voxel) * size_t(study.volumes);
        std::copy(tc, tc + study.volumes, out);
    }
}

namespace {

using estimation::LatencyMeasures;
using estimation::WindowPlacement;

/// One thread's working storage, reused for every unit it estimates (on a
/// cache line of its own).
struct alignas(64) Scratch {
    std::vector<float> series, tau, resampled, averageWindow, averageFit, window, trialFit;
    std::vector<float> pool;       ///< pooled single-trial values of one field
    std::vector<float> responses;  ///< the unit's trial responses, every pass
    /// Without details: the unit's recorded single trials until its summary,
    /// pass by pass, trial by trial, field by field.
    std::vector<float> trials;
    trapfit_detail::FitWorkspace fit;  ///< the trapezoid fit's storage
};

/// Mean of window[0..n-1] in percent (double sum, float result).
float trialResponse(const float* window, int n)
{
    if (n < 1)
        return 0.0f;
    double sum = 0.0;
    for (int k = 0; k < n; k++)
        sum += double(window[k]);
    // The window holds fractional change, so a mean of 0.02 is returned as 2.0.
    return float(100.0 * sum / double(n));
}

/// Share of the variance of window[0..n-1] that fit[0..n-1] explains, in
/// double precision; 0 when the window has no variance or the fit is worse
/// than the window's mean.
float explainedVariance(const float* window, const float* fit, int n)
{
    if (n < 1)
        return 0.0f;
    double mean = 0.0;
    for (int k = 0; k < n; k++)
        mean += double(window[k]);
    mean /= double(n);
    double total = 0.0, residual = 0.0;
    for (int k = 0; k < n; k++) {
        const double d = double(window[k]) - mean;
        const double r = double(window[k]) - double(fit[k]);
        total += d * d;
        residual += r * r;
    }
    // Written as a negated comparison so that a NaN total also returns 0, besides avoiding a
    // division by zero for a flat window.
    if (!(total > 0.0))
        return 0.0f;
    // With total 10, a residual of 2.5 gives 0.75; a residual of 12 gives -0.2, which is reported
    // as 0. A NaN also fails the comparison and becomes 0.
    const double r2 = 1.0 - residual / total;
    return r2 > 0.0 ? float(r2) : 0.0f;
}

// Estimates one unit at a time over all passes. The order matters: construction builds the plans,
// prepareEstimates sizes the results from them, and only then may unit() run. Threads can share
// one Estimator because the plans are read-only by then and a unit writes only to its own elements
// of the results, provided each thread brings its own Scratch. Study, settings and results are
// held by reference and must outlive it.
class Estimator {
public:
    Estimator(const VoxelStudy& study, const EstimationSettings& settings, bool keepDetails, VoxelEstimates& out)
        : study_(study), s_(settings), keep_(keepDetails), out_(out)
    {
        // Running offsets with a leading zero: passes with 10 and 12 recorded trials give 0, 10 *
        // kFields and 22 * kFields, the last being the total storage a thread needs.
        trialSlots_.push_back(0);
        for (const PassSeries& p : study.passes) {
            plans_.push_back(planPass(study, p.onsetsMs, settings));
            trialSlots_.push_back(trialSlots_.back() + size_t(plans_.back().recorded) * kFields);
        }
    }

    const std::vector<PassPlan>& plans() const { return plans_; }

    /// Estimates unit u in every pass, then its summary; with `curves`, its
    /// windows, average responses and fits go there too.
    void unit(int64_t u, Scratch& w, UnitCurves* curves = nullptr)
    {
        const int units = out_.units;
        const int volumes = study_.volumes;
        const int F = s_.interpolationFactor;
        const size_t resampled = size_t(F) * size_t(volumes - 1) + 1;
        w.series.resize(size_t(volumes));
        w.tau.resize(resampled);
        w.resampled.resize(resampled);
        w.averageWindow.resize(resampled);
        w.averageFit.resize(resampled);
        // Cleared once per unit, not per pass, because summarise takes the mean and variance over
        // the responses of all passes together.
        w.responses.clear();

        for (size_t P = 0; P < plans_.size(); P++) {
            const PassPlan& plan = plans_[P];
            copyUnitSeries(study_, P, u, w.series.data());
            const float dtMs = estimation::resampleSeries(plan.timeAxisMs.data(), w.series.data(), volumes, F,
                                                          w.tau.data(), w.resampled.data());

            // The buffer still holds the fit of the previous pass or unit; zeroing it keeps any
            // sample the next fit leaves unwritten from showing that old curve.
            std::fill(w.averageFit.begin(), w.averageFit.end(), 0.0f);
            // Sized by the longest window because a trial's own window may exceed the common
            // length; at least one element even for a pass without trials.
            w.window.resize(size_t(std::max(plan.longest, 1)));
            w.trialFit.resize(size_t(std::max(plan.longest, 1)));
            const int trials = int(plan.windows.size());
            UnitCurves::Pass* kept = nullptr;
            if (curves != nullptr) {
                // The pointer is used only within this iteration, since the next emplace_back may
                // move the passes.
                kept = &curves->passes.emplace_back();
                kept->length = plan.commonLength;
                kept->trials.reserve(size_t(trials) * size_t(plan.commonLength));
            }
            // The starting length depends on the unit's index, not on the thread or the order of
            // work, so splitting the units differently cannot change a result. The callback runs
            // per trial and reads that trial's samples from w.window, which is reused for the next
            // one.
            const int n = estimation::estimateTrials(
                w.resampled.data(), plan.windows.data(), trials, 2 * F, u == 0 ? kWindowLengthStart : plan.commonLength,
                w.window.data(), w.averageWindow.data(), [&](int i, int trialLength) {
                    // Every trial contributes exactly commonLength samples, so trial i starts at i
                    // * commonLength in the kept block.
                    if (kept != nullptr)
                        kept->trials.insert(kept->trials.end(), w.window.begin(),
                                            w.window.begin() + plan.commonLength);
                    if (s_.singleTrial) {
                        const LatencyMeasures m = estimation::fitResponse(w.fit, w.window.data(), w.trialFit.data(),
                                                                          trialLength, s_.returnToBaseline, dtMs);
                        // Trials past the recorded count are still fitted, but their values are
                        // dropped; their responses below are kept.
                        if (i < plan.recorded)
                            for (int f = 0; f < kFields; f++)
                                trial(w, P, i, f, u) = m.field(f);
                    }
                    // Averaged over the common length, unlike the fit above, which uses
                    // trialLength, so that all responses of a pass cover the same span.
                    const float response = trialResponse(w.window.data(), plan.commonLength);
                    w.responses.push_back(response);
                    if (keep_)
                        out_.responses[P][size_t(i) * size_t(units) + size_t(u)] = response;
                });
            const LatencyMeasures m = estimation::fitResponse(w.fit, w.averageWindow.data(), w.averageFit.data(), n,
                                                              s_.returnToBaseline, dtMs,
                                                              kept != nullptr ? &kept->fitOutputs : nullptr);
            if (kept != nullptr) {
                kept->average.assign(w.averageWindow.begin(), w.averageWindow.begin() + n);
                kept->fit.assign(w.averageFit.begin(), w.averageFit.begin() + n);
            }
            for (int f = 0; f < kFields; f++)
                out_.average[(P * kFields + size_t(f)) * size_t(units) + size_t(u)] = m.field(f);
            // A bad fit is stored as 0, so a zero here does not tell it apart from a fit that
            // explains nothing.
            out_.fitR2[P * size_t(units) + size_t(u)] =
                estimation::isBadFit(m) ? 0.0f : explainedVariance(w.averageWindow.data(), w.averageFit.data(), n);
            if (keep_) {
                // These curves are stored unit after unit, so unit u starts at u * n, whereas the
                // trial values and responses keep all units of one trial together. The arrays were
                // sized with the plan's commonLength, which n has to match.
                std::copy(w.averageWindow.begin(), w.averageWindow.begin() + n,
                          out_.averageWindows[P].begin() + long(u) * n);
                std::copy(w.averageFit.begin(), w.averageFit.begin() + n, out_.averageFits[P].begin() + long(u) * n);
            }
        }
        summarise(u, w);
    }

private:
    /// Recorded trial i of pass P, field f, of unit u: in the results with
    /// details, else in the thread's storage until the unit's summary.
    float& trial(Scratch& w, size_t P, int i, int f, int64_t u)
    {
        if (keep_)
            return out_.trials[P][(size_t(i) * kFields + size_t(f)) * size_t(out_.units) + size_t(u)];
        // The size is the same on every call, so only a thread's first call allocates and values
        // already written for the unit survive. Values left by an earlier unit are overwritten
        // before summarise reads them.
        w.trials.resize(trialSlots_.back());
        return w.trials[trialSlots_[P] + size_t(i) * kFields + size_t(f)];
    }

    // Reduces one unit's passes to its summary values; it must follow the last pass, as it reads
    // the averages and single trials stored by the loop in unit().
    void summarise(int64_t u, Scratch& w)
    {
        const size_t c = size_t(u);
        // One response is its own mean with variance 0; no responses give 0 for both.
        float responseMean = w.responses.size() == 1 ? w.responses[0] : 0.0f, responseVar = 0.0f;
        // avevar counts its elements from 1, hence the pointer shifted back by one.
        if (w.responses.size() >= 2)
            avevar(w.responses.data() - 1, (unsigned long)(w.responses.size()), &responseMean, &responseVar);
        out_.responseMean[c] = responseMean;
        out_.responseVar[c] = responseVar;

        std::vector<float>& values = w.pool;
        for (int f = 0; f < kFields; f++) {
            values.clear();
            // Each pass gives one value here, so passes count equally however many trials they
            // have.
            for (size_t P = 0; P < plans_.size(); P++)
                values.push_back(out_.averageAt(int(P), f, int(u)));
            float mean, sem2;
            int usable;
            estimation::usableStatistics(values, mean, sem2, usable);
            out_.summary[f][c] = mean;
        }
        // Without single trials, prepareEstimates leaves sem2, usable and goodTrials empty and the
        // second half of summary unsized, so going on would write out of bounds.
        if (!s_.singleTrial)
            return;
        int usable[kFields] = {};
        for (int f = 0; f < kFields; f++) {
            values.clear();
            // Trials are pooled over the passes, so here a pass with 30 usable trials weighs three
            // times as much as one with 10.
            for (size_t P = 0; P < plans_.size(); P++)
                for (int i = 0; i < plans_[P].recorded; i++)
                    values.push_back(trial(w, P, i, f, u));
            float mean, sem2;
            estimation::usableStatistics(values, mean, sem2, usable[f]);
            out_.summary[kFields + f][c] = mean;
            out_.sem2[f][c] = sem2;
            out_.usable[f][c] = usable[f];
        }
        // The good-trial count is the usable count of field 3 alone, not of trials usable in every
        // field.
        out_.goodTrials[c] = usable[3];
    }

    const VoxelStudy& study_;
    const EstimationSettings& s_;
    const bool keep_;
    VoxelEstimates& out_;
    std::vector<PassPlan> plans_;
    /// trialSlots_[P]: where pass P's recorded trials start in a thread's
    /// storage; trialSlots_[passes]: its size.
    std::vector<size_t> trialSlots_;
};

/// Sizes `out` for every unit of `study` as the estimation fills it.
void prepareEstimates(const VoxelStudy& study, const EstimationSettings& settings, bool keepDetails,
                      const Estimator& estimator, VoxelEstimates& out)
{
    // Expects a fresh `out`: the per-pass lists are appended to and responseTrials is added up, so
    // a second call on the same object would double them.
    out.units = int(study.voxels.size());
    out.passes = int(study.passes.size());
    const size_t units = size_t(out.units);
    const size_t passes = size_t(out.passes);
    for (const PassPlan& plan : estimator.plans()) {
        out.trialCounts.push_back(int(plan.windows.size()));
        out.recordedTrials.push_back(plan.recorded);
        out.windowLengths.push_back(plan.commonLength);
        out.responseTrials += int(plan.windows.size());
    }
    // Estimates start at -1, the mark of an unusable value, so a slot that is never filled does
    // not pass for a real result; R2 and the responses start at 0.
    out.average.assign(passes * kFields * units, -1.0f);
    out.fitR2.assign(passes * units, 0.0f);
    for (int f = 0; f < kFields; f++)
        out.summary[f].assign(units, -1.0f);
    if (settings.singleTrial) {
        for (int f = 0; f < kFields; f++) {
            out.summary[kFields + f].assign(units, -1.0f);
            out.sem2[f].assign(units, -1.0f);
            out.usable[f].assign(units, 0);
        }
        out.goodTrials.assign(units, 0);
    }
    out.responseMean.assign(units, 0.0f);
    out.responseVar.assign(units, 0.0f);
    if (keepDetails) {
        for (size_t P = 0; P < passes; P++) {
            // Allocated even when single trials are not fitted, in which case the values stay -1.
            out.trials.emplace_back(size_t(out.recordedTrials[P]) * kFields * units, -1.0f);
            out.responses.emplace_back(size_t(out.trialCounts[P]) * units, 0.0f);
            out.averageWindows.emplace_back(size_t(out.windowLengths[P]) * units, 0.0f);
            out.averageFits.emplace_back(size_t(out.windowLengths[P]) * units, 0.0f);
        }
    }
}

}  // namespace

// Returns curves in the order of `units`, whose entries index study.voxels.
std::vector<UnitCurves> estimateUnitCurves(const VoxelStudy& study, const EstimationSettings& settings,
                                           const std::vector<int>& units, int threads)
{
    // Only the curves are returned, but unit() also writes its estimates, at the unit's index in
    // the study, so this has to be sized for all units and not just the requested ones.
    VoxelEstimates out;
    Estimator estimator(study, settings, false, out);
    prepareEstimates(study, settings, false, estimator, out);
    // Sized before the threads start, so that each can fill its own elements without the vector
    // moving.
    std::vector<UnitCurves> curves(units.size());
    const ThreadTeam team(threads);
    std::unique_ptr<Scratch[]> scratch(new Scratch[size_t(team.size())]);
    const int64_t count = int64_t(units.size());
    team.forEachChunk(count, team.chunkFor(count), [&](int64_t first, int64_t last, int worker) {
        for (int64_t c = first; c < last; c++) {
            curves[size_t(c)].unit = units[size_t(c)];
            estimator.unit(units[size_t(c)], scratch[worker], &curves[size_t(c)]);
        }
    });
    return curves;
}

VoxelEstimates estimateVoxels(const VoxelStudy& study, const EstimationSettings& settings, int threads,
                              bool keepDetails)
{
    VoxelEstimates out;
    // Built while `out` is still empty: the constructor only keeps the reference, and the plans it
    // makes supply the sizes for the next step.
    Estimator estimator(study, settings, keepDetails, out);
    prepareEstimates(study, settings, keepDetails, estimator, out);
    const size_t units = size_t(out.units);
    const ThreadTeam team(threads);
    // One Scratch per worker, picked by the worker number below, so buffers are reused from unit
    // to unit without locking.
    std::unique_ptr<Scratch[]> scratch(new Scratch[size_t(team.size())]);
    const int64_t chunk = team.chunkFor(int64_t(units));
    team.forEachChunk(int64_t(units), chunk, [&](int64_t first, int64_t last, int worker) {
        for (int64_t u = first; u < last; u++)
            estimator.unit(u, scratch[worker]);
    });
    return out;
}

}  // namespace velmora::analysis
