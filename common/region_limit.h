// How many regions one run tells apart, for the plug-in and the host alike.
//
// A voxel's region is a byte label, 0 for none, so a run tells at most 255
// regions apart (numbered 1 .. kMaxRegions): the plug-in analyses the first
// 255 VOIs, the host labels as many and refuses a label image with more.
#ifndef VELMORA_COMMON_REGION_LIMIT_H
#define VELMORA_COMMON_REGION_LIMIT_H

namespace velmora {

/// Most regions (VOIs, labels of a label image) of one run.
inline constexpr int kMaxRegions = 255;

}  // namespace velmora

#endif
