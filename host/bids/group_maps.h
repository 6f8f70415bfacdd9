// The group level's voxel maps, worked out in memory before anything is
// written (a map that cannot be read, or that is not on its participant's
// grid, is bad input before the first write).
//
// Per participant on the common grid (the grid most participants share;
// the others are left out, never resampled) and per map, a voxel's value is
// the mean of its sessions' estimates there (in double, rounded to float);
// a session's estimate enters where it is valid (finite, neither -1, no
// estimate, nor 0, not analysed) and, with a threshold, where the session's
// response test passes (its desc-responseq / desc-responsep map). Per
// voxel over the participants with a value: the median (mean of the middle
// two for an even count), the interquartile range (quartiles by linear
// interpolation) and the count. Median and IQR are NaN where fewer than
// the minimum number of participants contribute and 0 where no
// participant analysed the voxel. Indices: x fastest, then y, then z, as
// the NIfTI files hold them; values float.
#ifndef VELMORA_HOST_BIDS_GROUP_MAPS_H
#define VELMORA_HOST_BIDS_GROUP_MAPS_H

#include <optional>
#include <string>
#include <vector>

#include "host/analysis/voxel_statistics.h"
#include "host/bids/group_members.h"
#include "host/nifti/nifti_io.h"

namespace velmora::bids {

struct GroupMeasureMaps {
    std::string measure;  ///< map desc label (onset, ...)
    std::vector<float> median, iqr, count;
    /// Kept only when asked (keepParticipantValues): the voxels where at
    /// least one participant contributes (count > 0, increasing) and there
    /// every included participant's value, participantValues[k * included +
    /// p] at participantVoxels[k] (NaN: participant p contributes none).
    std::vector<int64_t> participantVoxels;
    std::vector<float> participantValues;
};

/// A participant's session mean of one map (participants with sessions).
struct SessionMeanMap {
    std::string subject, measure;
    std::vector<std::string> sessions;
    std::vector<float> values;  ///< NaN where no session has an estimate, 0 where none analysed the voxel
};

struct GroupMaps {
    image::Grid grid;
    std::vector<std::string> included;  ///< subjects on the common grid, in member order
    std::vector<LeftOut> leftOut;       ///< participants without maps or on another grid
    int minParticipants = 0;            ///< the minimum used
    std::vector<GroupMeasureMaps> measures;
    std::vector<SessionMeanMap> sessionMeans;
    std::vector<uint8_t> analysed;                  ///< per voxel: some included participant analysed it
    std::vector<std::vector<uint8_t>> analysedBy;   ///< [included participant][voxel]: it analysed the voxel
    std::vector<const GroupParticipant*> people;   ///< the included participants (of the members), in member order
    std::vector<float> background;  ///< on the grid (never empty when there are maps)
    std::string backgroundLabel;    ///< what it is, for the page
};

/// The default minimum of contributing participants for a group of n: 3,
/// or half of the group (rounded up) when that is fewer.
int defaultMinParticipants(int n);

/// Works out the group maps of `measures` over `members`. Throws
/// cli::InputError naming the file for a map that cannot be read or is not
/// on the grid of the participant's first map, a threshold map that is
/// missing, or a background not on the common grid. keepParticipantValues:
/// also keep each participant's values where they contribute (for the
/// group's viewer).
GroupMaps computeGroupMaps(const GroupMembers& members, const std::vector<std::string>& measures,
                           const std::optional<analysis::Threshold>& threshold, int minParticipants,
                           const std::string& background, bool keepParticipantValues = false);

/// A map of a participant's grid, read whole; throws cli::InputError naming
/// the file when it is not on `grid` (a truncated file is bad input).
std::vector<float> readOnGrid(const std::string& path, const image::Grid& grid);

/// "14x14x8": a grid's size, for messages.
std::string gridText(const image::Grid& grid);

/// <stem>_desc-<measure>_map.nii.gz
std::string participantMapPath(const std::string& stem, const std::string& measure);

/// <stem>_desc-mean_bold.nii.gz: the mean of an analysis's runs' mean BOLD images.
std::string meanBoldPath(const std::string& stem);

/// <stem>_desc-brain_mask.nii.gz: the mask an analysis of access mode 3 used.
std::string brainMaskPath(const std::string& stem);

}  // namespace velmora::bids

#endif
