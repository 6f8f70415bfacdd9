// Records exchanged with the host.
//
// The host fills these into storage that the caller provides. Only the fields
// declared here are read or written by the plug-in; every other byte belongs
// to the host (hostBytes*), which may use it freely. The byte offsets are part
// of the host interface and are checked at compile time below.
#ifndef VELMORA_PLUGIN_HOST_RECORDS_H
#define VELMORA_PLUGIN_HOST_RECORDS_H

#include <cstddef>
#include <cstdint>

/// Header of the VTC linked to the current VMR. All fields 32-bit signed.
struct VTCHeader {
    int32_t validity;       ///< 0: -1 when the host has no VTC data.
    int32_t volumes;        ///< 4: number of volumes (time points).
    int32_t hostBytes8[2];  ///< 8: host's.
    int32_t TR;             ///< 16: repetition time, msec.
    int32_t XStart;         ///< 20: VTC box along x, in VMR voxels.
    int32_t XEnd;           ///< 24
    int32_t YStart;         ///< 28
    int32_t YEnd;           ///< 32
    int32_t ZStart;         ///< 36
    int32_t ZEnd;           ///< 40
    int32_t resolution;     ///< 44: edge of one VTC voxel in VMR voxels.
    int32_t dataType;       ///< 48: 2 float data, otherwise integer data.
    unsigned char hostBytes52[460];
};

/// Summary of the VOIs defined in the host.
struct VOIsInfo {
    int32_t count;  ///< 0: number of VOIs.
    unsigned char hostBytes4[268];
    int32_t referenceSpace;  ///< 272: coordinate code; 3 = reflected.
    unsigned char hostBytes276[748];
};

/// Capacity of VOIInfo::name including the terminating NUL.
constexpr std::size_t kVOINameCapacity = 1020;

/// One VOI.
struct VOIInfo {
    int32_t voxelCount;           ///< 0: number of voxels.
    char name[kVOINameCapacity];  ///< 4: NUL-terminated name.
    unsigned char hostBytes1024[1024];
};

/// The protocol attached to the linked VTC.
struct ProtocolInfo {
    int32_t conditionCount;  ///< 0: number of conditions.
    unsigned char hostBytes4[564];
    int32_t timeUnit;  ///< 568: > 1 means intervals in msec.
    unsigned char hostBytes572[452];
};

/// Capacity of ConditionInfo::name including the terminating NUL.
constexpr std::size_t kConditionNameCapacity = 256;

/// One protocol condition.
struct ConditionInfo {
    char name[kConditionNameCapacity];  ///< 0: NUL-terminated name.
    int32_t intervalCount;              ///< 256: number of intervals (trials).
    unsigned char hostBytes260[4];
    int32_t* onsets;  ///< 264: host's array of onsets, msec.
    unsigned char hostBytes272[240];
};

/// The current GLM.
struct GLMInfo {
    unsigned char hostBytes0[52];
    int32_t predictorCount;  ///< 52: number of predictors.
    int32_t studyCount;      ///< 56: number of studies.
    int32_t separation;      ///< 60: 1 separate predictors per study; > 1 separate subjects.
    unsigned char hostBytes64[448];
};

/// Header of the set of NR-VMPs of the current VMR (no field is read).
struct NRVMPsHeader {
    unsigned char hostBytes0[1024];
};

/// Header of one NR-VMP.
struct NRVMPHeader {
    char* nameBuffer;  ///< 0: the host's buffer for the map name.
    unsigned char hostBytes8[4];
    float rangeMin;  ///< 12: display range minimum.
    float rangeMax;  ///< 16: display range maximum.
    unsigned char hostBytes20[1004];
};

static_assert(offsetof(VTCHeader, validity) == 0, "VTCHeader layout");
static_assert(offsetof(VTCHeader, volumes) == 4, "VTCHeader layout");
static_assert(offsetof(VTCHeader, TR) == 16, "VTCHeader layout");
static_assert(offsetof(VTCHeader, XStart) == 20, "VTCHeader layout");
static_assert(offsetof(VTCHeader, XEnd) == 24, "VTCHeader layout");
static_assert(offsetof(VTCHeader, YStart) == 28, "VTCHeader layout");
static_assert(offsetof(VTCHeader, YEnd) == 32, "VTCHeader layout");
static_assert(offsetof(VTCHeader, ZStart) == 36, "VTCHeader layout");
static_assert(offsetof(VTCHeader, ZEnd) == 40, "VTCHeader layout");
static_assert(offsetof(VTCHeader, resolution) == 44, "VTCHeader layout");
static_assert(offsetof(VTCHeader, dataType) == 48, "VTCHeader layout");
static_assert(offsetof(VOIsInfo, count) == 0, "VOIsInfo layout");
static_assert(offsetof(VOIsInfo, referenceSpace) == 272, "VOIsInfo layout");
static_assert(offsetof(VOIInfo, voxelCount) == 0, "VOIInfo layout");
static_assert(offsetof(VOIInfo, name) == 4, "VOIInfo layout");
static_assert(offsetof(ProtocolInfo, conditionCount) == 0, "ProtocolInfo layout");
static_assert(offsetof(ProtocolInfo, timeUnit) == 568, "ProtocolInfo layout");
static_assert(offsetof(ConditionInfo, name) == 0, "ConditionInfo layout");
static_assert(offsetof(ConditionInfo, intervalCount) == 256, "ConditionInfo layout");
static_assert(offsetof(ConditionInfo, onsets) == 264, "ConditionInfo layout");
static_assert(offsetof(GLMInfo, predictorCount) == 52, "GLMInfo layout");
static_assert(offsetof(GLMInfo, studyCount) == 56, "GLMInfo layout");
static_assert(offsetof(GLMInfo, separation) == 60, "GLMInfo layout");
static_assert(offsetof(NRVMPHeader, nameBuffer) == 0, "NRVMPHeader layout");
static_assert(offsetof(NRVMPHeader, rangeMin) == 12, "NRVMPHeader layout");
static_assert(offsetof(NRVMPHeader, rangeMax) == 16, "NRVMPHeader layout");

#endif
