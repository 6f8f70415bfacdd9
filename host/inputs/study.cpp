// Loading and checking a study.
#include "host/inputs/study.h"

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "host/analysis/deconvolution_glm.h"
#include "host/inputs/input_error.h"
#include "host/inputs/roi_names.h"

namespace velmora::cli {

namespace {

/// Longest time course the plug-in fetches.
constexpr int kMaxVolumes = 10000;
/// Region labels are bytes in the plug-in.
constexpr size_t kMaxRois = 255;

std::string gridText(const NiftiGrid& g)
{
    return std::to_string(g.nx) + "x" + std::to_string(g.ny) + "x" + std::to_string(g.nz);
}

void requireOnGrid(const NiftiImage& image, const NiftiGrid& bold, const std::string& what)
{
    if (image.nt != 1)
        throw InputError(image.path, what + " must be 3D, it has " + std::to_string(image.nt) + " volumes");
    if (image.grid.nx != bold.nx || image.grid.ny != bold.ny || image.grid.nz != bold.nz)
        throw InputError(image.path, "grid " + gridText(image.grid) + " is not the BOLD grid " + gridText(bold));
    if (!sameGrid(image.grid, bold))
        throw InputError(image.path, "affine differs from the BOLD series' affine (not on the BOLD grid)");
}

std::string uniqueHostPath(const std::string& path, size_t maxLength, const std::string& alias,
                           std::set<std::string>& used)
{
    std::string p = path.size() <= maxLength ? path : alias;
    for (int n = 2; used.count(p) != 0; n++)
        p = alias + "#" + std::to_string(n);
    used.insert(p);
    return p;
}

}  // namespace

Study loadStudy(const StudyInputs& inputs)
{
    Study study;
    if (inputs.bold.empty())
        throw InputError("--bold", "at least one BOLD series is needed");
    if (inputs.events.size() != inputs.bold.size())
        throw InputError("--events", std::to_string(inputs.events.size()) + " given for " +
                                         std::to_string(inputs.bold.size()) +
                                         " --bold series; give one events.tsv per series, in the same order");
    if (!inputs.roiNames.empty() && inputs.rois.empty())
        throw InputError("--roi-names", "needs --rois FILE");
    if (inputs.glmFirBins < 0)
        throw InputError("--glm-fir", "the number of bins must be positive");

    // Events first: they are small and their errors are the commonest.
    std::vector<RunEvents> events;
    for (const std::string& path : inputs.events)
        events.push_back(readEvents(path));

    std::set<std::string> hostPaths;
    for (size_t r = 0; r < inputs.bold.size(); r++) {
        NiftiImage image = readNifti(inputs.bold[r]);
        const std::string& path = image.path;
        if (image.dimensions < 4 || image.nt < 2)
            throw InputError(path, "not a 4D time series (" + std::to_string(image.nt) + " volume)");
        if (image.nt > kMaxVolumes)
            throw InputError(path, std::to_string(image.nt) + " volumes; at most " +
                                       std::to_string(kMaxVolumes) + " are supported");
        if (image.grid.voxelCount() > 2147483647 / 2)
            throw InputError(path, "grid " + gridText(image.grid) + " is too large");
        StudyRun run;
        run.boldPath = path;
        run.tr = resolveTr(image, inputs.trMs, study.warnings);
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
        run.hostPath = uniqueHostPath(path, host::kVtcPathBuffer - 1, "run-" + std::to_string(r + 1) + ".vtc",
                                      hostPaths);

        // Every onset must lie within the series (at or before its last volume).
        run.events = std::move(events[r]);
        const double lastVolumeMs = double(study.volumes - 1) * study.trMs;
        for (const Event& e : run.events.events)
            if (e.onsetMs > lastVolumeMs) {
                std::ostringstream why;
                why << "line " << e.line << ": onset " << e.onsetS << " s is after the last volume of "
                    << run.boldPath << " (" << lastVolumeMs / 1000.0 << " s)";
                throw InputError(run.events.path, why.str());
            }

        // Voxel-major time courses, as the host hands them out.
        const int64_t voxels = image.grid.voxelCount();
        const int64_t volumes = image.nt;
        run.timeCourses.resize(size_t(voxels * volumes));
        for (int64_t t = 0; t < volumes; t++)
            for (int64_t v = 0; v < voxels; v++)
                run.timeCourses[size_t(v * volumes + t)] = image.values[size_t(t * voxels + v)];
        study.runs.push_back(std::move(run));
    }

    std::vector<RunEvents> allEvents;
    for (const StudyRun& run : study.runs)
        allEvents.push_back(run.events);
    study.conditions = conditionNames(allEvents);

    if (!inputs.rois.empty()) {
        const NiftiImage labels = readNifti(inputs.rois);
        requireOnGrid(labels, study.grid, "the ROI label image");
        std::map<int, std::vector<int64_t>> voxels;
        for (size_t v = 0; v < labels.values.size(); v++) {
            const float value = labels.values[v];
            if (value == 0.0f)
                continue;
            if (!(value > 0) || value != std::floor(value) || value > 1e9f) {
                std::ostringstream why;
                why << "label " << value << " at voxel " << v << " is not a whole number >= 0";
                throw InputError(labels.path, why.str());
            }
            voxels[int(value)].push_back(int64_t(v));
        }
        if (voxels.empty())
            throw InputError(labels.path, "no labelled voxel (every value is 0)");
        if (voxels.size() > kMaxRois)
            throw InputError(labels.path, std::to_string(voxels.size()) + " labels; at most " +
                                              std::to_string(kMaxRois) + " regions can be told apart");
        std::map<int, std::string> names;
        if (!inputs.roiNames.empty())
            names = readRoiNames(inputs.roiNames);
        for (auto& [label, list] : voxels) {
            StudyRoi roi;
            roi.label = label;
            if (inputs.roiNames.empty()) {
                roi.name = defaultRoiName(label);
            } else {
                const auto it = names.find(label);
                if (it == names.end())
                    throw InputError(inputs.roiNames, "no row for label " + std::to_string(label) + " of " +
                                                          labels.path);
                roi.name = it->second;
            }
            roi.voxels = std::move(list);
            study.rois.push_back(std::move(roi));
        }
        study.haveRois = true;
    }

    if (!inputs.mask.empty()) {
        const NiftiImage mask = readNifti(inputs.mask);
        requireOnGrid(mask, study.grid, "the mask");
        study.mask.resize(mask.values.size());
        size_t selected = 0;
        for (size_t v = 0; v < mask.values.size(); v++) {
            study.mask[v] = mask.values[v] != 0.0f ? 1 : 0;
            selected += study.mask[v];
        }
        if (selected == 0)
            throw InputError(mask.path, "the mask selects no voxel (every value is 0)");
        std::set<std::string> used;
        study.maskHostPath = uniqueHostPath(mask.path, host::kMaskPathBuffer - 1, "mask.msk", used);
    }

    if (!inputs.anat.empty()) {
        const NiftiImage anat = readNifti(inputs.anat);
        if (anat.nt != 1)
            throw InputError(anat.path, "the anatomical volume must be 3D, it has " + std::to_string(anat.nt) +
                                            " volumes");
        study.anatomy = sampleOnGrid(anat, study.grid);
        study.anatomyPath = anat.path;
    }

    if (inputs.glmFirBins > 0)
        checkDeconvolutionDesign(study, inputs.glmFirBins);
    return study;
}

void fillWorkspace(Study& study, int glmFirBins, host::Workspace& ws)
{
    ws.vmrOpen = true;
    if (glmFirBins > 0)
        ws.glm = fitDeconvolutionGlm(study, glmFirBins);
    ws.vtcs.clear();
    for (StudyRun& run : study.runs) {
        host::Vtc vtc;
        vtc.path = run.hostPath;
        vtc.volumes = study.volumes;
        vtc.tr = study.trMs;
        vtc.xStart = 0;
        vtc.xEnd = int32_t(study.grid.nx);
        vtc.yStart = 0;
        vtc.yEnd = int32_t(study.grid.ny);
        vtc.zStart = 0;
        vtc.zEnd = int32_t(study.grid.nz);
        vtc.resolution = 1;
        vtc.dataType = 2;
        vtc.timeCourses = std::move(run.timeCourses);
        vtc.protocol.timeUnit = 2;
        for (const std::string& name : study.conditions)
            vtc.protocol.conditions.push_back({name, conditionOnsetsMs(run.events, name)});
        ws.vtcs.push_back(std::move(vtc));
    }
    ws.vois = host::VoiSet{};
    ws.vois.defined = study.haveRois;
    ws.vois.referenceSpace = 0;
    const int64_t nx = study.grid.nx, ny = study.grid.ny;
    for (const StudyRoi& roi : study.rois) {
        host::Voi voi;
        voi.name = roi.name;
        for (int64_t v : roi.voxels)
            voi.add(int32_t(v % nx), int32_t((v / nx) % ny), int32_t(v / (nx * ny)));
        ws.vois.vois.push_back(std::move(voi));
    }
    ws.maskFiles.clear();
    if (!study.mask.empty())
        ws.maskFiles[study.maskHostPath] = study.mask;
    ws.vmrVoxels = std::move(study.anatomy);
    ws.vmrSource = ws.vmrVoxels.empty() ? std::string() : study.anatomyPath;
}

}  // namespace velmora::cli
