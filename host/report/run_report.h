// The report's input from a finished run on the stand-in host.
#ifndef VELMORA_HOST_REPORT_RUN_REPORT_H
#define VELMORA_HOST_REPORT_RUN_REPORT_H

#include "host/report/report.h"
#include "host/standin/workspace.h"

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>

namespace velmora::report {

/// Builds the report input of a run from the workspace the plug-in ran in
/// and the dialog answers that were used.
///   ws      - the workspace after the run: its maps (in map order), the VOIs
///             and the log, whose "Accessing VTC n." lines name the linked
///             VTCs (the host's multi-VTC list when the log has none)
///   answers - the answers used, by name ("mode", "factor", "interpolate",
///             "single-trial", "use-glm", "first-beta", ...), as numbers,
///             booleans or "yes"/"no"; missing names take the dialogs' defaults
///   outDir  - the folder the run's files were written to
/// The grid is the first linked VTC's; the background is the current VMR's
/// voxels (the anatomy) when the workspace holds them on that grid, else
/// that run's mean signal over time (mean BOLD); the time step is
/// TR / interpolation factor in seconds (TR with the GLM); single-trial
/// means and half-widths come from the log's single-trial reports. settings
/// is left empty and answers is a copy of the argument.
ReportInput reportInputFromWorkspace(const host::Workspace& ws, const nlohmann::json& answers,
                                     const std::string& outDir);

/// Writes <outDir>/report.html for a finished run (reportInputFromWorkspace
/// with `settings` added) and tells on `messages`: "velmora: report written:
/// PATH", a "velmora: warning: report: ..." line per file it could not show,
/// or "velmora: report not written: REASON". Returns true when written.
/// voxelTable: the voxel statistics table of a voxel-mode run (ReportInput::voxelTable).
/// viewerLink: the page links the run's viewer.html there (ReportInput::viewerLink);
/// affine: the grid's, for the montages' orientation letters (ReportInput::affine).
/// unitEstimates: the run's table as held (ReportInput::unitEstimates).
/// intervals: the run's average-trial intervals (ReportInput::intervals).
bool writeRunReport(const host::Workspace& ws, const nlohmann::json& answers, const nlohmann::json& settings,
                    const std::string& outDir, std::ostream& messages, const std::string& voxelTable = "",
                    const std::string& viewerLink = "", const std::array<double, 16>* affine = nullptr,
                    const std::vector<RegionTableEntry>* unitEstimates = nullptr,
                    const RunIntervals* intervals = nullptr);

}  // namespace velmora::report

#endif
