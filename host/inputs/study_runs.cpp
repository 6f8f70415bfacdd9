// The study's runs: events files and BOLD series.
#include <sstream>

#include "host/common/input_error.h"
#include "host/inputs/study_parts.h"

namespace velmora::cli {

namespace {

/// out[v * volumes + t] = in[t * voxels + v]: the file's time-major values
/// voxel-major, in tiles of 64 voxels x 64 volumes so that both sides are
/// read and written a cache line at a time.
void transposeToVoxelMajor(const float* in, int64_t voxels, int64_t volumes, float* out)
{
    constexpr int64_t kTile = 64;
    for (int64_t v0 = 0; v0 < voxels; v0 += kTile) {
        const int64_t v1 = v0 + kTile < voxels ? v0 + kTile : voxels;
        for (int64_t t0 = 0; t0 < volumes; t0 += kTile) {
            const int64_t t1 = t0 + kTile < volumes ? t0 + kTile : volumes;
            for (int64_t v = v0; v < v1; v++)
                for (int64_t t = t0; t < t1; t++)
                    out[v * volumes + t] = in[t * voxels + v];
        }
    }
}

/// Longest time course the plug-in fetches.
constexpr int kMaxVolumes = 10000;

}  // namespace

void loadRuns(const StudyInputs& inputs, Study& study)
{
    // Events first: they are small and their errors are the commonest.
    std::vector<RunEvents> events;
    for (const std::string& path : inputs.events)
        events.push_back(parseEvents(path, readInputText(inputs, path)));

    std::set<std::string> hostPaths;
    for (size_t r = 0; r < inputs.bold.size(); r++) {
        NiftiImage image = readInputImage(inputs, inputs.bold[r]);
        const std::string& path = image.path;
        if (image.dimensions < 4 || image.nt < 2)
            throw InputError(path, "not a 4D time series (" + std::to_string(image.nt) + " volume)");
        if (image.nt > kMaxVolumes)
            throw InputError(path, std::to_string(image.nt) + " volumes; at most " + std::to_string(kMaxVolumes) +
                                       " are supported");
        if (image.grid.voxelCount() > 2147483647 / 2)
            throw InputError(path, "grid " + gridText(image.grid) + " is too large");
        StudyRun run;
        run.boldPath = path;
        run.tr = resolveTr(image, inputs.trMs, study.warnings, r < inputs.sidecars.size() ? inputs.sidecars[r] : "",
                           inputs.glmFirBins > 0);
        if (r == 0) {
            study.grid = image.grid;
            study.volumes = int(image.nt);
            study.trMs = run.tr.ms;
        } else {
            if (image.grid.nx != study.grid.nx || image.grid.ny != study.grid.ny || image.grid.nz != study.grid.nz)
                throw InputError(path, "grid " + gridText(image.grid) + " differs from the first run's " +
                                           gridText(study.grid));
            if (!sameGrid(image.grid, study.grid))
                throw InputError(path, "affine differs from the first run's");
            if (image.nt != study.volumes)
                throw InputError(path, std::to_string(image.nt) + " volumes, the first run has " +
                                           std::to_string(study.volumes));
            if (run.tr.ms != study.trMs)
                throw InputError(path, "TR " + std::to_string(run.tr.ms) + " ms differs from the first run's " +
                                           std::to_string(study.trMs) + " ms");
        }
        run.hostPath =
            uniqueHostPath(path, host::kVtcPathBuffer - 1, "run-" + std::to_string(r + 1) + ".vtc", hostPaths);

        // Every onset must lie within the series (at or before its last volume).
        run.events = std::move(events[r]);
        const double lastVolumeMs = double(study.volumes - 1) * study.trMs;
        for (const Event& e : run.events.events)
            if (e.onsetMs > lastVolumeMs) {
                std::ostringstream why;
                why << "line " << e.line << ": onset " << e.onsetS << " s is after the last volume of " << run.boldPath
                    << " (" << lastVolumeMs / 1000.0 << " s)";
                throw InputError(run.events.path, why.str());
            }

        // Voxel-major time courses, as the host hands them out.
        const int64_t voxels = image.grid.voxelCount();
        const int64_t volumes = image.nt;
        run.timeCourses.resize(size_t(voxels * volumes));
        transposeToVoxelMajor(image.values.data(), voxels, volumes, run.timeCourses.data());
        std::vector<float>().swap(image.values);  // the time-major copy is no longer needed
        study.runs.push_back(std::move(run));
    }

    std::vector<RunEvents> allEvents;
    for (const StudyRun& run : study.runs)
        allEvents.push_back(run.events);
    study.conditions = conditionNames(allEvents);
}

}  // namespace velmora::cli
