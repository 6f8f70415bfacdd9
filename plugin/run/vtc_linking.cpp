// VTC linking, the first VTC's header, the labelling of the units and the
// gathering of each pass's time courses.
#include <cmath>

#include "common/region_limit.h"
#include "common/run_dialogs.h"
#include "plugin/host_binding.h"
#include "plugin/run/run_state.h"
#include "plugin/run/run_text.h"

namespace velmora::run {

namespace {

/// Size of the path buffer handed to the VTC dialog (300 characters + NUL).
constexpr std::size_t kVtcPathBuffer = 301;
/// Size of the path buffer handed to the mask dialog (99 characters + NUL).
constexpr std::size_t kMaskPathBuffer = 100;

/// Grid index of a VOI coordinate: (c - start) / resolution in single
/// precision, rounded half up, clamped into 0..dim-1.
int gridIndex(int c, int start, int resolution, int dim)
{
    // The subtraction stays in integers and only the quotient is a float. With start 57,
    // resolution 3 and dim 58, c = 58 gives 0.33 and cell 0, c = 59 gives 0.67 and cell 1, and c =
    // 300 gives 81, which is clamped to the last cell, 57.
    const float g = float(c - start) / float(resolution);
    const float rounded = std::floor(g + 0.5f);
    // Clamp before converting, so that far-away coordinates cannot overflow.
    if (rounded < 0.0f)
        return 0;
    if (rounded > float(dim - 1))
        return dim - 1;
    return int(rounded);
}

/// Counts the non-zero cells, records the selected voxels in unit order and
/// logs their number.
void countSelectedVoxels(RunState& run)
{
    // The z, y, x nesting fixes the numbering of the voxels. labelUnits walks the grid in the same
    // order, so entry k of selectedVoxels and entry k of voxelRegionLabels are the same voxel;
    // changing one nesting alone would pair time courses with the wrong labels.
    const GridGeometry& g = run.grid;
    run.selectedVoxels.clear();
    for (int z = 0; z < g.dimZ; z++)
        for (int y = 0; y < g.dimY; y++)
            for (int x = 0; x < g.dimX; x++)
                if (run.labels[x][y][z] != 0)
                    run.selectedVoxels.push_back(g.index(x, y, z));
    run.selectedVoxelCount = int(run.selectedVoxels.size());
    logLine(kCountLineBuffer, "Velmora Map>  Number of masked voxels in the VTC: %i", run.selectedVoxelCount);
}

// Projects the VOI coordinates onto the VTC grid and writes the VOI number into each cell they
// hit. A missing or empty VOI list ends the run with Return0; a negative count, or VOIs without a
// single voxel, ends it with Return1.
Step labelFromVois(RunState& run)
{
    VOIsInfo vois{};
    if (host().zrGetVOIs(&vois) == 0) {
        logLine(kCountLineBuffer, "Velmora Map>  Impossible to find VOI definition: %i", 0);
        return Step::Return0;
    }
    run.voiCount = vois.count;
    logLine(kCountLineBuffer, "Velmora Map>  Number of VOIs defined: %i", run.voiCount);
    if (run.voiCount == 0)
        return Step::Return0;
    if (run.voiCount < 0) {
        logLine(kCountLineBuffer, "Velmora Map>  Number of selected VMR voxels: %i", 0);
        return Step::Return1;
    }
    if (run.voiCount > kMaxRegions) {
        // Labels are bytes: VOI 256 would read as "not selected" and VOI 257
        // as VOI 1. Only the first kMaxRegions are analysed.
        logLine(kCountLineBuffer, "Velmora Map>  Only the first %i VOIs can be analysed; VOIs %i to %i are ignored.",
                kMaxRegions, kMaxRegions + 1, run.voiCount);
        // The count itself is lowered, not just the loop bound, because unitCount and the region
        // arrays are sized from it later.
        run.voiCount = kMaxRegions;
    }

    const VTCHeader& h = run.header;
    const GridGeometry& g = run.grid;
    const bool reflected = (vois.referenceSpace == 3);
    long totalVmrVoxels = 0;
    for (int v = 0; v < run.voiCount; v++) {
        VOIInfo voi{};
        // A VOI without voxels is skipped but keeps its number, so label v + 1 still leads back to
        // the host's VOI v, as readVoiRecord assumes with unit - 1.
        const int* coords = host().zrGetVOI(v, &voi);
        if (voi.voxelCount <= 0 || coords == nullptr)
            continue;
        for (long i = 0; i < voi.voxelCount; i++) {
            const int c0 = coords[3 * i], c1 = coords[3 * i + 1], c2 = coords[3 * i + 2];
            // In reference space 3 the axes are permuted as well as mirrored about 128: the triple
            // (100, 120, 90) becomes x = 128 - 120 = 8, y = 128 - 90 = 38, z = 128 - 100 = 28.
            const int x = reflected ? 128 - c1 : c0;
            const int y = reflected ? 128 - c2 : c1;
            const int z = reflected ? 128 - c0 : c2;
            const int gx = gridIndex(x, h.XStart, h.resolution, g.dimX);
            const int gy = gridIndex(y, h.YStart, h.resolution, g.dimY);
            const int gz = gridIndex(z, h.ZStart, h.resolution, g.dimZ);
            // The + 1 keeps 0 free for "not selected". Where VOIs share a cell the later one
            // overwrites the earlier. Several VMR voxels can fall into one cell, so the masked
            // voxel count logged later can be smaller than totalVmrVoxels.
            run.labels[gx][gy][gz] = static_cast<unsigned char>(v + 1);
        }
        totalVmrVoxels += voi.voxelCount;
    }
    logLine(kCountLineBuffer, "Velmora Map>  Number of selected VMR voxels: %li", totalVmrVoxels);
    // Since gridIndex clamps instead of rejecting, one VOI voxel is enough to leave at least one
    // cell selected after this test.
    if (totalVmrVoxels == 0)
        return Step::Return1;
    countSelectedVoxels(run);
    return Step::Continue;
}

// Copies the mask bytes into the labels unchanged, so a non-zero byte selects its voxel. The mask
// is read through the VTC grid's index, x running fastest, and must therefore have that layout.
Step labelFromMask(RunState& run)
{
    char maskPath[kMaskPathBuffer] = {};
    host().zrGetOpenFileName(dialogText(DialogKey::Mask), "", kMaskFilter, maskPath);
    maskPath[kMaskPathBuffer - 1] = '\0';
    if (host().zrLoadMaskToCurrentVMR(maskPath) == 0) {
        host().zrLogText("Velmora Map> Mask not valid! Exiting plugin...");
        return Step::Return1;
    }
    const unsigned char* mask = host().zrGetMaskOfCurrentVMR();
    if (mask == nullptr) {
        host().zrLogText("Velmora Map> Mask not valid! Exiting plugin...");
        return Step::Return1;
    }
    const GridGeometry& g = run.grid;
    for (int z = 0; z < g.dimZ; z++)
        for (int y = 0; y < g.dimY; y++)
            for (int x = 0; x < g.dimX; x++)
                run.labels[x][y][z] = mask[g.index(x, y, z)];
    countSelectedVoxels(run);
    return Step::Continue;
}

/// Loads the linked VTC's data with the getter of the first VTC's type.
void loadVtcData(const RunState& run)
{
    // The getters' results are dropped: the series are fetched voxel by voxel in
    // gatherTimeCourses.
    if (run.header.dataType == 2)
        host().zrGetVTCFloatDataOfCurrentVMR();
    else
        host().zrGetVTCIntDataOfCurrentVMR();
}

}  // namespace

Step linkVtcs(RunState& run)
{
    // Starts from an empty host list, so that a VTC's position there matches its index in
    // vtcPaths; the later passes address VTCs by that index.
    host().zrClearMultiVTCAnalysis();
    int n = 0;
    while (n < kMaxVtcs) {
        const std::string prompt = boundedText(kVtcPathBuffer, dialogText(DialogKey::Vtc), n + 1);
        char path[kVtcPathBuffer] = {};
        if (host().zrGetOpenFileName(prompt.c_str(), "", kVtcFilter, path) == 0)
            break;
        path[kVtcPathBuffer - 1] = '\0';
        // Only an accepted file advances n. After a refusal the dialog comes back with the same
        // number, and the loop ends when the dialog returns 0 or the limit is reached.
        if (host().zrAddVTCRefForMultiVTCAnalysis(path) != 0) {
            run.vtcPaths.emplace_back(path);
            logLine(kChoiceLineBuffer, "Velmora Map> Accessing VTC n. %i: %s", n + 1, path);
            n++;
        } else {
            logLine(kChoiceLineBuffer, "Velmora Map> Cannot access VTC : %s", path);
        }
    }
    if (n == kMaxVtcs)
        logLine(kCountLineBuffer, "Velmora Map> At most %i VTCs can be linked: no further VTC is asked for.", kMaxVtcs);
    logLine(kCountLineBuffer, "Velmora Map> Total number of linked VTCs : %i", n);
    run.vtcCount = n;
    return n == 0 ? Step::Return1 : Step::Continue;
}

Step readFirstVtc(RunState& run)
{
    host().zrLinkVTCToCurrentVMR(run.vtcPaths[0].c_str(), 0);
    // The header has to be read before loadVtcData, which chooses its getter from
    // run.header.dataType.
    host().zrGetHeaderOfVTCOfCurrentVMR(&run.header);
    loadVtcData(run);
    const VTCHeader& h = run.header;
    if (h.validity == -1) {
        host().zrLogText("Velmora Map>  Could not get the first VTC!");
        return Step::Return0;
    }
    // Tested ahead of the other grid checks because the dimensions below are divided by it.
    if (h.resolution <= 0) {
        host().zrLogText("Velmora Map>  The first VTC has no usable grid (resolution, box, volumes or TR)!");
        return Step::Return0;
    }
    // Integer division drops an incomplete last cell: a box from 57 to 231 at resolution 3 gives
    // 58 cells, and one ending at 232 gives 58 too.
    run.grid.dimX = (h.XEnd - h.XStart) / h.resolution;
    run.grid.dimY = (h.YEnd - h.YStart) / h.resolution;
    run.grid.dimZ = (h.ZEnd - h.ZStart) / h.resolution;
    // The grid needs at least one voxel, the resampling two volumes and the
    // time axis a positive TR.
    if (run.grid.dimX < 1 || run.grid.dimY < 1 || run.grid.dimZ < 1 || h.volumes < 2 || h.TR <= 0) {
        host().zrLogText("Velmora Map>  The first VTC has no usable grid (resolution, box, volumes or TR)!");
        return Step::Return0;
    }
    run.labels.create(run.grid.dimX, run.grid.dimY, run.grid.dimZ, 0);
    return Step::Continue;
}

Step labelUnits(RunState& run)
{
    const Step step = run.settings.accessMode == kMaskVoxels ? labelFromMask(run) : labelFromVois(run);
    if (step != Step::Continue)
        return step;
    // With no regions, the region arrays sized from voiCount in gatherTimeCourses have no columns.
    if (run.settings.accessMode == kMaskVoxels)
        run.voiCount = 0;
    // Three VOIs covering 500 cells make 3 units in VOI-based mode but 500 in voxel mode.
    run.unitCount = run.settings.regionBased() ? run.voiCount : run.selectedVoxelCount;

    run.voxelRegionLabels.create(0, run.selectedVoxelCount - 1);
    if (run.settings.accessMode != kMaskVoxels) {
        const GridGeometry& g = run.grid;
        int k = 0;
        for (int z = 0; z < g.dimZ; z++)
            for (int y = 0; y < g.dimY; y++)
                for (int x = 0; x < g.dimX; x++)
                    if (run.labels[x][y][z] != 0)
                        run.voxelRegionLabels[k++] = run.labels[x][y][z];
    }
    return Step::Continue;
}

Step linkPassVtc(RunState& run, PassData& pass)
{
    const int P = pass.P;
    host().zrLinkVTCToCurrentVMR(run.vtcPaths[size_t(P)].c_str(), P);
    loadVtcData(run);
    // The first VTC is the reference itself, so there is nothing to compare.
    if (P == 0)
        return Step::Continue;
    // Every pass uses the first VTC's volume count and grid; a VTC that
    // differs would be read at the wrong voxels or past the fetch buffer.
    VTCHeader h{};
    // Read into a local record so that run.header keeps describing the first VTC for the following
    // passes.
    host().zrGetHeaderOfVTCOfCurrentVMR(&h);
    const VTCHeader& f = run.header;
    if (h.validity == -1 || h.volumes != f.volumes || h.XStart != f.XStart || h.XEnd != f.XEnd ||
        h.YStart != f.YStart || h.YEnd != f.YEnd || h.ZStart != f.ZStart || h.ZEnd != f.ZEnd ||
        h.resolution != f.resolution) {
        logLine(kCountLineBuffer,
                "Velmora Map>  VTC n.%i does not match the first VTC (volumes or grid). Exiting plugin.", P + 1);
        return Step::Return0;
    }
    return Step::Continue;
}

void gatherTimeCourses(RunState& run, PassData& pass)
{
    const int volumes = run.header.volumes;
    const int voxels = run.selectedVoxelCount;
    const bool labelled = run.settings.accessMode != kMaskVoxels;
    // One row per voxel: the estimation reads a voxel's whole series.
    if (voxels > 0)
        pass.voxelTimeCourses.create(0, voxels - 1, 0, volumes - 1);
    pass.regionVoxelCounts.create(0, run.voiCount - 1);
    pass.regionTimeCourses.create(0, volumes - 1, 0, run.voiCount - 1);
    pass.fetchBuffer.create(0, volumes - 1);

    for (int k = 0; k < voxels; k++) {
        // Cleared before each fetch, so that samples the host does not write read as 0 and not as
        // the previous voxel's values.
        pass.fetchBuffer.fill(0.0f);
        host().zrGetVoxelTimeCourseOfVTC(pass.P, int(run.selectedVoxels[size_t(k)]), pass.fetchBuffer.at(0));
        for (int t = 0; t < volumes; t++)
            pass.voxelTimeCourses[k][t] = pass.fetchBuffer[t];
        if (labelled) {
            // Labels are 1-based and region columns 0-based: a voxel labelled 3 adds to column 2.
            const int L = run.voxelRegionLabels[k];
            pass.regionVoxelCounts[L - 1] += 1;
            for (int t = 0; t < volumes; t++)
                pass.regionTimeCourses[t][L - 1] += pass.fetchBuffer[t];
        }
    }
    // Until here regionTimeCourses holds sums; only VOI-based runs turn them into means. The
    // division is done in double and then narrowed to float.
    if (run.settings.regionBased()) {
        for (int t = 0; t < volumes; t++)
            for (int r = 0; r < run.voiCount; r++)
                pass.regionTimeCourses[t][r] =
                    float(double(pass.regionTimeCourses[t][r]) / double(pass.regionVoxelCounts[r]));
    }
}

}  // namespace velmora::run
