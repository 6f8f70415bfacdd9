// The tidy table of one analysis's results (participant level) and the
// group summary built from them: the condition (trial_type) mapped, then
// one row per region (access modes 1 and 2) or one row for the mask (mode
// 3), a column per map (named by the map's
// desc label: onset, duration, timetopeak, amplitude, and the single-trial
// ones), the unit's voxel count and the bad-fit share.
//
// Values: in mode 1 the region's map value (the plug-in's mean over runs);
// in modes 2 and 3 the median over the group's voxels of the map values
// that are estimates (not -1); "n/a" when there is none. bad_fit_share: of
// the group's average-trial fits (one per unit and run, from the region
// table AvgTrials_Results.txt), the share that was bad (-1).
// Numbers are written as the shortest text that reads back as the same
// float, so the group summary can copy them exactly.
#ifndef VELMORA_HOST_BIDS_TIMING_TABLE_H
#define VELMORA_HOST_BIDS_TIMING_TABLE_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/report/report_parts.h"
#include "host/standin/workspace.h"

namespace velmora::bids {

/// The desc label of a table by access mode: "regions", "regionvoxels", "brain".
std::string unitsDesc(int accessMode);

/// The shortest decimal text that reads back (strtof) as `value`.
std::string floatText(float value);

/// The columns of the table of a run whose plug-in made the maps of `ws`:
/// condition, region, voxels, one per map, bad_fit_share.
std::vector<std::string> timingColumns(const host::Workspace& ws);

/// Builds the table of a finished run of `condition` (the trial_type, the
/// first column of every row) from its workspace and the plug-in's
/// average-trial estimates (`entries`, per unit and run). Returns TSV text
/// with a header row (timingColumns).
std::string timingTable(const host::Workspace& ws, int accessMode, const std::vector<report::RegionTableEntry>& entries,
                        const std::string& condition);

/// The JSON data dictionary of a table whose columns are `columns`.
nlohmann::json timingDictionary(const std::vector<std::string>& columns);

}  // namespace velmora::bids

#endif
