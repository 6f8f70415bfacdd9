// Loading and checking a study, and putting it into the workspace.
#include "host/inputs/study.h"

#include <exception>

#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/inputs/study_parts.h"
#include "host/nifti/image_formats.h"

namespace velmora::cli {

// Assembles a study from the user's inputs and then fills the workspace from it, with helpers that
// the loaders of the runs, regions, mask and anatomy share. loadStudy settles the grid first,
// because the regions and the mask are compared with it; readableVoxels then merges those two into
// the list of voxels whose time courses are kept. fillWorkspace moves the series and the anatomy
// out of the study, so it has to come last.
image::Image readInputImage(const StudyInputs& inputs, const std::string& path)
{
    if (inputs.readImage)
        if (std::optional<image::Image> given = inputs.readImage(path))
            return std::move(*given);
    return image::readImage(path);
}

// Unlike readInputImage, this has no fallback to disk once a reader is set: the reader must answer
// for every name it is given.
std::string readInputText(const StudyInputs& inputs, const std::string& path)
{
    return inputs.readText ? inputs.readText(path) : readTextFile(path);
}

std::string nonFiniteText(int64_t count)
{
    return std::to_string(count) + (count == 1 ? " voxel holds" : " voxels hold") + " NaN or infinity";
}

std::string gridText(const image::Grid& g)
{
    return std::to_string(g.nx) + "x" + std::to_string(g.ny) + "x" + std::to_string(g.nz);
}

void requireOnGrid(const image::Image& image, const image::Grid& bold, const std::string& what)
{
    if (image.nt != 1)
        throw InputError(image.path, what + " must be 3D, it has " + std::to_string(image.nt) + " volumes");
    // Dimensions are compared before the affine so that a size mismatch is reported with both
    // sizes.
    if (image.grid.nx != bold.nx || image.grid.ny != bold.ny || image.grid.nz != bold.nz)
        throw InputError(image.path, "grid " + gridText(image.grid) + " is not the BOLD grid " + gridText(bold));
    if (!sameGrid(image.grid, bold))
        throw InputError(image.path, "affine differs from the BOLD series' affine (not on the BOLD grid)");
}

std::string uniqueHostPath(const std::string& path, size_t maxLength, const std::string& alias,
                           std::set<std::string>& used)
{
    std::string p = path.size() <= maxLength ? path : alias;
    // The suffix goes on the alias even when the path itself was short enough. If run 2 repeats
    // the path of run 1, it becomes "run-2.vtc#2". The result is not measured again, so the alias
    // must leave room for the suffix.
    for (int n = 2; used.count(p) != 0; n++)
        p = alias + "#" + std::to_string(n);
    used.insert(p);
    return p;
}

std::vector<int64_t> readableVoxels(const Study& study)
{
    const int64_t voxels = study.grid.voxelCount();
    std::vector<int64_t> out;
    if (study.rois.empty() && study.mask.empty()) {
        out.resize(size_t(voxels));
        for (int64_t v = 0; v < voxels; v++)
            out[size_t(v)] = v;
        return out;
    }
    // One flag per voxel lists a voxel shared by several regions or the mask only once, and gives
    // increasing order without a sort.
    std::vector<unsigned char> readable(size_t(voxels), 0);
    for (const StudyRoi& roi : study.rois)
        for (const int64_t v : roi.voxels)
            readable[size_t(v)] = 1;
    for (size_t v = 0; v < study.mask.size(); v++)
        readable[v] |= study.mask[v];
    for (int64_t v = 0; v < voxels; v++)
        if (readable[size_t(v)] != 0)
            out.push_back(v);
    return out;
}

Study loadStudy(const StudyInputs& inputs)
{
    Study study;
    if (inputs.bold.empty())
        throw InputError("--bold", "at least one BOLD series is needed");
    // study.runs gets one entry per events file and loadRunSeries uses its index on inputs.bold,
    // so the counts must agree.
    if (inputs.events.size() != inputs.bold.size())
        throw InputError("--events", std::to_string(inputs.events.size()) + " given for " +
                                         std::to_string(inputs.bold.size()) +
                                         " --bold series; give one events.tsv per series, in the same order");
    if (!inputs.roiNames.empty() && inputs.rois.empty())
        throw InputError("--roi-names", "needs --rois FILE");
    if (inputs.glmFirBins < 0)
        throw InputError("--glm-fir", "the number of bins must be positive");

    // The series are read once the voxels the runs can read are known (the
    // regions' and the mask's); their errors come first, as when every
    // series was read before the regions and the mask.
    std::vector<RunSource> sources;
    openRuns(inputs, study, sources);
    std::exception_ptr regionsOrMask;
    try {
        loadRegions(inputs, study);
        loadMask(inputs, study);
    } catch (...) {
        // Held back rather than thrown, so that loadRunSeries can still report a series' own error
        // first; it keeps no time courses in that case.
        regionsOrMask = std::current_exception();
    }
    loadRunSeries(inputs, study, sources, regionsOrMask != nullptr);
    if (regionsOrMask)
        std::rethrow_exception(regionsOrMask);
    loadAnatomy(inputs, study);
    return study;
}

void fillWorkspace(Study& study, host::Workspace& ws)
{
    ws.vmrOpen = true;
    ws.vtcs.clear();
    for (StudyRun& run : study.runs) {
        host::Vtc vtc;
        // Assigns just the HeldSeries base of the Vtc, taking over the run's buffers without a
        // copy; the remaining fields are set below.
        static_cast<host::HeldSeries&>(vtc) = std::move(run.series);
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
        vtc.protocol.timeUnit = 2;
        // Every condition is added to each run, so that a condition has the same position in all
        // protocols.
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
        // Inverts v = x + nx*(y + ny*z). With nx = 4 and ny = 3, voxel 17 gives x = 1, y = 4 % 3 =
        // 1 and z = 17 / 12 = 1.
        for (int64_t v : roi.voxels)
            voi.add(int32_t(v % nx), int32_t((v / nx) % ny), int32_t(v / (nx * ny)));
        ws.vois.vois.push_back(std::move(voi));
    }
    ws.maskFiles.clear();
    if (!study.mask.empty())
        ws.maskFiles[study.maskHostPath] = study.mask;
    ws.vmrVoxels = std::move(study.anatomy);
    // Tests the workspace's copy, since study.anatomy has just been moved from.
    ws.vmrSource = ws.vmrVoxels.empty() ? std::string() : study.anatomyPath;
}

}  // namespace velmora::cli
