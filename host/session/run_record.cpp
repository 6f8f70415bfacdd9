// The run record's table of the plug-in's estimates, read once, and the
// report's input from the record.
#include "host/session/run_record.h"

#include <stdexcept>

#include "host/report/run_report.h"
#include "host/voxelmaps/statistics_maps.h"

namespace velmora::cli {

// Fills the record's two lazily read caches and assembles the report's input from the workspace,
// the answers and the host's statistics. regionFiles and reportInput share one cache: the first
// calls the second when it is empty, and the second fills it. Neither cache is refreshed once set,
// so the plug-in's files must be in outDir before the first call.
const std::vector<report::RegionTableEntry>& RunRecord::unitEstimates() const
{
    if (!unitEstimates_) {
        const std::string path = outDir + "/" + report::kRegionTableFile;
        std::vector<report::RegionTableEntry> entries;
        std::string error;
        if (!report::readRegionTable(path, entries, error))
            throw std::runtime_error(path + ": " + error);
        // Reached only after a successful read; a failure throws with the cache still empty, so a
        // later call tries the file again.
        unitEstimates_ = std::move(entries);
    }
    return *unitEstimates_;
}

namespace {

/// The voxel statistics of `r` on `grid` as the report takes them: the rows
/// of the voxel table `file`, in its order.
report::VoxelTable reportVoxelTable(const image::Grid& grid, const analysis::VoxelResults& r, const std::string& file)
{
    report::VoxelTable table;
    table.file = file;
    table.singleTrial = r.singleTrial();
    table.threshold = r.threshold.has_value();
    const int fitted = r.fittedTrials();
    for (int u : r.tableOrder()) {
        const size_t c = size_t(u);
        // c indexes the voxel list and the result arrays alike; v is the voxel's place in the
        // grid.
        const int64_t v = r.run.study.voxels[c];
        report::VoxelRow row;
        const std::array<int64_t, 3> ijk = voxelIndices(grid, v);
        row.i = int(ijk[0]);
        row.j = int(ijk[1]);
        row.k = int(ijk[2]);
        row.mm = voxelWorld(grid, v);
        for (size_t f = 0; f < kMeasureCount; ++f)
            row.estimate[f] = r.estimates.summary[f][c];
        if (table.singleTrial) {
            row.goodFits = r.estimates.goodTrials[c];
            row.fittedTrials = fitted;
        }
        row.responseT = r.statistics.responseT[c];
        row.responseQ = r.statistics.responseQ[c];
        // Without a threshold, passing is not read and every row gets false.
        row.passes = table.threshold && r.passing[c];
        table.rows.push_back(row);
    }
    return table;
}

}  // namespace

const report::RegionFiles& RunRecord::regionFiles() const
{
    // Called for its side effect: it sets regionFiles_ before returning, which the dereference
    // below relies on.
    if (!regionFiles_)
        (void)reportInput(outDir);  // reads them
    return *regionFiles_;
}

report::ReportInput RunRecord::reportInput(const std::string& pageDir) const
{
    report::ReportInput in = report::reportInputFromWorkspace(*workspace, answers, pageDir);
    if (in.singleTrial && in.accessMode == 1)
        in.singleTrialSummaries = singleTrialSummaries;
    if (!regionFiles_)
        regionFiles_ = report::readRegionFiles(in);
    in.regionFiles = *regionFiles_;
    // Statistics whose table was not written stay out of the report.
    if (voxels && !voxelTable.empty())
        in.voxelTable = reportVoxelTable(grid, *voxels, voxelTable);
    return in;
}

}  // namespace velmora::cli
