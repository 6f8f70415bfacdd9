// The current GLM's deconvolution betas as the response source.
#include "common/run_dialogs.h"
#include "plugin/host_binding.h"
#include "plugin/run/run_state.h"
#include "plugin/run/run_text.h"

namespace velmora::run {

namespace {

/// First GLM map holding pass P's betas.
long firstBetaMap(const RunState& run, int P)
{
    const int betaCount = run.settings.betaCount;
    // With separation 1 every pass has its own run of betaCount maps, starting after the first
    // two: with 10 betas, pass 0 starts at map 2 and pass 2 at map 22. Otherwise all passes read
    // the same maps from 2 on.
    return run.glm.separation == 1 ? 2L + long(P) * betaCount : 2L;
}

}  // namespace

// The flag useGlm is raised only after every check has passed, so each early return leaves the run
// on the raw time courses instead of ending it. The flag can still be withdrawn by
// deriveBetaCount.
void decideGlm(RunState& run)
{
    RunSettings& s = run.settings;
    s.useGlm = false;
    run.glmMaps = host().zrGetGLMOfCurrentVMR(&run.glm);
    if (run.glmMaps == nullptr) {
        host().zrLogText("Velmora Map> GLM fits not available ...");
        return;
    }
    host().zrLogText("Velmora Map> GLM fits available ...");
    if (host().zrYesNoMessageBox(dialogText(DialogKey::UseGlm)) == 0)
        return;
    host().zrLogText("Velmora Map> GLM fits available. Using deconvolution beta values...");
    if (run.glm.studyCount != run.vtcCount) {
        host().zrLogText("Velmora Map> GLM format not valid. Different number of studies expected.");
        return;
    }
    if (run.glm.separation > 1) {
        host().zrLogText("Velmora Map> GLM format not valid. Separate subject option not allowed.");
        return;
    }
    s.useGlm = true;
}

// Takes one predictor per study off the total and, with separation 1, splits the rest evenly
// between the studies. For 42 predictors and 2 studies that gives (42 - 2) / 2 = 20 betas, or 40
// without separation. The driver sets lastBeta from the result, so this has to run first.
void deriveBetaCount(RunState& run)
{
    RunSettings& s = run.settings;
    const int predictors = run.glm.predictorCount;
    const int studies = run.glm.studyCount;
    if (run.glm.separation == 1)
        s.betaCount = int(double(predictors - studies) / double(studies));
    else
        s.betaCount = predictors - studies;
    if (s.betaCount < 1) {
        // No beta per study: nothing to fit; go on with the raw time courses.
        host().zrLogText("Velmora Map> GLM format not valid. No deconvolution betas found.");
        s.useGlm = false;
        s.betaCount = 2;
    }
}

void gatherBetas(RunState& run, PassData& pass)
{
    const int betaCount = run.settings.betaCount;
    const int voxels = run.selectedVoxelCount;
    const long mapSize = run.grid.voxelCount();
    const long firstMap = firstBetaMap(run, pass.P);
    const bool labelled = run.settings.accessMode != kMaskVoxels;

    pass.voxelBetas.create(0, betaCount - 1, 0, voxels - 1);
    pass.regionBetas.create(0, betaCount - 1, 0, run.voiCount - 1);

    for (int k = 0; k < voxels; k++) {
        const long v = run.selectedVoxels[size_t(k)];
        for (int b = 0; b < betaCount; b++) {
            // Maps lie one after another, so beta b of this pass starts (firstMap + b) whole maps
            // into the array. The factors are widened before multiplying because the product can
            // exceed an int.
            const float beta = run.glmMaps[size_t(firstMap + b) * size_t(mapSize) + size_t(v)];
            pass.voxelBetas[b][k] = beta;
            // Labels count from 1, matrix columns from 0. The sums rely on regionBetas starting at
            // zero and become means only in the region-based modes below.
            if (labelled)
                pass.regionBetas[b][run.voxelRegionLabels[k] - 1] += beta;
        }
    }
    if (run.settings.regionBased()) {
        for (int b = 0; b < betaCount; b++)
            for (int r = 0; r < run.voiCount; r++)
                pass.regionBetas[b][r] = float(double(pass.regionBetas[b][r]) / double(pass.regionVoxelCounts[r]));
    }
}

Step askDataPoints(RunState& run)
{
    RunSettings& s = run.settings;
    const int first =
        host().zrGetIntegerInput(dialogText(DialogKey::FirstBeta), kFirstBetaDefault, kFirstBetaMinimum, s.betaCount);
    int last = s.betaCount;
    // Without a valid first point the second question is skipped; firstBeta then falls below 0 and
    // the check below ends the run.
    if (first > 0) {
        last = host().zrGetIntegerInput(dialogText(DialogKey::LastBeta), s.betaCount, first, s.betaCount);
    }
    // The dialogs count from 1, the stored indices from 0 with both ends included: answers 3 and
    // 12 become 2 and 11, ten points to fit.
    s.firstBeta = first - 1;
    s.lastBeta = last - 1;
    // Besides a cancel (below 0), an interval that is empty, reversed or
    // beyond the betas (a host that does not enforce the bounds) is refused.
    if (s.firstBeta < 0 || s.lastBeta < 0 || s.lastBeta < s.firstBeta || s.lastBeta > s.betaCount - 1) {
        host().zrLogText("Velmora Map> Incorrect value interval for deconvolution beta plots. Exiting plugin.");
        return Step::Return0;
    }
    return Step::Continue;
}

// Fills only firstBeta to lastBeta; the other entries keep their old content, which is harmless
// because the fit starts at firstBeta and covers just that interval.
void prepareBetaResponse(const RunState& run, const PassData& pass, int unit, FloatVector& betaResponse)
{
    const RunSettings& s = run.settings;
    const int c = unit - 1;
    const FloatMatrix& betas = s.regionBased() ? pass.regionBetas : pass.voxelBetas;
    for (int b = s.firstBeta; b <= s.lastBeta; b++)
        betaResponse[b] = betas[b][c] / 100.0f;
}

}  // namespace velmora::run
