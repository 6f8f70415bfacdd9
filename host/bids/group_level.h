// The group level of `velmora bids`: reads the participant outputs in
// OUTPUT_DIR only (no re-analysis) and writes
//   OUTPUT_DIR/group/task-T_desc-<units>_summary.tsv + .json
//       every participant's timing table, one row per participant (and
//       session) and region, the values copied as they stand;
//   OUTPUT_DIR/group/task-T[_space-S]_desc-<map>median_map.nii.gz + .json
//   OUTPUT_DIR/group/task-T[_space-S]_desc-<map>count_map.nii.gz + .json
//       per map, for the participants on the common grid (the grid most of
//       them share; the others are listed and left out, never resampled):
//       per voxel the median of the participants' estimates (values that
//       are neither -1, no estimate, nor 0, not analysed) and their count;
//       the median of an even count is the mean of the middle two, in
//       double precision, rounded to float; 0 where no participant has one;
//   OUTPUT_DIR/group.html
//       per map a strip plot of every participant's value per region with
//       the median, and the montage of the group median map.
#ifndef VELMORA_HOST_BIDS_GROUP_LEVEL_H
#define VELMORA_HOST_BIDS_GROUP_LEVEL_H

#include <iosfwd>
#include <string>
#include <vector>

#include "host/nifti/nifti_io.h"

namespace velmora::bids {

struct GroupOptions {
    std::string outputDir;
    std::string bidsDir;              ///< recorded only
    std::vector<std::string> labels;  ///< participants (empty: every one with outputs)
    std::string task;                 ///< "" : the only task in the outputs
};

/// One participant analysis found in OUTPUT_DIR.
struct GroupMember {
    std::string subject, session;
    std::string table;  ///< its timing table
    std::string stem;   ///< path prefix of its maps (..._desc-<map>_map.nii.gz)
};

/// What the group page shows (built by runGroupLevel).
struct GroupPage {
    std::string task, units;
    std::vector<std::string> measures;  ///< map desc labels
    std::vector<std::string> regions;   ///< in first-seen order
    /// values[m][r]: every member's value of measure m in region r.
    std::vector<std::vector<std::vector<double>>> values;
    std::vector<std::vector<double>> medians;    ///< [m][r] (NaN: none)
    std::vector<std::vector<float>> medianMaps;  ///< [m], on the common grid (empty: no maps)
    std::vector<float> countMap;                 ///< members with an onset estimate, per voxel
    cli::NiftiGrid grid;
    std::vector<std::string> included, leftOut;  ///< member names; leftOut with the reason
};

/// Writes OUTPUT_DIR/group.html (temporary name, renamed); false with
/// `error` set when it cannot.
bool writeGroupReport(const std::string& path, const GroupPage& page, std::string& error);

/// Runs the group level; messages go to `out`. Returns 0 when written; 2
/// (with one line) when OUTPUT_DIR holds no participant output, the
/// outputs hold several tasks and none is chosen, a label has no output,
/// or the outputs mix access modes. Throws cli::InputError for these too.
int runGroupLevel(const GroupOptions& options, std::ostream& out);

}  // namespace velmora::bids

#endif
