// Resampling a unit's series, placing and cutting trial windows, the trial
// rules, the average response and the statistics of a pool of estimates.
#include "estimation/response.h"

#include "estimation/resampling.h"
#include "estimation/sample_stats.h"

namespace velmora::estimation {

float resampleSeries(const float* timeAxisMs, const float* series, int volumes, int F, float* tauMs, float* resampled)
{
    // interp only reads its knots; it takes them as non-const arrays.
    interp(const_cast<float*>(timeAxisMs), const_cast<float*>(series), volumes, tauMs, resampled, F);
    return tauMs[1];
}

int commonWindowLength(const WindowPlacement* windows, int trials)
{
    if (trials <= 0)
        return 0;
    int n = kWindowLengthStart;
    for (int i = 0; i < trials; i++)
        n = windows[i].length < n ? windows[i].length : n;
    return n;
}

int onsetSample(const float* tau, int L, float onsetMs, bool& found)
{
    found = true;
    if (L <= 0)
        return 0;
    if (tau[0] > onsetMs)
        return -1;
    for (int i = 1; i < L; i++)
        if (tau[i] > onsetMs)
            return i - 1;
    found = false;
    return 0;
}

int baselineSampleCount(int d, int baselineSpan)
{
    const int first = d - baselineSpan > 1 ? d - baselineSpan : 1;
    return d >= first ? d - first + 1 : 0;
}

WindowPlacement placeResponseWindow(const float* tau, int L, float onsetMs, float timeWindowMs, int baselineSpan)
{
    bool found = true;
    const int d = onsetSample(tau, L, onsetMs, found);
    const float endMs = onsetMs + timeWindowMs;
    int e = L;
    for (int i = 1; i < L; i++) {
        if (tau[i] > endMs) {
            e = i - 1;
            break;
        }
    }
    WindowPlacement place;
    place.onsetSample = d;
    place.length = e - d + 1;
    place.baselineSamples = baselineSampleCount(d, baselineSpan);
    return place;
}

double cutResponseWindow(const float* s, const WindowPlacement& place, int baselineSpan, float* values)
{
    const int d = place.onsetSample;
    double sum = 0.0;
    for (int j = d - baselineSpan; j <= d; j++)
        if (j > 0)  // the first sample never enters a baseline
            sum += double(s[j]);
    // The mean over the samples that entered the sum: near the start of the
    // series fewer than baselineSpan + 1 do.
    const double m = sum / double(place.baselineSamples);
    const float mf = float(m);
    for (int k = 0; k < place.length; k++) {
        const float diff = s[d + k] - mf;
        values[k] = float(double(diff) / m);
    }
    return sum;
}

bool lastTrialExceedsSeries(float timeWindowMs, int volumes, int trMs, int lastOnsetMs)
{
    return timeWindowMs > float((volumes - 1) * trMs - lastOnsetMs);
}

void normaliseAverage(float* sum, int n, int trials, double baselineTotal, long baselineSamples)
{
    if (trials <= 0)
        return;
    const double B = baselineTotal / double(baselineSamples);
    const float b = float(B);
    const float count = float(trials);
    for (int k = 0; k < n; k++) {
        sum[k] = sum[k] / count;
        sum[k] = (sum[k] - b) / b;
    }
}

void usableStatistics(std::vector<float>& values, float& mean, float& sem2, int& usable)
{
    float none = 0.0f;
    float* data = values.empty() ? &none + 1 : values.data();
    mean = -1.0f;
    sem2 = -1.0f;
    usable = 0;
    avevarpos(data - 1, (unsigned long)(values.size()), &mean, &sem2, &usable);
}

}  // namespace velmora::estimation
