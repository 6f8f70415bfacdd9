// Reading a voxel-mode run back from the workspace.
#include "host/analysis/run_replay.h"

#include <algorithm>

#include "common/region_limit.h"
#include "common/run_dialogs.h"

namespace velmora::analysis {

namespace {

using AnswerKey = velmora::DialogKey;

/// The regions' mean time courses as the plug-in gathers them: per region
/// the float sum of its voxels' values in voxel order, divided by its voxel
/// count in double and stored as float; the units become the regions.
void gatherRegions(ReplayedRun& run, const std::vector<unsigned char>& labels, size_t regions)
{
    const int volumes = run.study.volumes;
    std::vector<float> series(static_cast<size_t>(volumes));
    for (PassSeries& pass : run.study.passes) {
        std::vector<float>& means = run.regionTimeCourses.emplace_back(regions * size_t(volumes), 0.0f);
        std::vector<int> counts(regions, 0);
        for (int64_t v : run.study.voxels) {
            // Labels are 1-based and region rows 0-based. Each listed voxel must have a label from
            // 1 to regions; a 0 would wrap to a huge index.
            const size_t r = size_t(labels[size_t(v)]) - 1;
            if (!pass.held->copyTimeCourse(v, series.data()))
                std::fill(series.begin(), series.end(), 0.0f);
            // An unreadable voxel still counts, so its zeros pull the region's mean towards 0.
            counts[r]++;
            for (int t = 0; t < volumes; t++)
                means[r * size_t(volumes) + size_t(t)] += series[size_t(t)];
        }
        for (size_t r = 0; r < regions; r++)
            for (int t = 0; t < volumes; t++) {
                float& m = means[r * size_t(volumes) + size_t(t)];
                m = float(double(m) / double(counts[r]));
            }
        pass.held = nullptr;
        // The pass now points into the buffer held by run.regionTimeCourses, which must stay alive
        // and keep its size for as long as the pass is used. With held cleared, the workspace's
        // series is no longer referred to.
        pass.timeCourses = means.data();
    }
    // Replaced only after the last pass, because the loop above walks the original voxel list for
    // each one.
    run.study.voxels.clear();
    for (size_t r = 0; r < regions; r++)
        run.study.voxels.push_back(int64_t(r));
}

}  // namespace

const char* const kNotVoxelBased = "the run was not voxel-based";

namespace {

// Returns nothing and sets why at the first condition that fails; on success why is left
// untouched.
std::optional<ReplayedRun> replay(const host::Workspace& ws, bool voxelsOnly, std::string& why)
{
    ReplayedRun run;
    EstimationSettings& s = run.settings;
    // The dialog's answer is 1-based. An answer of 0 becomes -1 and is refused where the series
    // are looked up; without an answer the first condition is used.
    int referenceCondition = 0;
    bool declinedInterpolation = false;
    bool usedGlm = false;
    // When a question occurs more than once, the later answer replaces the earlier one.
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
    // Applied after the loop so that a declined interpolation wins whichever dialog came first: a
    // factor of 10 with a declined interpolation ends as 1.
    if (declinedInterpolation)
        s.interpolationFactor = 1;
    // Comes before the range check, so with voxelsOnly a missing mode is also reported as
    // kNotVoxelBased.
    if (voxelsOnly && run.accessMode != 2 && run.accessMode != 3) {
        why = kNotVoxelBased;
        return std::nullopt;
    }
    if (run.accessMode < 1 || run.accessMode > 3) {
        why = "the run chose no access mode";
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
        // The search does not stop at a match, so the last series with this path is taken.
        for (const host::Vtc& candidate : ws.vtcs)
            if (candidate.path == path)
                v = &candidate;
        if (v == nullptr || referenceCondition < 0 || size_t(referenceCondition) >= v->protocol.conditions.size()) {
            why = "a linked series or its reference condition is unknown";
            return std::nullopt;
        }
        series.push_back(v);
    }
    // The first linked series supplies the condition name, volume count, TR and grid for the whole
    // run.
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
        // Points into the workspace, not to a copy, so in modes 2 and 3 the workspace must outlive
        // the returned run.
        pass.held = v;
        pass.onsetsMs = v->protocol.conditions[size_t(referenceCondition)].onsetsMs;
        run.study.passes.push_back(std::move(pass));
    }
    run.referenceCondition = referenceCondition;
    for (const host::Condition& c : first.protocol.conditions) {
        run.conditions.push_back(c.name);
        // Indexed as onsets[condition][pass]. Conditions are matched to the first series by name,
        // and a pass without that name gets an empty list so that the pass indices stay aligned
        // with study.passes.
        std::vector<std::vector<int32_t>>& perPass = run.onsets.emplace_back();
        for (const host::Vtc* v : series) {
            const host::Condition* same = nullptr;
            for (const host::Condition& candidate : v->protocol.conditions)
                if (candidate.name == c.name)
                    same = &candidate;
            perPass.push_back(same != nullptr ? same->onsetsMs : std::vector<int32_t>{});
        }
    }

    // The selected voxels in increasing voxel index, the plug-in's unit order.
    // Labels: the 1-based VOI number in modes 1 and 2, any non-zero mask
    // byte in mode 3.
    const std::vector<unsigned char> selected =
        host::analysedVoxels(ws, run.accessMode, first.dimX(), first.dimY(), first.dimZ(), true);
    // Mode 3 selects by mask and has no named regions. In the other modes the names stop at
    // kMaxRegions.
    const size_t regions = run.accessMode == 3 ? 0 : std::min(ws.vois.vois.size(), size_t(kMaxRegions));
    for (size_t r = 0; r < regions; r++)
        run.regionNames.push_back(ws.vois.vois[r].name);
    for (long v = 0; v < voxels; v++)
        if (selected[size_t(v)])
            run.study.voxels.push_back(v);
    if (run.study.voxels.empty()) {
        why = "no voxel was selected";
        return std::nullopt;
    }
    // Has to come last, since it turns the voxel list into region indices and drops the link to
    // the series. In modes 2 and 3 the units remain voxels.
    if (run.accessMode == 1)
        gatherRegions(run, selected, regions);
    return run;
}

}  // namespace

std::optional<ReplayedRun> replayVoxelRun(const host::Workspace& ws, std::string& why)
{
    return replay(ws, true, why);
}

// Also accepts mode 1, where the units of the returned study are regions rather than voxels.
std::optional<ReplayedRun> replayRun(const host::Workspace& ws, std::string& why) { return replay(ws, false, why); }

}  // namespace velmora::analysis
