// The record of one run, held in memory: what the run was asked (the
// answers), what it worked on (conditions, units, grid), what it computed
// (the plug-in's workspace and the host's per-unit estimates and
// statistics), how long each stage took and which files it wrote. Each step
// after the plug-in (the voxel statistics, the intervals, the report, the
// viewer, `velmora bids`, the Python module) reads this record, not the
// files the run has just written. The plug-in's own text files, which only
// it writes, are read once each, by one reader: its region table
// (unitEstimates) and the regions' curve files and trial tables
// (reportInput). A finished run is read back from disk only by the group
// level.
#ifndef VELMORA_HOST_SESSION_RUN_RECORD_H
#define VELMORA_HOST_SESSION_RUN_RECORD_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/analysis/voxel_results.h"
#include "host/inputs/study.h"
#include "host/outputs/map_writer.h"
#include "host/report/report.h"
#include "host/report/report_parts.h"
#include "host/standin/workspace.h"

namespace velmora::cli {

/// Wall-clock seconds of the run's stages, for the closing time line.
struct StageTimes {
    double reading = 0;          ///< the study read and checked
    double preparation = 0;      ///< the series filtered and cleaned (when they were)
    double estimation = 0;       ///< the plug-in's run without saving the maps
    double maps = 0;             ///< the plug-in's maps saved
    double statistics = 0;       ///< the host's voxel statistics computed (voxel modes)
    double writing = 0;          ///< their maps and tables written (voxel modes)
    double report = 0;           ///< report.html written (--report)
    double intervals = 0;        ///< the trials resampled and the intervals written
    double viewer = 0;           ///< viewer.html written (--viewer)
    bool voxelStages = false;    ///< the statistics and writing ran
    bool reportStage = false;    ///< the report ran
    bool viewerStage = false;    ///< the viewer ran
    bool intervalStage = false;  ///< the intervals ran
};

/// Access mode of a run (the plug-in's first dialog): 1 regions, 2 voxels in
/// the regions, 3 voxels in the mask; 0 before the dialog was answered.
constexpr int kNoAccessMode = 0;

struct RunRecord {
    // --- How the run ended ---
    /// 0 the run returned 1 and every output was written; 1 it returned 0 or
    /// an output could not be written (writeErrors); 2 bad input
    int exitStatus = 0;
    bool executed = false;            ///< the plug-in's execute() was called
    bool result = false;              ///< what it returned
    std::vector<std::string> errors;  ///< bad answers found during the run
    /// Outputs that could not be written, one line each naming the file;
    /// none of them is left under its final name.
    std::vector<std::string> writeErrors;
    std::string problem;  ///< the one line of a bad input or early end (runRequest)

    // --- What the run was asked ---
    nlohmann::json answers;       ///< the answers used, as the answers file holds them
    nlohmann::json preparation;   ///< the preparation as recorded (SeriesPreparation::json)
    std::string preparationLine;  ///< its line for standard error

    // --- What it worked on ---
    std::vector<std::string> conditions;  ///< the trial types, in order of first appearance
    /// 0-based index into conditions of the one analysed (the condition
    /// dialog's answer, or the GLM's first); -1 when the run ended before.
    int condition = -1;
    int accessMode = kNoAccessMode;  ///< see kNoAccessMode
    std::vector<StudyRoi> regions;   ///< the regions of the label image, in label order
    image::Grid grid;                  ///< the BOLD grid

    // --- What it computed ---
    std::unique_ptr<host::Workspace> workspace;  ///< everything the plug-in did: its maps, VOIs, log, tables
    /// The host's per-voxel estimates and statistics of a voxel-mode run
    /// (runRequest; nothing for regions or a run it could not recompute).
    std::optional<analysis::VoxelResults> voxels;
    StageTimes times;  ///< runSession: preparation and maps; runRequest: every stage
    /// Per VOI (unit u at index u-1) the single-trial means and half-widths
    /// the plug-in reported in its log (defaults where it reported none),
    /// gathered when the run ended; empty before.
    std::vector<report::SingleTrialSummary> singleTrialSummaries;

    // --- The files it wrote ---
    std::string outDir;                       ///< the output folder, as given ("." for the current one)
    std::optional<SavedMapFiles> maps;        ///< when the maps were saved
    std::string answersFile;                  ///< where the answers used were saved
    std::vector<std::string> pluginFiles;     ///< the plug-in's tables and curve files, moved into the output folder
    std::string voxelTable;                   ///< the voxel statistics table (voxel modes)
    std::string reportFile;                   ///< report.html (--report)
    std::string viewerFile;                   ///< viewer.html (--viewer)

    /// The plug-in's average-trial estimates per unit and run (its
    /// AvgTrials_Results.txt in outDir), read on first use and then held:
    /// the one reader of that table for the steps after the run. Throws
    /// std::runtime_error naming the file when it cannot be read.
    const std::vector<report::RegionTableEntry>& unitEstimates() const;

    /// The report's input for this run's page in outDir (the run's folder
    /// as the page names it): the workspace's maps, grid and background
    /// with the answers (reportInputFromWorkspace), the single-trial
    /// summaries held here, the regions' curve files and trial tables
    /// (regionFiles), and the voxel statistics held here
    /// (when their table was written). The caller adds what its page
    /// shows besides (settings, tables, intervals, links). Needs the workspace.
    report::ReportInput reportInput(const std::string& pageDir) const;

    /// The regions' curve files and trial tables in outDir (readRegionFiles),
    /// read on first use and then held: what the report and the viewer show.
    /// None outside access mode 1. Needs the workspace.
    const report::RegionFiles& regionFiles() const;

    /// The analysed trial type; empty when there is none.
    std::string conditionName() const
    {
        return condition >= 0 && size_t(condition) < conditions.size() ? conditions[size_t(condition)] : "";
    }

private:
    mutable std::optional<std::vector<report::RegionTableEntry>> unitEstimates_;
    mutable std::optional<report::RegionFiles> regionFiles_;
};

}  // namespace velmora::cli

#endif
