// The latency maps: four maps of the average-trial measures and, with
// single-trial analysis, four of the pooled single-trial means, painted on
// the VTC grid of the current VMR and offered for saving.
#include <cstring>

#include "common/measures.h"
#include "common/run_dialogs.h"
#include "plugin/host_binding.h"
#include "plugin/run/run_state.h"

namespace velmora::run {

namespace {

static_assert(kMeasureCount == kFields, "the catalogue names every measure of the fit");

/// Size of the path buffer handed to the save dialog.
constexpr std::size_t kSavePathBuffer = 1024;

}  // namespace

void buildMaps(RunState& run)
{
    const RunSettings& s = run.settings;
    const GridGeometry& g = run.grid;
    host().zrLogText(" ");
    host().zrLogText("// Velmora Map> Initializing the VMR space for VRXs...");
    host().zrDeleteNRVMPsOfCurrentVMR();
    const int mapCount = (s.singleTrial ? 2 : 1) * kFields;
    host().zrCreateNRVMPsForCurrentVMR(mapCount, 10, 0, 0);
    NRVMPsHeader maps{};
    host().zrGetNRVMPsOfCurrentVMR(&maps);

    // The range is carried from map to map: each scan starts from the
    // values the previous map left.
    float lo = 0.1f, hi = 0.1f;
    for (int m = 0; m < mapCount; m++) {
        NRVMPHeader header{};
        float* values = host().zrGetNRVMPOfCurrentVMR(m, &header);
        if (header.nameBuffer != nullptr)
            {
            const Measure& measure = kMeasures[m % kFields];
            const char* name = m < kFields ? measure.mapName : measure.singleTrialMapName;
            std::memcpy(header.nameBuffer, name, std::strlen(name) + 1);
        }
        const FloatVector& summary = run.unitSummary[m];
        long k = 0;
        for (int z = 0; z < g.dimZ; z++) {
            for (int y = 0; y < g.dimY; y++) {
                for (int x = 0; x < g.dimX; x++) {
                    const unsigned char label = run.labels[x][y][z];
                    float* cell = values != nullptr ? values + g.index(x, y, z) : nullptr;
                    if (label == 0) {
                        if (cell)
                            *cell = 0.0f;
                        continue;
                    }
                    const float v = s.regionBased() ? summary[label - 1] : summary[k];
                    if (cell)
                        *cell = v;
                    if (k == 0 && v > 0.0f) {
                        lo = v;
                        hi = v;
                    } else if (v > 0.0f) {
                        if (v < lo)
                            lo = v;
                        if (v > hi)
                            hi = v;
                    }
                    k++;
                }
            }
        }
        header.rangeMin = lo;
        header.rangeMax = hi;
        host().zrSetNRVMPParametersOfCurrentVMR(m, &header);
    }

    for (FloatVector& summary : run.unitSummary)
        summary.release();
    run.labels.release();

    char path[kSavePathBuffer] = {};
    if (host().zrGetSaveFileName(dialogText(DialogKey::MapsOut), "", kMapsFilter, path) != 0) {
        path[kSavePathBuffer - 1] = '\0';
        host().zrSaveNRVMPsOfCurrentVMR(path);
    }
}

}  // namespace velmora::run
