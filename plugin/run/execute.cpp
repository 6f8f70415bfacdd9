// The run driver: one interactive latency-mapping run, from the VMR check to
// the saved maps. Each step either lets the run go on or ends it with the
// run's return value; the run's storage lives in a RunState (and a PassData
// per pass) local to execute(), so every exit releases it.
#include "common/run_dialogs.h"
#include "common/run_log_text.h"
#include "plugin/VelmoraMap.h"

#include "plugin/host_binding.h"
#include "plugin/run/run_state.h"
#include "plugin/run/run_text.h"

namespace velmora::run {

namespace {

bool returnValue(Step step) { return step == Step::Return1; }

/// Result storage over all VTCs and all units; the single-trial store of
/// each VTC is created by its pass, once its trial count is known.
void createResultStorage(RunState& run)
{
    for (int f = 0; f < kFields; f++) {
        run.averageMeasures[f].create(0, run.vtcCount - 1, 0, run.unitCount - 1);
        for (int P = 0; P < run.vtcCount; P++)
            for (int c = 0; c < run.unitCount; c++)
                run.averageMeasures[f][P][c] = -1.0f;
        run.trialMeasures[f].reset(new FloatMatrix[size_t(run.vtcCount)]);
    }
    run.passTrialCounts.assign(size_t(run.vtcCount), 0);
}

/// One pass over VTC P: link, gather, protocol, dialogs, estimation.
Step runPass(RunState& run, int P)
{
    PassData pass;
    pass.P = P;
    const bool first = (P == 0);

    Step step = linkPassVtc(run, pass);
    if (step != Step::Continue)
        return step;
    pass.accessLine =
        boundedText(kCountLineBuffer, "%s%i ...", kPassStartLine, P + 1);
    gatherTimeCourses(run, pass);
    if (run.settings.useGlm)
        gatherBetas(run, pass);

    step = readProtocol(run, pass);
    if (step != Step::Continue)
        return step;
    step = askFactorAndWindow(run, pass);
    if (step != Step::Continue)
        return step;
    prepareTrials(run, pass);
    host().zrLogText(pass.accessLine.c_str());
    if (first && run.settings.useGlm) {
        step = askDataPoints(run);
        if (step != Step::Continue)
            return step;
    }
    if (first)
        askFitOptions(run);

    host().zrShowBusyCursor();
    estimatePass(run, pass);
    host().zrStopBusyCursor();
    return Step::Continue;  // pass storage is released with `pass`
}

bool runLatencyMapping()
{
    int vmrDimX = 0, vmrDimY = 0, vmrDimZ = 0;
    if (host().zrGetCurrentVMR(&vmrDimX, &vmrDimY, &vmrDimZ) == nullptr) {
        host().zrMessageBox("You should open a VMR before running this plugin.");
        return false;
    }
    host().zrShowLogTab();
    host().zrLogText(" ");
    host().zrLogText(" ");
    host().zrLogText("Velmora Map> Starting Velmora Map plugin ...");
    host().zrUpdateActiveWindow();

    RunState run;
    run.settings.accessMode =
        host().zrGetIntegerInput(dialogText(DialogKey::Mode), kModeDefault, kModeMinimum, kModeMaximum);
    // A mode outside 1..3 (a host that does not enforce the bounds) is
    // taken as a cancel.
    if (run.settings.accessMode <= 0 || run.settings.accessMode > kMaskVoxels) {
        host().zrLogText("Velmora Map> Exiting Velmora Map plugin ...");
        return false;
    }

    Step step = linkVtcs(run);
    if (step != Step::Continue)
        return returnValue(step);
    decideGlm(run);
    step = readFirstVtc(run);
    if (step != Step::Continue)
        return returnValue(step);
    step = labelUnits(run);
    if (step != Step::Continue)
        return returnValue(step);
    createResultStorage(run);

    if (run.settings.useGlm)
        deriveBetaCount(run);
    host().zrLogText("Velmora Map> Accessing protocol information ...");
    run.settings.lastBeta = run.settings.betaCount - 1;
    run.settings.firstBeta = 0;
    run.settings.singleTrial = false;
    run.settings.confidenceLevel = kConfidenceDefault;
    run.settings.returnToBaseline = true;

    for (int P = 0; P < run.vtcCount; P++) {
        step = runPass(run, P);
        if (step != Step::Continue)
            return returnValue(step);
    }

    host().zrShowBusyCursor();
    summarise(run);
    buildMaps(run);

    host().zrLogText("// Velmora Map> Done. Now, you can overlay the VRX maps.");
    host().zrClearMultiVTCAnalysis();
    host().zrStopBusyCursor();
    return true;  // run storage is released with `run`
}

}  // namespace

}  // namespace velmora::run

bool VelmoraMap::execute() { return velmora::run::runLatencyMapping(); }
