// The group level's test of the participants' contrasts (the outputs of
// `velmora bids … participant --contrast A-B`), worked out in memory
// before anything is written.
//
// A contrast is found by its table beside a participant's maps,
// <stem>_contrast-<label>_intervals.tsv with the columns of a contrast
// (trials_a, trials_b, <measure>_effect, ...). Every analysis pooled must
// hold the same contrasts, unless --contrast picks them (the analyses
// without one are then left out of its test, named); the label is
// cli::contrastLabel(A, B), so A-B and B-A are different contrasts.
//
// A participant's difference per unit is the mean of its sessions'
// differences (those with a value). The test across participants is that
// of host/analysis/group_differences.h, with the same sign patterns for
// every region, measure and voxel:
// - access mode 1: per region (by name) and measure, the <measure>_effect
//   of the table;
// - voxel modes: per voxel and measure, the participant's
//   <stem>_contrast-<label>_stat-effect_desc-<measure>_statmap image, on the
//   grid of the group maps, where the participant analysed the voxel and the
//   effect is finite; tested where at least the group maps' minimum of
//   participants have one.
#ifndef VELMORA_HOST_BIDS_GROUP_CONTRASTS_H
#define VELMORA_HOST_BIDS_GROUP_CONTRASTS_H

#include <optional>
#include <string>
#include <vector>

#include "host/analysis/group_differences.h"
#include "host/analysis/group_statistics.h"
#include "host/bids/group_maps.h"
#include "host/bids/group_members.h"

namespace velmora::bids {

/// One region's values of one map across the participants.
struct GroupRegionValues {
    std::vector<std::string> who;  ///< "sub-L", one per value
    std::vector<double> values;    ///< the participants' (session-mean) values
    analysis::GroupSummary summary;
};

/// How the contrasts are tested.
struct ContrastTestOptions {
    std::vector<std::string> contrasts;  ///< --contrast A-B texts (empty: every contrast the outputs share)
    int permutations = 5000;             ///< sign patterns drawn when 2^N is more
    uint64_t seed = 1;
    analysis::Correction correction = analysis::Correction::Fwer;
    int threads = 1;
};

/// One measure's voxel test.
struct ContrastVoxelMaps {
    std::string measure;
    analysis::VoxelGroupDifference test;  ///< outside every participant's analysed voxels: 0, p and corrected 1
};

struct GroupContrast {
    std::string label;                ///< contrastLabel(A, B)
    std::vector<std::string> who;     ///< "sub-L" of the participants pooled, in member order
    std::vector<LeftOut> leftOut;     ///< analyses without the contrast
    analysis::SignFlips flips;        ///< over the participants pooled
    std::vector<std::string> measures;  ///< region mode: the table's measures; voxel modes: the maps'
    std::vector<std::string> regions;   ///< region mode
    /// Region mode, [measure][region]: the participants' differences and their test.
    std::vector<std::vector<GroupRegionValues>> values;
    std::vector<std::vector<analysis::GroupDifference>> tests;
    std::vector<ContrastVoxelMaps> voxels;  ///< voxel modes
};

/// The contrasts of `members` and their tests: per region in access mode 1
/// (`regions`), else per voxel on the group maps `maps` (nullptr: no maps,
/// so no participant to test). Throws cli::InputError (one
/// line) for analyses that hold different contrasts without --contrast, a
/// --contrast no analysis holds, a table without the columns of a
/// contrast, or an effect image that is missing or off the grid.
std::vector<GroupContrast> computeGroupContrasts(const GroupMembers& members, bool regions, const GroupMaps* maps,
                                                 const std::vector<std::string>& measures,
                                                 const ContrastTestOptions& options);

/// <stem>_contrast-<label>_intervals.tsv
std::string contrastTablePath(const std::string& stem, const std::string& label);

}  // namespace velmora::bids

#endif
