// Reading a voxel-mode run back from the workspace.
#include "host/analysis/run_replay.h"

#include <algorithm>

#include "common/run_dialogs.h"

namespace velmora::analysis {

namespace {

using AnswerKey = velmora::DialogKey;

}  // namespace

const char* const kNotVoxelBased = "the run was not voxel-based";

std::optional<ReplayedRun> replayVoxelRun(const host::Workspace& ws, std::string& why)
{
    ReplayedRun run;
    EstimationSettings& s = run.settings;
    int referenceCondition = 0;
    bool declinedInterpolation = false;
    bool usedGlm = false;
    for (const host::Dialog& d : ws.dialogs) {
        const double a = d.answered;
        switch (velmora::findDialog(d.kind, d.text)) {
        case AnswerKey::Mode: run.accessMode = int(a); break;
        case AnswerKey::Condition: referenceCondition = int(a) - 1; break;
        case AnswerKey::Factor: s.interpolationFactor = int(a); break;
        case AnswerKey::Interpolate: declinedInterpolation = a == 0; break;
        case AnswerKey::Window: s.timeWindowMs = float(a); break;
        case AnswerKey::SingleTrial: s.singleTrial = a != 0; break;
        case AnswerKey::Confidence: s.confidenceLevel = float(a); break;
        case AnswerKey::ReturnToBaseline: s.returnToBaseline = a != 0; break;
        case AnswerKey::FirstBeta: usedGlm = true; break;  // asked only when the betas are used
        default: break;
        }
    }
    if (declinedInterpolation)
        s.interpolationFactor = 1;
    if (run.accessMode != 2 && run.accessMode != 3) {
        why = kNotVoxelBased;
        return std::nullopt;
    }
    if (usedGlm) {
        why = "the responses came from the GLM's betas, not from single trials";
        return std::nullopt;
    }
    if (ws.analysedVtcs.empty()) {
        why = "no series was linked";
        return std::nullopt;
    }
    std::vector<const host::Vtc*> series;
    for (const std::string& path : ws.analysedVtcs) {
        const host::Vtc* v = nullptr;
        for (const host::Vtc& candidate : ws.vtcs)
            if (candidate.path == path)
                v = &candidate;
        if (v == nullptr || referenceCondition < 0 || size_t(referenceCondition) >= v->protocol.conditions.size()) {
            why = "a linked series or its reference condition is unknown";
            return std::nullopt;
        }
        series.push_back(v);
    }
    const host::Vtc& first = *series.front();
    run.condition = first.protocol.conditions[size_t(referenceCondition)].name;
    run.study.volumes = first.volumes;
    run.study.trMs = first.tr;
    const long voxels = first.voxelCount();
    for (const host::Vtc* v : series) {
        if (v->voxelCount() != voxels || v->volumes != first.volumes) {
            why = "the linked series differ in grid or volume count";
            return std::nullopt;
        }
        PassSeries pass;
        pass.held = v;
        pass.onsetsMs = v->protocol.conditions[size_t(referenceCondition)].onsetsMs;
        run.study.passes.push_back(std::move(pass));
    }

    // The selected voxels in increasing voxel index, the plug-in's unit order.
    const std::vector<unsigned char> selected =
        host::analysedVoxels(ws, run.accessMode, first.dimX(), first.dimY(), first.dimZ());
    for (long v = 0; v < voxels; v++)
        if (selected[size_t(v)])
            run.study.voxels.push_back(v);
    if (run.study.voxels.empty()) {
        why = "no voxel was selected";
        return std::nullopt;
    }
    return run;
}

}  // namespace velmora::analysis
