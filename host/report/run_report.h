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
///             and the multi-VTC list the run built (the VTCs it linked, in
///             order; the list as it stands when none was built)
///   answers - the answers used, by name ("mode", "factor", "interpolate",
///             "single-trial", "use-glm", "first-beta", ...), as numbers,
///             booleans or "yes"/"no"; missing names take the dialogs' defaults
///   outDir  - the folder the run's files were written to
/// The grid is the first linked VTC's; the background is the current VMR's
/// voxels (the anatomy) when the workspace holds them on that grid, else
/// that run's mean signal over time (mean BOLD); the time step is
/// TR / interpolation factor in seconds (TR with the GLM). settings is
/// left empty, answers is a copy of the argument, and the facts the run
/// reported in its log (singleTrialSummaries) and files (regionFiles) are
/// left to the caller (the run record holds them).
ReportInput reportInputFromWorkspace(const host::Workspace& ws, const nlohmann::json& answers,
                                     const std::string& outDir);

/// Writes <in.outDir>/report.html for a finished run and tells on
/// `messages`: "velmora: report written: PATH", a "velmora: warning:
/// report: ..." line per file it could not show, or "velmora: report not
/// written: REASON". Returns true when written.
bool writeRunReport(const ReportInput& in, std::ostream& messages);

}  // namespace velmora::report

#endif
