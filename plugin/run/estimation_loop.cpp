// The estimation loop of one pass and the summary across VTCs.
#include <cmath>
#include <limits>
#include <vector>

#include "estimation/resampling.h"
#include "estimation/sample_stats.h"
#include "estimation/trapfit.h"
#include "numerics/distributions/distributions.h"
#include "plugin/host_binding.h"
#include "plugin/run/run_state.h"
#include "plugin/run/run_text.h"

namespace velmora::run {

namespace {

/// Fits window[0..n-1] into fit and derives the measures; a window shorter
/// than the fit's 4 samples is a bad fit (fit left as it is).
LatencyMeasures fitWindow(PassData& pass, float* window, float* fit, int n, bool returnToBaseline, float dtMs)
{
    if (n < kMinFitSamples) {
        if (!pass.shortWindowLogged) {
            logLine(kCountLineBuffer,
                    "Velmora Map>>> Response of %i samples is shorter than 4 samples: no fit, estimates set to -1.", n);
            pass.shortWindowLogged = true;
        }
        return LatencyMeasures{};
    }
    FitResult r;
    bl_trapfit_ext(window, fit, r.p, r.i1, r.i2, r.i3, r.i4, r.L1, r.L2, r.L3, r.maxv, r.minv, n,
                   returnToBaseline ? 1 : 0);
    return measuresFromFit(r, n, returnToBaseline, dtMs);
}

bool isBad(const LatencyMeasures& m) { return !(m.amplitude > 0.0f); }

/// avevarpos over values[0..size-1] (the toolkit reads elements 1..n).
void statistics(std::vector<float>& values, float& mean, float& sem2, int& usable)
{
    float none = 0.0f;
    float* data = values.empty() ? &none + 1 : values.data();
    mean = -1.0f;
    sem2 = -1.0f;
    usable = 0;
    avevarpos(data - 1, (unsigned long)(values.size()), &mean, &sem2, &usable);
}

/// A squared standard error cannot be negative: avevarpos subtracts its
/// correction term S1 * S1 whole, so values that differ by rounding only (S2
/// of the order of S1 * S1) can give a result just below 0. With at least two
/// usable values such a result is 0; the -1 of no usable value and the NaN
/// of a single one are kept.
float squaredErrorAtLeastZero(float sem2, int usable)
{
    return usable >= 2 && sem2 < 0.0f ? 0.0f : sem2;
}

void storeAverage(RunState& run, int P, int c, const LatencyMeasures& m)
{
    for (int f = 0; f < kFields; f++)
        run.averageMeasures[f][P][c] = m.field(f);
}

/// One unit's turn in pass P.
void estimateUnit(RunState& run, PassData& pass, int unit)
{
    const RunSettings& s = run.settings;
    const int P = pass.P;
    const int c = unit - 1;
    const int volumes = run.header.volumes;
    const int L = pass.lastInterpIndex;
    const int F = s.interpolationFactor;

    VOIInfo voi{};
    if (s.regionBased())
        readVoiRecord(unit, voi);
    if (s.useGlm)
        prepareBetaResponse(run, pass, unit);

    const FloatMatrix& series = s.regionBased() ? pass.regionTimeCourses : pass.voxelTimeCourses;
    for (int t = 0; t < volumes; t++)
        pass.unitSeries[t] = series[t][c];
    interp(pass.timeAxisMs.at(0), pass.unitSeries.at(0), volumes, pass.interpTimeAxisMs.at(0),
           pass.interpSeries.at(0), F);
    const float dtMs = pass.interpTimeAxisMs[1];

    pass.averageWindow.fill(0.0f);
    pass.averageFit.fill(0.0f);
    double baselineTotal = 0.0;
    long baselineSamples = 0;

    for (int i = 0; i < pass.trialCount; i++) {
        ResponseWindow window;
        cutResponseWindow(pass.interpSeries.at(0), pass.interpTimeAxisMs.at(0), L, float(pass.onsetsMs[size_t(i)]),
                          s.timeWindowMs, s.baselineSpan(), pass.commonWindowLength, window);
        const int d = window.onsetSample;
        for (int k = 0; k < window.length; k++)
            pass.averageWindow[k] += pass.interpSeries[d + k];

        if (s.singleTrial) {
            if (s.regionBased())
                logLine(kChoiceLineBuffer, "Velmora Map>>> Fitting trial n.%i for VOI : %s", i + 1, voi.name);
            FloatVector trialFit;
            trialFit.create(0, window.length - 1);
            const int n = pass.commonWindowLength;
            const LatencyMeasures m =
                fitWindow(pass, window.values.at(0), trialFit.at(0), n, s.returnToBaseline, dtMs);
            if (s.regionBased())
                writeSingleTrialBlock(pass, voi.name, i, window.values.at(0), trialFit.at(0), n);
            for (int f = 0; f < kFields; f++) {
                pass.unitTrialMeasures[f][i] = m.field(f);
                if (i < kTrialSlots)
                    run.trialMeasures[f][P][i][c] = m.field(f);
            }
            if (isBad(m))
                pass.badTrialFits++;
        }
        baselineTotal += window.baselineSum;
        baselineSamples += window.baselineSamples;
    }

    // Average response: relative change of the trial-mean signal against the
    // mean of all the trials' baseline samples, over the common length. With
    // complete baselines the divisor is trialCount * (2F + 1).
    const int n = pass.commonWindowLength;
    if (pass.trialCount > 0) {
        const double B = baselineTotal / double(baselineSamples);
        const float b = float(B);
        const float trials = float(pass.trialCount);
        for (int k = 0; k < n; k++) {
            pass.averageWindow[k] = pass.averageWindow[k] / trials;
            pass.averageWindow[k] = (pass.averageWindow[k] - b) / b;
        }
    }

    LatencyMeasures m;
    if (!s.useGlm) {
        m = fitWindow(pass, pass.averageWindow.at(0), pass.averageFit.at(0), n, s.returnToBaseline, dtMs);
    } else {
        const int nb = s.lastBeta - s.firstBeta + 1;
        m = fitWindow(pass, pass.betaResponse.at(s.firstBeta), pass.betaFit.at(s.firstBeta), nb, s.returnToBaseline,
                      dtMs);
    }
    if (isBad(m))
        pass.badAverageFits++;
    storeAverage(run, P, c, m);

    writeUnitFiles(run, pass, unit, voi.name);
}

}  // namespace

LatencyMeasures measuresFromFit(const FitResult& fit, int n, bool returnToBaseline, float dtMs)
{
    const float D = fit.L2 - fit.L1;
    const int kOnset = D > 0.0f ? fit.i1 : fit.i3;
    const int kDuration = D > 0.0f ? fit.i3 + 1 - fit.i1 : n - fit.i3;
    const int kPeak = returnToBaseline ? fit.p + 1 - fit.i1 : fit.i3 + 1 - fit.i1;
    const float W = fit.maxv - fit.minv;
    float A = 0.0f;
    if (std::isnan(D))
        A = std::numeric_limits<float>::quiet_NaN();
    else if (D > 0.0f)
        A = W * D;
    else if (!returnToBaseline && D < 0.0f)
        A = W * (fit.L3 - fit.L2);

    LatencyMeasures m;  // all -1: a bad fit
    if (!(A > 0.0f))
        return m;
    m.onset = (float(kOnset) * dtMs + 100.0f) / 1000.0f;
    m.duration = (float(kDuration) * dtMs + 100.0f) / 1000.0f;
    m.timeToPeak = (float(kPeak) * dtMs + 100.0f) / 1000.0f;
    m.amplitude = A * 100.0f;
    return m;
}

void estimatePass(RunState& run, PassData& pass)
{
    const RunSettings& s = run.settings;
    const long size = long(s.interpolationFactor) * (run.header.volumes - 1) + 1;
    pass.averageWindow.create(0, size - 1);
    pass.averageFit.create(0, size - 1);
    pass.errorColumn.create(0, size - 1);
    for (int f = 0; f < kFields; f++)
        pass.unitTrialMeasures[f].create(0, pass.trialCount - 1);
    pass.badAverageFits = 0;
    pass.badTrialFits = 0;
    // Without a trial there is no window: the common length is 0.
    pass.commonWindowLength = pass.trialCount > 0 ? kWindowLengthStart : 0;
    if (pass.trialCount == 0)
        logLine(kCountLineBuffer, "Velmora Map> No trial of the reference condition in VTC n.%i: no average response.",
                pass.P + 1);

    int recorded = pass.trialCount;
    if (s.singleTrial && recorded > kTrialSlots) {
        recorded = kTrialSlots;
        if (!run.trialSlotNoticeLogged) {
            logLine(kCountLineBuffer,
                    "Velmora Map> More than %i trials: the single-trial statistics and maps use the first %i trials "
                    "of each VTC.",
                    kTrialSlots, kTrialSlots);
            run.trialSlotNoticeLogged = true;
        }
    }
    run.passTrialCounts[size_t(pass.P)] = recorded;

    openPassTrialsFile(run, pass);
    for (int unit = 1; unit <= run.unitCount; unit++)
        estimateUnit(run, pass, unit);
    pass.trialsFile.close();
    logBadFits(run, pass);
}

void summarise(RunState& run)
{
    const RunSettings& s = run.settings;
    const int units = run.unitCount;
    for (int f = 0; f < 2 * kFields; f++)
        run.unitSummary[f].create(0, units - 1);

    std::ofstream table;
    openTable(table, "AvgTrials_Results.txt");
    static const char* const kHeadings[kFields] = {"Onset Latency ", "Duration Latency ", "Time-to-Peak Latency ",
                                                   "Percent Signal Change "};
    std::vector<float> values(size_t(run.vtcCount));
    for (int unit = 1; unit <= units; unit++) {
        const int c = unit - 1;
        table << " Region " << unit << '\n';
        for (int f = 0; f < kFields; f++) {
            table << kHeadings[f] << '\n';
            for (int P = 0; P < run.vtcCount; P++) {
                values[size_t(P)] = run.averageMeasures[f][P][c];
                table << double(values[size_t(P)]) << '\n';
            }
            table << '\n';
            float mean = -1.0f, sem2 = -1.0f;
            int usable = 0;
            statistics(values, mean, sem2, usable);
            run.unitSummary[f][c] = mean;
        }
        if (s.regionBased())
            logRegionReport(run, unit);

        if (s.singleTrial) {
            float mean[kFields];
            float sem2[kFields];
            int usable[kFields];
            std::vector<float> pool;
            for (int f = 0; f < kFields; f++) {
                pool.clear();
                for (int P = 0; P < run.vtcCount; P++)
                    for (int i = 0; i < run.passTrialCounts[size_t(P)]; i++)
                        pool.push_back(run.trialMeasures[f][P][i][c]);
                statistics(pool, mean[f], sem2[f], usable[f]);
                run.unitSummary[kFields + f][c] = mean[f];
            }
            if (s.regionBased()) {
                const int m = usable[3];  // good fits: usable amplitudes
                double halfWidth[kFields];
                // With no good fit the degrees of freedom are 0 (the quantile
                // search then ends at its upper end) and the squared standard
                // errors are -1: the half-widths are 54 * sqrt(-1), not a number.
                const float tStar = p_to_t(0.5f * s.confidenceLevel, (unsigned long)(m));
                for (int f = 0; f < kFields; f++)
                    halfWidth[f] = double(tStar) * std::sqrt(double(squaredErrorAtLeastZero(sem2[f], usable[f])));
                logSingleTrialReport(run, unit, mean, halfWidth);
            }
        }
    }
    table.close();
    for (int f = 0; f < kFields; f++) {
        run.averageMeasures[f].release();
        run.trialMeasures[f].release();
    }
}

}  // namespace velmora::run
