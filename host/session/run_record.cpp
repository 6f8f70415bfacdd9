// The run record's table of the plug-in's estimates, read once, and the
// report's input from the record.
#include "host/session/run_record.h"

#include <stdexcept>

#include "host/report/run_report.h"

namespace velmora::cli {

const std::vector<report::RegionTableEntry>& RunRecord::unitEstimates() const
{
    if (!unitEstimates_) {
        const std::string path = outDir + "/" + report::kRegionTableFile;
        std::vector<report::RegionTableEntry> entries;
        std::string error;
        if (!report::readRegionTable(path, entries, error))
            throw std::runtime_error(path + ": " + error);
        unitEstimates_ = std::move(entries);
    }
    return *unitEstimates_;
}

report::ReportInput RunRecord::reportInput(const std::string& pageDir) const
{
    report::ReportInput in = report::reportInputFromWorkspace(*workspace, answers, pageDir);
    if (in.singleTrial && in.accessMode == 1)
        in.singleTrialSummaries = singleTrialSummaries;
    in.regionFiles = report::readRegionFiles(in);
    return in;
}

}  // namespace velmora::cli
