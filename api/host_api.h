// C signatures of the host API that the plug-in calls.
//
// The host exports these as plain C functions of its own executable; the
// plug-in finds them by name at run time (host_binding.h) and never links
// against them. The stand-in host in host/ defines exactly these
// signatures, so the two cannot drift apart.
//
// Texts are NUL-terminated. Records are filled into caller-owned storage
// (host_records.h). Arrays returned by the host belong to the host. Voxel
// index of VTC voxel (x, y, z): x + y*dimX + z*dimX*dimY, for time courses,
// masks, GLM maps and maps alike.
#ifndef VELMORA_PLUGIN_HOST_API_H
#define VELMORA_PLUGIN_HOST_API_H

#include "api/host_records.h"

extern "C" {

/// Writes the host's version.
void zrGetVersionOfTessmarZR(int* major, int* minor, int* patch);

void zrShowLogTab();
void zrUpdateActiveWindow();
void zrShowBusyCursor();
void zrStopBusyCursor();
/// Appends text to the log pane as one line.
void zrLogText(const char* text);
/// Modal message.
void zrMessageBox(const char* text);
/// Modal yes/no question: 1 yes, 0 no.
int zrYesNoMessageBox(const char* question);
/// Integer dialog; a result of 0 or less means cancelled.
int zrGetIntegerInput(const char* prompt, int defaultValue, int minimum, int maximum);
/// Float dialog.
float zrGetFloatInput(const char* prompt, float defaultValue, float minimum, float maximum);
/// File dialogs: non-zero when a file was chosen; its path is written to
/// `path`, which the caller provides.
int zrGetOpenFileName(const char* caption, const char* initial, const char* filter, char* path);
int zrGetSaveFileName(const char* caption, const char* initial, const char* filter, char* path);

/// Non-null when a VMR is current; the three values are not used.
unsigned char* zrGetCurrentVMR(int* dimX, int* dimY, int* dimZ);

void zrClearMultiVTCAnalysis();
/// Non-zero when the VTC at `path` was accepted.
int zrAddVTCRefForMultiVTCAnalysis(const char* path);
int zrLinkVTCToCurrentVMR(const char* path, int listIndex);
int zrGetHeaderOfVTCOfCurrentVMR(VTCHeader* header);
/// Load the linked VTC's data; the plug-in ignores the results.
float* zrGetVTCFloatDataOfCurrentVMR();
short* zrGetVTCIntDataOfCurrentVMR();
/// Writes one value per volume of voxel `voxel` of VTC `listIndex` into buffer.
int zrGetVoxelTimeCourseOfVTC(int listIndex, int voxel, float* buffer);

/// Float maps of the current GLM, map after map; null when there is none.
float* zrGetGLMOfCurrentVMR(GLMInfo* glm);
/// 0 on failure.
int zrLoadMaskToCurrentVMR(const char* path);
/// One byte per VTC voxel.
unsigned char* zrGetMaskOfCurrentVMR();

int zrGetProtocol(ProtocolInfo* protocol);
int zrGetProtocolCondition(int index, ConditionInfo* condition);

/// 0 when no VOI definition exists.
int zrGetVOIs(VOIsInfo* vois);
/// Fills `voi` and returns its coordinates, three int per voxel.
int* zrGetVOI(int index, VOIInfo* voi);

int zrDeleteNRVMPsOfCurrentVMR();
int zrCreateNRVMPsForCurrentVMR(int mapCount, int mapType, int clusterSize, int options);
int zrGetNRVMPsOfCurrentVMR(NRVMPsHeader* maps);
/// Fills `header` and returns the map's values, one float per VTC voxel.
float* zrGetNRVMPOfCurrentVMR(int map, NRVMPHeader* header);
int zrSetNRVMPParametersOfCurrentVMR(int map, NRVMPHeader* header);
int zrSaveNRVMPsOfCurrentVMR(const char* path);

}  // extern "C"

/// Pointer type of a bound host name that the plug-in never calls.
using HostUncalledFunction = void (*)();

#endif
