// The group level of `velmora bids`: reads the participant outputs in
// OUTPUT_DIR only (no re-analysis; which ones: group_members.h), works out
// everything in memory, then writes
//   OUTPUT_DIR/group/task-T_desc-<units>_summary.tsv + .json
//       every analysis's timing rows as they stand (one row per
//       participant, session and region, with the condition);
//   OUTPUT_DIR/group/task-T_desc-<units>_participantmeans.tsv + .json
//       per participant and region the mean of its sessions' values (the
//       row itself without sessions) and the number of sessions;
//   OUTPUT_DIR/group/task-T_desc-<units>_groupstats.tsv + .json
//       per region and map, over the participants: N, mean, SD, the mean's
//       95 % interval (Student t), median and quartiles;
//   OUTPUT_DIR/group/task-T[_space-S]_desc-<map>{median,iqr,count}_map.nii.gz + .json
//       the group maps (group_maps.h);
//   OUTPUT_DIR/group/sub-L_task-T[_space-S]_desc-<map>sessionmean_map.nii.gz + .json
//       a participant's session means (participants with several sessions);
//   OUTPUT_DIR/group_viewer.html (--viewer)
//       the group maps in the viewer (host/viewer/viewer.h) over the
//       background of group.html, a click listing every participant's value
//       of every map at the voxel;
//   OUTPUT_DIR/group/task-T_contrast-<AMinusB>_desc-<units>_groupstats.tsv + .json
//       access mode 1, per contrast: per region and measure the test of the
//       participants' differences (group_contrasts.h);
//   OUTPUT_DIR/group/task-T[_space-S]_contrast-<AMinusB>_stat-<effect|t|p|pfwe|q>_desc-<map>diff_statmap.nii.gz + .json
//       voxel modes, per contrast: the mean difference, t, its uncorrected
//       sign-flip p and the corrected p (pfwe: maximum statistic; q: FDR);
//   OUTPUT_DIR/group.html
//       the page: N, the condition, the answers, who was left out and why;
//       per map a strip plot of the participants' values per region (each
//       dot named), their table with the outliers named, and the montage of
//       the group median over a background; per contrast its tests, the
//       participants' differences named.
// The files of group/ are written into a working folder that replaces
// group/ whole once every file is complete; an interrupt or a failed write
// leaves the earlier group/ as it was.
#ifndef VELMORA_HOST_BIDS_GROUP_LEVEL_H
#define VELMORA_HOST_BIDS_GROUP_LEVEL_H

#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/analysis/group_statistics.h"
#include "host/bids/group_contrasts.h"
#include "host/bids/group_maps.h"
#include "host/bids/group_members.h"

namespace velmora::bids {

/// What the group page shows (built by runGroupLevel).
struct GroupPage {
    std::string task, units, condition, threshold;
    nlohmann::json answers;
    int participants = 0;                ///< N: participants pooled
    std::vector<std::string> measures;   ///< map desc labels
    std::vector<std::string> regions;    ///< in first-seen order
    std::vector<std::vector<GroupRegionValues>> values;  ///< [measure][region]
    std::vector<LeftOut> leftOut;        ///< every participant or session left out, with the reason
    const GroupMaps* maps = nullptr;     ///< the group maps (none: no maps)
    std::string viewerLink;              ///< group_viewer.html relative to the page ("" : none)
    const std::vector<GroupContrast>* contrasts = nullptr;  ///< the contrasts' tests (none: no contrast)
    std::string correction;              ///< of the contrasts' voxel tests: "fwer" or "fdr"
};

/// The file name of the group's viewer in OUTPUT_DIR.
extern const char* const kGroupViewerFileName;

/// The HTML of group.html.
std::string groupReportHtml(const GroupPage& page);

/// Runs the group level; messages go to `out`. Returns 0 when written.
/// Throws cli::InputError (one line, before anything is written) for what
/// findGroupMembers and computeGroupMaps refuse, for a bad --threshold or
/// --min-participants and for --viewer without NiiVue or without maps, and host::WriteError when a file cannot be
/// written (the earlier outputs left as they were).
int runGroupLevel(const GroupOptions& options, std::ostream& out);

}  // namespace velmora::bids

#endif
