// The protocol of each pass, the reference condition's trials, the first
// pass's analysis dialogs, the time axes and the cutting of one response
// window.
#include "common/run_dialogs.h"
#include "estimation/resampling.h"
#include "plugin/host_binding.h"
#include "plugin/run/run_state.h"
#include "plugin/run/run_text.h"

namespace velmora::run {

namespace {

const char* const kProtocolUnusable = "Velmora Map>  You need valid conditions specified in a linked PRT file in msec: "
                                      "please, load or create a PRT File!";
const char* const kNoTrial = "Velmora Map>  You need at least 1 trial x condition specified in the PRT file!";

}  // namespace

// Runs in every pass, since each VTC brings its own protocol, but the condition is chosen only in
// the first and then reused by index. A later VTC without a usable protocol therefore ends the
// whole run, even after earlier passes were estimated.
Step readProtocol(RunState& run, PassData& pass)
{
    RunSettings& s = run.settings;
    const bool first = (pass.P == 0);
    ProtocolInfo protocol{};
    host().zrGetProtocol(&protocol);
    if (protocol.conditionCount < 1 || protocol.timeUnit <= 1) {
        host().zrLogText(kProtocolUnusable);
        return Step::Return0;
    }
    if (first) {
        host().zrLogText("Velmora Map> List of protocol conditions attached the first VTC file:");
        for (int c = 0; c < protocol.conditionCount; c++) {
            ConditionInfo condition{};
            host().zrGetProtocolCondition(c, &condition);
            // Forces an end on the name before %s prints it, in case it fills the whole array.
            condition.name[kConditionNameCapacity - 1] = '\0';
            logLine(kCountLineBuffer, "Velmora Map> Condition n.%i : %s", c + 1, condition.name);
        }
    }
    if (s.useGlm) {
        s.referenceCondition = 0;
    } else if (first) {
        const int chosen = host().zrGetIntegerInput(dialogText(DialogKey::Condition), kConditionDefault,
                                                    kConditionMinimum, protocol.conditionCount);
        if (chosen <= 0)
            return Step::Return0;
        s.referenceCondition = chosen - 1;
    }
    // A later VTC's protocol may have fewer conditions than the one chosen
    // (or a host may not enforce the dialog's maximum): no trial to analyse.
    if (s.referenceCondition >= protocol.conditionCount) {
        host().zrLogText(kNoTrial);
        return Step::Return0;
    }
    ConditionInfo condition{};
    host().zrGetProtocolCondition(s.referenceCondition, &condition);
    if (condition.intervalCount < 1 || condition.onsets == nullptr) {
        host().zrLogText(kNoTrial);
        return Step::Return0;
    }
    // The pass keeps its own copy because prepareTrials removes entries from it. From here on
    // trialCount and the size of onsetsMs must change together.
    pass.onsetsMs.assign(condition.onsets, condition.onsets + condition.intervalCount);
    pass.trialCount = condition.intervalCount;
    return Step::Continue;
}

Step askFactorAndWindow(RunState& run, PassData& pass)
{
    RunSettings& s = run.settings;
    const bool first = (pass.P == 0);
    const int TR = run.header.TR;
    if (first) {
        if (s.useGlm) {
            s.interpolationFactor = 1;
        } else {
            s.interpolationFactor =
                host().zrGetIntegerInput(dialogText(DialogKey::Factor), kFactorDefault, kFactorMinimum, kFactorMaximum);
        }
    }
    // Checked in later passes too, though only the first one asks. A cancelled dialog ends the run
    // here, before the factor is used to size any storage.
    if (s.interpolationFactor < 1)
        return Step::Return0;
    if (first) {
        if (s.useGlm) {
            // The betas are TR apart, so betaCount points span one step fewer: 20 betas at a TR of
            // 2000 give 38000 msec.
            s.timeWindowMs = float((s.betaCount - 1) * TR);
        } else {
            // The longest window allowed depends on the factor, which is why the factor is asked
            // first.
            const float maximum = windowMaximumMs(TR, s.interpolationFactor);
            s.timeWindowMs =
                host().zrGetFloatInput(dialogText(DialogKey::Window), kWindowDefaultMs, kWindowMinimumMs, maximum);
        }
        logLine(kCountLineBuffer, "Velmora Map> Time window length : %5.3f msec", double(s.timeWindowMs));
    }
    if (s.timeWindowMs <= 0.0f)  // a not-a-number window passes
        return Step::Return0;
    return Step::Continue;
}

void prepareTrials(RunState& run, PassData& pass)
{
    RunSettings& s = run.settings;
    const bool first = (pass.P == 0);
    const int volumes = run.header.volumes;
    const int TR = run.header.TR;
    // Sized with the factor as it stands before the interpolation question below. The answer can
    // only lower it to 1, so the storage stays large enough: 200 volumes at factor 5 give indices
    // 0 to 995, of which factor 1 uses 0 to 199.
    const long resampled = long(s.interpolationFactor) * (volumes - 1);

    pass.timeAxisMs.create(0, volumes - 1);
    for (int t = 0; t < volumes; t++)
        pass.timeAxisMs[t] = float(t * TR);
    pass.unitSeries.create(0, volumes - 1);
    pass.interpSeries.create(0, resampled);
    pass.interpTimeAxisMs.create(0, resampled);

    // Only the last trial is tested against the end of the series.
    const int lastOnset = pass.onsetsMs[size_t(pass.trialCount - 1)];
    // readProtocol guarantees at least one trial, so there is a last onset to read.
    if (estimation::lastTrialExceedsSeries(s.timeWindowMs, volumes, TR, lastOnset)) {
        pass.trialCount--;
        pass.onsetsMs.pop_back();
        host().zrLogText("Velmora Map> Exceeding the time-series: last trial skipped.");
    }

    if (first && !s.useGlm)
        s.singleTrial = host().zrYesNoMessageBox(dialogText(DialogKey::SingleTrial)) != 0;
    if (first && s.interpolationFactor > 1) {
        const int keep = host().zrYesNoMessageBox(dialogText(DialogKey::Interpolate));
        if (keep <= 0)
            s.interpolationFactor = 1;
    }
    // Has to follow the interpolation question, because the index of the last resampled point and
    // the onset search both depend on the final factor.
    pass.lastInterpIndex = s.interpolationFactor * (volumes - 1);
    dropTrialsOutsideSeries(run, pass);
}

// Asked once, after the first pass's prepareTrials has settled singleTrial; the answers hold for
// all passes. The confidence level is needed only for the single-trial half-widths in the summary.
void askFitOptions(RunState& run)
{
    RunSettings& s = run.settings;
    if (s.singleTrial) {
        s.confidenceLevel = host().zrGetFloatInput(dialogText(DialogKey::Confidence), s.confidenceLevel,
                                                   kConfidenceMinimum, kConfidenceMaximum);
    }
    s.returnToBaseline = host().zrYesNoMessageBox(dialogText(DialogKey::ReturnToBaseline)) != 0;
    if (!s.returnToBaseline)
        host().zrMessageBox("Duration latency not usable.");
}

// Keeps windows[i] matched to trial i. The resampled time axis must already be filled, which
// dropTrialsOutsideSeries does; with no trials left the list is simply empty.
void placeResponseWindows(const RunState& run, PassData& pass)
{
    pass.windows.clear();
    for (int i = 0; i < pass.trialCount; i++)
        pass.windows.push_back(placeResponseWindow(pass.interpTimeAxisMs.at(0), pass.lastInterpIndex,
                                                   float(pass.onsetsMs[size_t(i)]), run.settings.timeWindowMs,
                                                   run.settings.baselineSpan()));
}

void dropTrialsOutsideSeries(RunState& run, PassData& pass)
{
    // The resampled time axis is the same for every unit: it depends only on
    // the volumes' times and the factor.
    const int volumes = run.header.volumes;
    // Only the time axis is wanted here, so the volume times themselves serve as the series to
    // resample.
    for (int t = 0; t < volumes; t++)
        pass.unitSeries[t] = pass.timeAxisMs[t];
    interp(pass.timeAxisMs.at(0), pass.unitSeries.at(0), volumes, pass.interpTimeAxisMs.at(0), pass.interpSeries.at(0),
           run.settings.interpolationFactor);

    std::vector<int> kept;
    for (size_t i = 0; i < pass.onsetsMs.size(); i++) {
        bool found = true;
        const int d = onsetSample(pass.interpTimeAxisMs.at(0), pass.lastInterpIndex, float(pass.onsetsMs[i]), found);
        if (d < 0 || !found) {
            logLine(kCountLineBuffer,
                    "Velmora Map> Trial n.%i (onset %i msec) lies outside the time-series: trial skipped.", int(i) + 1,
                    pass.onsetsMs[i]);
            continue;
        }
        // The average response is expressed relative to the baseline mean, so a trial without any
        // baseline sample has nothing to be measured against.
        if (baselineSampleCount(d, run.settings.baselineSpan()) == 0) {
            logLine(kCountLineBuffer,
                    "Velmora Map> Trial n.%i (onset %i msec) has no baseline sample before it: trial skipped.",
                    int(i) + 1, pass.onsetsMs[i]);
            continue;
        }
        kept.push_back(pass.onsetsMs[i]);
    }
    // All trials may have been dropped; estimatePass then logs this and works with a common window
    // length of 0.
    pass.onsetsMs = kept;
    pass.trialCount = int(kept.size());
}

}  // namespace velmora::run
