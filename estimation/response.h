// The steps that estimate one unit (a region's mean or a voxel) in one pass:
// how its series is resampled, cut into trial windows, how the trials are
// averaged, how the single trials are fitted, and how a trapezoid fit becomes
// onset, duration, time-to-peak and amplitude (the measure rule).
//
// The plug-in's estimation loop, the host's voxel estimates and its trial
// resampling all run these steps, so that the host recomputes exactly the
// plug-in's estimates. Arrays are 0-based; times are in msec on the resampled grid
// tau[0..L]; arithmetic is single precision except where a step says double.
// Nothing here is exported from the plug-in.
#ifndef VELMORA_ESTIMATION_RESPONSE_H
#define VELMORA_ESTIMATION_RESPONSE_H

#include <vector>

#include "estimation/trapfit/trapfit_workspace.h"

namespace velmora::estimation {

/// The fit needs at least this many samples (one placement of 4 breakpoints).
constexpr int kMinFitSamples = 4;

/// Single-trial estimates are stored, and pooled for the single-trial
/// statistics, for at most this many trials per pass.
constexpr int kTrialSlots = 100;

/// The common window length of a pass starts here and is lowered to the
/// shortest trial window (samples).
constexpr int kWindowLengthStart = 10000;

/// The four measures of one fit. -1 in all four marks a bad fit.
struct LatencyMeasures {
    float onset = -1.0f;       ///< s
    float duration = -1.0f;    ///< s
    float timeToPeak = -1.0f;  ///< s
    float amplitude = -1.0f;   ///< percent signal change
    /// Field f: 0 onset, 1 duration, 2 time-to-peak, 3 amplitude.
    float field(int f) const { return f == 0 ? onset : f == 1 ? duration : f == 2 ? timeToPeak : amplitude; }
};

/// Number of LatencyMeasures fields (onset, duration, time-to-peak, amplitude).
constexpr int kFields = 4;

/// True for a bad fit: an amplitude that is not above 0.
inline bool isBadFit(const LatencyMeasures& m) { return !(m.amplitude > 0.0f); }

/// The outputs of one trapezoid fit that the measures are derived from.
struct FitResult {
    int p = 0, i1 = 0, i2 = 0, i3 = 0, i4 = 0;
    float L1 = 0, L2 = 0, L3 = 0, maxv = 0, minv = 0;
};

/// The measure rule: fit outputs, sample count n, return-to-baseline flag
/// and grid step dtMs (msec) to LatencyMeasures (all -1 for a bad fit).
LatencyMeasures measuresFromFit(const FitResult& fit, int n, bool returnToBaseline, float dtMs);

/// Fits window[0..n-1] into fit[0..n-1] with bl_trapfit_ext (its working
/// storage from `workspace`, one per thread) and applies the measure rule.
/// A window shorter than kMinFitSamples is a bad fit and fit is left as it
/// is. With `outputs`, the fit's breakpoints and levels go there too (left
/// as they are for a window that is too short).
LatencyMeasures fitResponse(trapfit_detail::FitWorkspace& workspace, float* window, float* fit, int n,
                            bool returnToBaseline, float dtMs, FitResult* outputs = nullptr);

/// Where one trial's response window lies on the resampled grid.
struct WindowPlacement {
    int onsetSample = 0;      ///< d, the last sample at or before the onset
    int length = 0;           ///< e - d + 1, e the last sample of the time window
    int baselineSamples = 0;  ///< samples of the baseline (baselineSampleCount)
};

/// Onset sample of onsetMs on the resampled time axis tau[0..L]: -1 before
/// tau[0], the last sample at or before the onset otherwise; `found` is false
/// when the onset lies at or after tau[L-1] (the sample search ran out; the
/// sample is then 0).
int onsetSample(const float* tau, int L, float onsetMs, bool& found);

/// Samples of the baseline of onset sample d: d - baselineSpan .. d without
/// the samples at index 0 or below (the first sample never enters a baseline).
int baselineSampleCount(int d, int baselineSpan);

/// The window of the trial with onset onsetMs and the time window
/// timeWindowMs on tau[0..L]. It depends on the time axis only, so it is
/// the same for every unit of a pass.
WindowPlacement placeResponseWindow(const float* tau, int L, float onsetMs, float timeWindowMs, int baselineSpan);

/// Cuts the window `place` from the resampled series s[0..L] as relative
/// change against its baseline into values[0..place.length-1]:
/// values[k] = (s[d+k] - m) / m, m the baseline sum divided by the samples
/// that entered it (baselineSpan + 1 unless the onset lies within
/// baselineSpan samples of the start), rounded to float for the subtraction
/// and kept in double for the division. Returns the baseline sum (double).
/// The caller keeps trials without a baseline sample out.
double cutResponseWindow(const float* s, const WindowPlacement& place, int baselineSpan, float* values);

/// The last-trial rule: true when the last trial's window does not fit into
/// the series, timeWindowMs > (volumes - 1) * TR - lastOnsetMs (integer
/// arithmetic, compared as float). Only the last trial is tested.
bool lastTrialExceedsSeries(float timeWindowMs, int volumes, int trMs, int lastOnsetMs);

/// Turns the sum of the trials' raw windows sum[0..n-1] into the average
/// response in place: sum[k] / trials, then relative change against the
/// mean of all the trials' baseline samples B = baselineTotal /
/// baselineSamples (double), rounded to float b: (x - b) / b in float.
/// Nothing happens when trials is 0.
void normaliseAverage(float* sum, int n, int trials, double baselineTotal, long baselineSamples);

/// Resamples series[0..volumes-1], taken at timeAxisMs[0..volumes-1], by the
/// factor F with the natural cubic spline (interp) into tauMs and
/// resampled[0..F*(volumes-1)]; returns the resampled step tauMs[1] (msec).
float resampleSeries(const float* timeAxisMs, const float* series, int volumes, int F, float* tauMs, float* resampled);

/// The common window length of the trials windows[0..trials-1]: the
/// start value kWindowLengthStart lowered to the shortest window; 0 without
/// a trial.
int commonWindowLength(const WindowPlacement* windows, int trials);

/// The average response of trials, formed in sum[0..n-1] (n the common
/// window length of the trials added): each trial's raw resampled samples
/// from its onset sample are added in float in the order the trials come,
/// their baseline sums in double, then normaliseAverage.
class AverageResponse {
public:
    AverageResponse(float* sum, int n) : sum_(sum), n_(n)
    {
        for (int k = 0; k < n; k++)
            sum_[k] = 0.0f;
    }
    /// Adds one trial: samples[0..n-1], the resampled series from the
    /// trial's onset sample, and its baseline (cutResponseWindow's sum and
    /// the samples that entered it).
    void add(const float* samples, double baselineSum, int baselineSamples)
    {
        for (int k = 0; k < n_; k++)
            sum_[k] += samples[k];
        baselineTotal_ += baselineSum;
        baselineSamples_ += baselineSamples;
        trials_++;
    }
    /// Turns the sum into the average response; nothing happens without a
    /// trial.
    void finish() { normaliseAverage(sum_, n_, trials_, baselineTotal_, baselineSamples_); }

private:
    float* sum_;
    int n_;
    int trials_ = 0;
    double baselineTotal_ = 0.0;
    long baselineSamples_ = 0;
};

/// The trials of one unit's pass: for trial i = 0..trials-1 in order, cuts
/// its window windows[i] from resampled[0..L] into window (relative change,
/// cutResponseWindow), adds it to the average and calls singleTrial(i, n),
/// n the samples its single-trial fit takes: the running minimum of the
/// window lengths from startLength on. A pass's first unit starts at
/// kWindowLengthStart; every later one at the pass's common window length
/// (every unit has the same windows, so the first one has seen them all).
/// Then average[0..common-1] holds the average response; returns the common
/// window length.
template <typename SingleTrial>
int estimateTrials(const float* resampled, const WindowPlacement* windows, int trials, int baselineSpan,
                   int startLength, float* window, float* average, SingleTrial&& singleTrial)
{
    const int common = commonWindowLength(windows, trials);
    AverageResponse sum(average, common);
    int n = startLength;
    for (int i = 0; i < trials; i++) {
        const WindowPlacement& place = windows[i];
        const double baselineSum = cutResponseWindow(resampled, place, baselineSpan, window);
        if (place.length < n)
            n = place.length;
        sum.add(resampled + place.onsetSample, baselineSum, place.baselineSamples);
        singleTrial(i, n);
    }
    sum.finish();
    return common;
}

/// avevarpos over values[0..size-1] (0-based; the toolkit reads elements
/// 1..n): mean, squared standard error and count of the usable (>= 0)
/// values; mean and error -1 when none is usable (also for no value).
void usableStatistics(std::vector<float>& values, float& mean, float& sem2, int& usable);

}  // namespace velmora::estimation

#endif
