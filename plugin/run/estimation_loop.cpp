// The estimation loop of one pass and the summary across VTCs.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "common/measures.h"
#include "common/thread_count.h"
#include "common/thread_team.h"
#include "estimation/resampling.h"
#include "estimation/sample_stats.h"
#include "numerics/distributions/distributions.h"
#include "plugin/host_binding.h"
#include "plugin/run/run_state.h"
#include "plugin/run/run_text.h"

namespace velmora::run {

namespace {

void logShortWindow(int n)
{
    logLine(kCountLineBuffer,
            "Velmora Map>>> Response of %i samples is shorter than 4 samples: no fit, estimates set to -1.", n);
}

/// Fits window[0..n-1] into fit and derives the measures; a window shorter
/// than the fit's 4 samples is a bad fit (fit left as it is), logged once
/// per pass: at once when the workspace is ordered, else noted for the
/// thread that commits the units.
LatencyMeasures fitWindow(PassData& pass, UnitWorkspace& work, int unit, float* window, float* fit, int n,
                          bool returnToBaseline, float dtMs)
{
    if (n < kMinFitSamples) {
        if (!work.ordered) {
            if (work.firstShortUnit == 0) {
                work.firstShortUnit = unit;
                work.firstShortLength = n;
            }
        } else if (!pass.shortWindowLogged) {
            logShortWindow(n);
            pass.shortWindowLogged = true;
        }
        return LatencyMeasures{};
    }
    return estimation::fitResponse(work.fit, window, fit, n, returnToBaseline, dtMs);
}

bool isBad(const LatencyMeasures& m) { return estimation::isBadFit(m); }

/// A squared standard error cannot be negative: avevarpos subtracts its
/// correction term S1 * S1 whole, so values that differ by rounding only (S2
/// of the order of S1 * S1) can give a result just below 0. With at least two
/// usable values such a result is 0; the -1 of no usable value and the NaN
/// of a single one are kept.
float squaredErrorAtLeastZero(float sem2, int usable) { return usable >= 2 && sem2 < 0.0f ? 0.0f : sem2; }

void storeAverage(RunState& run, int P, int c, const LatencyMeasures& m)
{
    for (int f = 0; f < kFields; f++)
        run.averageMeasures[f][P][c] = m.field(f);
}

/// Creates one thread's working storage for pass P.
void createWorkspace(const RunState& run, const PassData& pass, UnitWorkspace& work)
{
    const int volumes = run.header.volumes;
    const long size = long(run.settings.interpolationFactor) * (volumes - 1) + 1;
    work.unitSeries.create(0, volumes - 1);
    work.interpSeries.create(0, size - 1);
    work.interpTimeAxisMs.create(0, size - 1);
    work.averageWindow.create(0, size - 1);
    work.averageFit.create(0, size - 1);
    int longest = 1;
    for (const WindowPlacement& w : pass.windows)
        longest = w.length > longest ? w.length : longest;
    work.window.create(0, longest - 1);
    work.trialFit.create(0, longest - 1);
    if (run.settings.useGlm) {
        work.betaResponse.create(0, run.settings.betaCount - 1);
        work.betaFit.create(0, run.settings.betaCount - 1);
    }
    for (int f = 0; f < kFields; f++)
        work.unitTrialMeasures[f].create(0, pass.trialCount - 1);
}

/// The common window length unit `unit` starts with: the pass's start value
/// for the first unit; for every later unit the length the first unit left,
/// the start value lowered to the shortest trial window (every unit has the
/// same windows, so the first unit sees them all).
int startingWindowLength(const PassData& pass, int unit)
{
    if (unit == 1)
        return pass.commonWindowLength;
    return std::min(pass.commonWindowLength,
                    estimation::commonWindowLength(pass.windows.data(), int(pass.windows.size())));
}

/// One unit's turn in pass P, in the workspace of the thread that runs it.
/// Writes the unit's own columns of the run storage; everything else with
/// an order (host calls, files, counts) happens here only when the
/// workspace is ordered.
void estimateUnit(RunState& run, PassData& pass, UnitWorkspace& work, int unit)
{
    const RunSettings& s = run.settings;
    const int P = pass.P;
    const int c = unit - 1;
    const int volumes = run.header.volumes;
    const int F = s.interpolationFactor;

    VOIInfo voi{};
    if (s.regionBased())
        readVoiRecord(unit, voi);
    if (s.useGlm)
        prepareBetaResponse(run, pass, unit, work.betaResponse);

    // The GLM path fits the beta response: the trial average is built only
    // for the one file that shows it, the voxel trial file. The resampled
    // step is that of the pass's time axis, the same for every unit.
    float dtMs = pass.interpTimeAxisMs[1];
    if (!s.useGlm || pass.trialsFile.is_open()) {
        if (s.regionBased()) {
            for (int t = 0; t < volumes; t++)
                work.unitSeries[t] = pass.regionTimeCourses[t][c];
        } else {
            const float* row = pass.voxelTimeCourses[c];
            for (int t = 0; t < volumes; t++)
                work.unitSeries[t] = row[t];
        }
        dtMs = estimation::resampleSeries(pass.timeAxisMs.at(0), work.unitSeries.at(0), volumes, F,
                                          work.interpTimeAxisMs.at(0), work.interpSeries.at(0));

        work.averageWindow.fill(0.0f);
        work.averageFit.fill(0.0f);
        // Average response: relative change of the trial-mean signal against
        // the mean of all the trials' baseline samples, over the common
        // length. With complete baselines the divisor is trialCount * (2F + 1).
        work.commonWindowLength = estimation::estimateTrials(
            work.interpSeries.at(0), pass.windows.data(), pass.trialCount, s.baselineSpan(), work.commonWindowLength,
            work.window.at(0), work.averageWindow.at(0), [&](int i, int n) {
                if (!s.singleTrial)
                    return;
                if (s.regionBased())
                    logLine(kChoiceLineBuffer, "Velmora Map>>> Fitting trial n.%i for VOI : %s", i + 1, voi.name);
                for (int k = 0; k < pass.windows[size_t(i)].length; k++)
                    work.trialFit[k] = 0.0f;
                const LatencyMeasures m =
                    fitWindow(pass, work, unit, work.window.at(0), work.trialFit.at(0), n, s.returnToBaseline, dtMs);
                if (s.regionBased())
                    writeSingleTrialBlock(pass, voi.name, i, work.window.at(0), work.trialFit.at(0), n);
                for (int f = 0; f < kFields; f++) {
                    work.unitTrialMeasures[f][i] = m.field(f);
                    if (i < run.passTrialCounts[size_t(P)])
                        run.trialMeasures[f][P][i][c] = m.field(f);
                }
                if (isBad(m))
                    work.badTrialFits++;
            });
    }

    LatencyMeasures m;
    if (!s.useGlm) {
        m = fitWindow(pass, work, unit, work.averageWindow.at(0), work.averageFit.at(0), work.commonWindowLength,
                      s.returnToBaseline, dtMs);
    } else {
        const int nb = s.lastBeta - s.firstBeta + 1;
        m = fitWindow(pass, work, unit, work.betaResponse.at(s.firstBeta), work.betaFit.at(s.firstBeta), nb,
                      s.returnToBaseline, dtMs);
    }
    if (isBad(m))
        work.badAverageFits++;
    storeAverage(run, P, c, m);

    if (work.ordered)
        writeUnitFiles(run, pass, work, unit, voi.name);
}

/// The unit loop on one thread, every side effect in place.
void estimateUnitsInOrder(RunState& run, PassData& pass)
{
    UnitWorkspace work;
    createWorkspace(run, pass, work);
    for (int unit = 1; unit <= run.unitCount; unit++) {
        work.commonWindowLength = startingWindowLength(pass, unit);
        estimateUnit(run, pass, work, unit);
    }
    pass.badAverageFits += work.badAverageFits;
    pass.badTrialFits += work.badTrialFits;
}

/// The unit loop of a voxel mode on `threads` threads. Each thread takes
/// blocks of units in increasing order and writes their estimates into
/// their own columns; afterwards this thread does, in unit order, what the
/// one-thread loop does as it goes: the short-window line, the voxel trial
/// file and the bad-fit counts (sums, the same in any order).
void estimateUnitsInParallel(RunState& run, PassData& pass, int threads)
{
    const int units = run.unitCount;
    const int perBlock = int(ThreadTeam(threads).chunkFor(units));
    const int blocks = (units + perBlock - 1) / perBlock;
    const ThreadTeam team(std::min(threads, blocks));
    std::unique_ptr<UnitWorkspace[]> workspaces(new UnitWorkspace[size_t(team.size())]);
    for (int t = 0; t < team.size(); t++) {
        createWorkspace(run, pass, workspaces[t]);
        workspaces[t].ordered = false;
    }
    // The voxel trial file (one VOI, no single-trial analysis) gets every
    // unit's average window: kept per unit and written in order afterwards.
    const bool keepWindows = pass.trialsFile.is_open();
    const int windowLength = startingWindowLength(pass, 2);
    std::vector<float> averageWindows;
    if (keepWindows)
        averageWindows.resize(size_t(units) * size_t(windowLength > 0 ? windowLength : 0));

    // Chunk [first, last) holds units first + 1 .. last.
    team.forEachChunk(units, perBlock, [&](int64_t first, int64_t last, int thread) {
        UnitWorkspace& work = workspaces[thread];
        for (int unit = int(first) + 1; unit <= int(last); unit++) {
            work.commonWindowLength = startingWindowLength(pass, unit);
            estimateUnit(run, pass, work, unit);
            // Every unit ends the pass's trials with the same common
            // length, the first unit too.
            if (keepWindows)
                std::copy(work.averageWindow.at(0), work.averageWindow.at(0) + windowLength,
                          averageWindows.begin() + long(unit - 1) * windowLength);
        }
    });

    int firstShortUnit = 0, firstShortLength = 0;
    for (int t = 0; t < team.size(); t++) {
        const UnitWorkspace& work = workspaces[t];
        pass.badAverageFits += work.badAverageFits;
        pass.badTrialFits += work.badTrialFits;
        if (work.firstShortUnit != 0 && (firstShortUnit == 0 || work.firstShortUnit < firstShortUnit)) {
            firstShortUnit = work.firstShortUnit;
            firstShortLength = work.firstShortLength;
        }
    }
    if (firstShortUnit != 0 && !pass.shortWindowLogged) {
        logShortWindow(firstShortLength);
        pass.shortWindowLogged = true;
    }
    if (keepWindows) {
        for (int unit = 1; unit <= units; unit++)
            writeVoxelTrialsBlock(pass, unit, averageWindows.data() + long(unit - 1) * windowLength, windowLength);
    }
}

}  // namespace

void estimatePass(RunState& run, PassData& pass)
{
    const RunSettings& s = run.settings;
    const long size = long(s.interpolationFactor) * (run.header.volumes - 1) + 1;
    pass.errorColumn.create(0, size - 1);
    pass.badAverageFits = 0;
    pass.badTrialFits = 0;
    // Without a trial there is no window: the common length is 0.
    pass.commonWindowLength = pass.trialCount > 0 ? kWindowLengthStart : 0;
    if (pass.trialCount == 0)
        logLine(kCountLineBuffer, "Velmora Map> No trial of the reference condition in VTC n.%i: no average response.",
                pass.P + 1);
    placeResponseWindows(run, pass);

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
    if (s.singleTrial && recorded > 0) {
        for (int f = 0; f < kFields; f++) {
            FloatMatrix& store = run.trialMeasures[f][pass.P];
            store.create(0, recorded - 1, 0, run.unitCount - 1);
            for (int i = 0; i < recorded; i++)
                for (int c = 0; c < run.unitCount; c++)
                    store[i][c] = -1.0f;
        }
    }

    openPassTrialsFile(run, pass);
    // Regions are few and write files as they go: they run on one thread.
    const int threads = s.regionBased() ? 1 : configuredThreadCount();
    if (threads > 1 && run.unitCount > 1)
        estimateUnitsInParallel(run, pass, threads);
    else
        estimateUnitsInOrder(run, pass);
    closeTable(pass.trialsFile, pass.trialsFileName);
    logBadFits(run, pass);
}

void summarise(RunState& run)
{
    const RunSettings& s = run.settings;
    const int units = run.unitCount;
    for (int f = 0; f < 2 * kFields; f++)
        run.unitSummary[f].create(0, units - 1);

    std::ofstream table;
    openTable(table, kRegionTableName);
    std::vector<float> values(size_t(run.vtcCount));
    for (int unit = 1; unit <= units; unit++) {
        const int c = unit - 1;
        table << " Region " << unit << '\n';
        for (int f = 0; f < kFields; f++) {
            table << kMeasures[f].regionTableHeading << " \n";
            for (int P = 0; P < run.vtcCount; P++) {
                values[size_t(P)] = run.averageMeasures[f][P][c];
                table << double(values[size_t(P)]) << '\n';
            }
            table << '\n';
            float mean = -1.0f, sem2 = -1.0f;
            int usable = 0;
            estimation::usableStatistics(values, mean, sem2, usable);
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
                estimation::usableStatistics(pool, mean[f], sem2[f], usable[f]);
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
    closeTable(table, kRegionTableName);
    for (int f = 0; f < kFields; f++) {
        run.averageMeasures[f].release();
        run.trialMeasures[f].reset();
    }
}

}  // namespace velmora::run
