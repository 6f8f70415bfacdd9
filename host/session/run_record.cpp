// The run record's table of the plug-in's estimates, read once.
#include "host/session/run_record.h"

#include <stdexcept>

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

}  // namespace velmora::cli
