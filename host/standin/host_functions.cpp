// The host API of the stand-in host, acting on the current Workspace.
#include "api/host_api.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/standin/workspace.h"

using velmora::host::Answer;
using velmora::host::Dialog;
using velmora::host::DialogKind;
using velmora::host::Workspace;

// Every host function is a C symbol the plug-in finds in the program.
#define VELMORA_HOST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The current workspace, with the call recorded. A host call without a
// workspace is a programming error of the embedding program.
Workspace& ws(const char* call)
{
    Workspace* w = velmora::host::currentWorkspace();
    if (w == nullptr) {
        std::fprintf(stderr, "velmora host: %s called without a workspace\n", call);
        std::abort();
    }
    // Recorded before the caller looks at its arguments, so calls that go on to fail are in the
    // list too.
    w->calls.add(call);
    return *w;
}

// All dialogs pass through here. The answer comes from the workspace's answerer, or from
// DefaultAnswerer when none is set. Minimum and maximum are only handed on with the dialog; an
// answer outside them is returned as it is.
Answer ask(Workspace& w, const Dialog& dialog)
{
    w.dialogs.push_back(dialog);
    // The entry is addressed by index because a reference into the vector would dangle if
    // answering added another dialog.
    const size_t index = w.dialogs.size() - 1;
    velmora::host::DefaultAnswerer defaults;
    const Answer answer = w.answerer != nullptr ? w.answerer->answer(dialog) : defaults.answer(dialog);
    w.dialogs[index].answered = answer.value;
    return answer;
}

// The API passes a bare pointer for the path, so the size of the caller's buffer has to be
// inferred from the filter. The match is exact: a null filter or any other text, even one that
// contains "*.vtc", gets the map size.
std::size_t pathBufferFor(const char* filter)
{
    const std::string f = filter ? filter : "";
    if (f == "*.vtc")
        return velmora::host::kVtcPathBuffer;
    if (f == "*.msk")
        return velmora::host::kMaskPathBuffer;
    return velmora::host::kMapPathBuffer;
}

// Returns 1 with the path copied, or 0 with the caller's buffer untouched, both when the answer's
// value is 0 and when the path is too long.
int fileDialog(const char* call, DialogKind kind, const char* caption, const char* filter, char* path)
{
    Workspace& w = ws(call);
    Dialog d;
    d.kind = kind;
    d.text = caption ? caption : "";
    d.filter = filter ? filter : "";
    const Answer a = ask(w, d);
    if (a.value == 0)
        return 0;
    const std::size_t capacity = pathBufferFor(filter);
    // The extra one is the terminating zero: a buffer of 10 takes a path of 9 characters. A longer
    // path is refused rather than cut, since a cut path would name a different file.
    if (a.path.size() + 1 > capacity) {
        std::fprintf(stderr, "velmora host: path longer than %zu characters refused: %s\n", capacity - 1,
                     a.path.c_str());
        return 0;
    }
    std::memcpy(path, a.path.c_str(), a.path.size() + 1);
    return 1;
}

// The list holds paths, not pointers, so the VTC is looked up by path on every call. Null means
// the index is out of range or findVtc knows no such path.
velmora::host::Vtc* vtcOfList(Workspace& w, int listIndex)
{
    if (listIndex < 0 || size_t(listIndex) >= w.multiVtcRefs.size())
        return nullptr;
    return w.findVtc(w.multiVtcRefs[size_t(listIndex)]);
}

// Its address only signals that a VMR is open. There is one byte behind it whatever dimensions are
// reported, so callers may test the pointer for null but not read voxels through it.
unsigned char vmrByte = 0;

}  // namespace

VELMORA_HOST_EXPORT void zrGetVersionOfTessmarZR(int* major, int* minor, int* patch)
{
    Workspace& w = ws("zrGetVersionOfTessmarZR");
    *major = w.versionMajor;
    *minor = w.versionMinor;
    *patch = w.versionPatch;
}

VELMORA_HOST_EXPORT void zrShowLogTab() { ws("zrShowLogTab"); }
VELMORA_HOST_EXPORT void zrUpdateActiveWindow() { ws("zrUpdateActiveWindow"); }

VELMORA_HOST_EXPORT void zrShowBusyCursor()
{
    Workspace& w = ws("zrShowBusyCursor");
    // Set before the callback so that the callback sees the new state. It is a flag, not a count:
    // one stop ends any number of shows.
    w.busy = true;
    if (w.onBusy)
        w.onBusy(true);
}

VELMORA_HOST_EXPORT void zrStopBusyCursor()
{
    Workspace& w = ws("zrStopBusyCursor");
    w.busy = false;
    if (w.onBusy)
        w.onBusy(false);
}

VELMORA_HOST_EXPORT void zrLogText(const char* text)
{
    Workspace& w = ws("zrLogText");
    // A null text is stored as an empty string, since constructing a std::string from null is
    // undefined. The entry is stored first and the callback gets the stored copy.
    w.log.emplace_back(text ? text : "");
    if (w.onLog)
        w.onLog(w.log.back());
}

VELMORA_HOST_EXPORT void zrMessageBox(const char* text)
{
    Workspace& w = ws("zrMessageBox");
    w.messages.emplace_back(text ? text : "");
    if (w.onMessage)
        w.onMessage(w.messages.back());
}

// The default is yes, and any nonzero answer counts as yes, so callers can rely on exactly 0 or 1.
VELMORA_HOST_EXPORT int zrYesNoMessageBox(const char* question)
{
    Workspace& w = ws("zrYesNoMessageBox");
    Dialog d;
    d.kind = DialogKind::YesNo;
    d.text = question ? question : "";
    d.defaultValue = 1;
    d.minimum = 0;
    d.maximum = 1;
    return ask(w, d).value != 0 ? 1 : 0;
}

// The cast drops a fraction: an answer of 2.9 becomes 2.
VELMORA_HOST_EXPORT int zrGetIntegerInput(const char* prompt, int defaultValue, int minimum, int maximum)
{
    Workspace& w = ws("zrGetIntegerInput");
    Dialog d;
    d.kind = DialogKind::Integer;
    d.text = prompt ? prompt : "";
    d.defaultValue = defaultValue;
    d.minimum = minimum;
    d.maximum = maximum;
    return static_cast<int>(ask(w, d).value);
}

VELMORA_HOST_EXPORT float zrGetFloatInput(const char* prompt, float defaultValue, float minimum, float maximum)
{
    Workspace& w = ws("zrGetFloatInput");
    Dialog d;
    d.kind = DialogKind::Float;
    d.text = prompt ? prompt : "";
    d.defaultValue = defaultValue;
    d.minimum = minimum;
    d.maximum = maximum;
    return static_cast<float>(ask(w, d).value);
}

// The unnamed second argument is ignored and does not appear in the recorded dialog.
VELMORA_HOST_EXPORT int zrGetOpenFileName(const char* caption, const char*, const char* filter, char* path)
{
    return fileDialog("zrGetOpenFileName", DialogKind::OpenFile, caption, filter, path);
}

VELMORA_HOST_EXPORT int zrGetSaveFileName(const char* caption, const char*, const char* filter, char* path)
{
    return fileDialog("zrGetSaveFileName", DialogKind::SaveFile, caption, filter, path);
}

// Any of the dimension pointers may be null. The dimensions are filled in even when no VMR is
// open; only the returned pointer tells the two cases apart.
VELMORA_HOST_EXPORT unsigned char* zrGetCurrentVMR(int* dimX, int* dimY, int* dimZ)
{
    Workspace& w = ws("zrGetCurrentVMR");
    if (dimX)
        *dimX = 256;
    if (dimY)
        *dimY = 256;
    if (dimZ)
        *dimZ = 256;
    return w.vmrOpen ? &vmrByte : nullptr;
}

VELMORA_HOST_EXPORT void zrClearMultiVTCAnalysis()
{
    Workspace& w = ws("zrClearMultiVTCAnalysis");
    w.multiVtcRefs.clear();
    // The analysed VTCs are kept for now and dropped at the next successful add, so they can still
    // be read after a clear. After adding A and B and clearing, the list is empty but A and B stay
    // recorded; adding C then leaves only C in both.
    w.multiVtcListRestarts = true;
}

VELMORA_HOST_EXPORT int zrAddVTCRefForMultiVTCAnalysis(const char* path)
{
    Workspace& w = ws("zrAddVTCRefForMultiVTCAnalysis");
    velmora::host::Vtc* vtc = w.findVtc(path ? path : "");
    // A refused path changes neither the list nor the restart flag and takes no index: after A, a
    // refused B and C, list index 1 is C.
    if (vtc == nullptr || !vtc->accepted)
        return 0;
    w.multiVtcRefs.emplace_back(path);
    if (w.multiVtcListRestarts)
        w.analysedVtcs.clear();
    w.multiVtcListRestarts = false;
    w.analysedVtcs.emplace_back(path);
    return 1;
}

// Unlike adding to the multi-VTC list, linking does not ask whether the VTC is accepted. A failed
// link also drops the earlier one.
VELMORA_HOST_EXPORT int zrLinkVTCToCurrentVMR(const char* path, int)
{
    Workspace& w = ws("zrLinkVTCToCurrentVMR");
    velmora::host::Vtc* vtc = w.findVtc(path ? path : "");
    if (vtc == nullptr) {
        w.linkedVtc = -1;
        return 0;
    }
    // Stored as a position in w.vtcs, found by pointer difference; this needs findVtc to return an
    // element of that very vector.
    w.linkedVtc = int(vtc - w.vtcs.data());
    return 1;
}

VELMORA_HOST_EXPORT int zrGetHeaderOfVTCOfCurrentVMR(VTCHeader* header)
{
    Workspace& w = ws("zrGetHeaderOfVTCOfCurrentVMR");
    const velmora::host::Vtc* v = w.linked();
    if (v == nullptr) {
        // Only validity is written in this case; the other header fields keep whatever the caller
        // had in them.
        header->validity = -1;
        return 0;
    }
    header->validity = v->validity;
    header->volumes = v->volumes;
    header->TR = v->tr;
    header->XStart = v->xStart;
    header->XEnd = v->xEnd;
    header->YStart = v->yStart;
    header->YEnd = v->yEnd;
    header->ZStart = v->zStart;
    header->ZEnd = v->zEnd;
    header->resolution = v->resolution;
    header->dataType = v->dataType;
    return 1;
}

VELMORA_HOST_EXPORT float* zrGetVTCFloatDataOfCurrentVMR()
{
    Workspace& w = ws("zrGetVTCFloatDataOfCurrentVMR");
    // The array of every voxel's float series, when the host holds that;
    // null when it holds only some voxels or keeps them as stored integers,
    // whose storage is not that array. The plug-in calls this only to have
    // the series loaded and reads its time courses voxel by voxel
    // (zrGetVoxelTimeCourseOfVTC).
    velmora::host::Vtc* v = w.linked();
    if (v == nullptr || v->timeCourses.empty() || !v->rowOfVoxel.empty() || v->rowType != velmora::host::RowType::Float)
        return nullptr;
    return v->timeCourses.data();
}

// Returns null whatever is linked, so a caller has to be ready to do without this array.
VELMORA_HOST_EXPORT short* zrGetVTCIntDataOfCurrentVMR()
{
    ws("zrGetVTCIntDataOfCurrentVMR");
    return nullptr;
}

// The buffer must have room for one float per volume. A bad list index or voxel leaves it
// untouched, while a voxel whose series was not kept fills it with zeros; both return 0. A
// negative volume count is treated as zero, as it would otherwise become a huge size.
VELMORA_HOST_EXPORT int zrGetVoxelTimeCourseOfVTC(int listIndex, int voxel, float* buffer)
{
    Workspace& w = ws("zrGetVoxelTimeCourseOfVTC");
    velmora::host::Vtc* v = vtcOfList(w, listIndex);
    if (v == nullptr || voxel < 0 || voxel >= v->voxelCount())
        return 0;
    // An empty rowOfVoxel means that rows are numbered like voxels, which is usable only if there
    // is a row for each voxel.
    if (v->rowOfVoxel.empty()) {
        // Every voxel held (or none): a series without all its rows serves none.
        if (v->rowCount() < v->voxelCount())
            return 0;
    } else if (v->rowOf(voxel) < 0) {
        // A voxel whose series the host did not keep (no run reads it): zeros.
        std::fill_n(buffer, size_t(std::max(0, v->volumes)), 0.0f);
        return 0;
    }
    v->copyTimeCourse(voxel, buffer);
    return 1;
}

// The struct is filled only when a GLM exists. The returned pointer leads into the workspace's own
// maps, so it is good only as long as that GLM stays in place.
VELMORA_HOST_EXPORT float* zrGetGLMOfCurrentVMR(GLMInfo* glm)
{
    Workspace& w = ws("zrGetGLMOfCurrentVMR");
    if (!w.glm)
        return nullptr;
    glm->predictorCount = w.glm->predictors;
    glm->studyCount = w.glm->studies;
    glm->separation = w.glm->separation;
    return w.glm->maps.data();
}

VELMORA_HOST_EXPORT int zrLoadMaskToCurrentVMR(const char* path)
{
    Workspace& w = ws("zrLoadMaskToCurrentVMR");
    const auto it = w.maskFiles.find(path ? path : "");
    const velmora::host::Vtc* v = w.linked();
    // A mask needs a linked VTC with exactly as many voxels, so link first. On failure the earlier
    // mask stays loaded. The size is checked only here: linking another VTC later does not clear
    // the mask.
    if (it == w.maskFiles.end() || v == nullptr || long(it->second.size()) != v->voxelCount())
        return 0;
    w.loadedMaskPath = it->first;
    w.currentMask = it->second;
    return 1;
}

VELMORA_HOST_EXPORT unsigned char* zrGetMaskOfCurrentVMR()
{
    Workspace& w = ws("zrGetMaskOfCurrentVMR");
    // Tested explicitly because data() of an empty vector need not be null.
    return w.currentMask.empty() ? nullptr : w.currentMask.data();
}

VELMORA_HOST_EXPORT int zrGetProtocol(ProtocolInfo* protocol)
{
    Workspace& w = ws("zrGetProtocol");
    const velmora::host::Vtc* v = w.linked();
    if (v == nullptr) {
        protocol->conditionCount = 0;
        protocol->timeUnit = 0;
        return 0;
    }
    protocol->conditionCount = int32_t(v->protocol.conditions.size());
    protocol->timeUnit = v->protocol.timeUnit;
    return 1;
}

VELMORA_HOST_EXPORT int zrGetProtocolCondition(int index, ConditionInfo* condition)
{
    Workspace& w = ws("zrGetProtocolCondition");
    velmora::host::Vtc* v = w.linked();
    if (v == nullptr || index < 0 || size_t(index) >= v->protocol.conditions.size()) {
        // A failed call still leaves a valid, empty condition, so a caller that ignores the result
        // loops over nothing.
        condition->name[0] = '\0';
        condition->intervalCount = 0;
        condition->onsets = nullptr;
        return 0;
    }
    velmora::host::Condition& c = v->protocol.conditions[size_t(index)];
    // Longer names are cut to the capacity less one and always terminated.
    std::snprintf(condition->name, kConditionNameCapacity, "%s", c.name.c_str());
    condition->intervalCount = int32_t(c.onsetsMs.size());
    // Points into the linked VTC's protocol, without a copy, so it must not be used after that
    // protocol changes.
    condition->onsets = c.onsetsMs.data();
    return 1;
}

VELMORA_HOST_EXPORT int zrGetVOIs(VOIsInfo* vois)
{
    Workspace& w = ws("zrGetVOIs");
    if (!w.vois.defined)
        return 0;
    // A workspace can report a count that differs from the VOIs it holds. zrGetVOI still checks
    // against the real number: with 5 reported and 2 held, indices 2 to 4 return null.
    vois->count = w.vois.reportedCount ? *w.vois.reportedCount : int32_t(w.vois.vois.size());
    vois->referenceSpace = w.vois.referenceSpace;
    return 1;
}

VELMORA_HOST_EXPORT int* zrGetVOI(int index, VOIInfo* voi)
{
    Workspace& w = ws("zrGetVOI");
    if (index < 0 || size_t(index) >= w.vois.vois.size()) {
        voi->voxelCount = 0;
        voi->name[0] = '\0';
        return nullptr;
    }
    velmora::host::Voi& v = w.vois.vois[size_t(index)];
    // Three coordinates per voxel: 12 values make 4 voxels, unless the VOI sets its own reported
    // count, which may then disagree with the array returned.
    voi->voxelCount = v.reportedVoxelCount ? *v.reportedVoxelCount : int32_t(v.coords.size() / 3);
    std::snprintf(voi->name, kVOINameCapacity, "%s", v.name.c_str());
    return v.coords.data();
}

VELMORA_HOST_EXPORT int zrDeleteNRVMPsOfCurrentVMR()
{
    ws("zrDeleteNRVMPsOfCurrentVMR").maps.clear();
    return 1;
}

// Replaces the current maps, so pointers obtained earlier from zrGetNRVMPOfCurrentVMR become
// invalid. Without a linked VTC the maps are created with no values and the call still returns 1.
VELMORA_HOST_EXPORT int zrCreateNRVMPsForCurrentVMR(int mapCount, int mapType, int, int)
{
    Workspace& w = ws("zrCreateNRVMPsForCurrentVMR");
    const velmora::host::Vtc* v = w.linked();
    const long voxels = v ? v->voxelCount() : 0;
    w.maps.clear();
    for (int m = 0; m < mapCount; m++) {
        velmora::host::Map map;
        map.type = mapType;
        map.values.assign(size_t(voxels), 0.0f);
        w.maps.push_back(map);
    }
    return 1;
}

VELMORA_HOST_EXPORT int zrGetNRVMPsOfCurrentVMR(NRVMPsHeader*)
{
    ws("zrGetNRVMPsOfCurrentVMR");
    return 1;
}

// The caller writes values through the returned pointer and the name into nameBuffer, both
// directly in the workspace. The name and a changed range take effect only with
// zrSetNRVMPParametersOfCurrentVMR.
VELMORA_HOST_EXPORT float* zrGetNRVMPOfCurrentVMR(int map, NRVMPHeader* header)
{
    Workspace& w = ws("zrGetNRVMPOfCurrentVMR");
    if (map < 0 || size_t(map) >= w.maps.size())
        return nullptr;
    velmora::host::Map& m = w.maps[size_t(map)];
    header->nameBuffer = m.nameBuffer.data();
    header->rangeMin = m.rangeMin;
    header->rangeMax = m.rangeMax;
    return m.values.data();
}

// Only the range is read from the header. The name comes from the map's own buffer, so pointing
// header->nameBuffer elsewhere has no effect. Values need no step here, as they were written in
// place.
VELMORA_HOST_EXPORT int zrSetNRVMPParametersOfCurrentVMR(int map, NRVMPHeader* header)
{
    Workspace& w = ws("zrSetNRVMPParametersOfCurrentVMR");
    if (map < 0 || size_t(map) >= w.maps.size())
        return 0;
    velmora::host::Map& m = w.maps[size_t(map)];
    // The name buffer is the host's own; read it bounded.
    m.name.assign(m.nameBuffer.data(), strnlen(m.nameBuffer.data(), m.nameBuffer.size()));
    m.rangeMin = header->rangeMin;
    m.rangeMax = header->rangeMax;
    return 1;
}

VELMORA_HOST_EXPORT int zrSaveNRVMPsOfCurrentVMR(const char* path)
{
    Workspace& w = ws("zrSaveNRVMPsOfCurrentVMR");
    // Keeps the maps as they are at this moment, so later deletes or edits do not alter the
    // record. It stays even when the callback then reports failure.
    w.saved.push_back({path ? path : "", w.maps});
    if (w.onSaveMaps)
        return w.onSaveMaps(w.saved.back().path, w) ? 1 : 0;
    return 1;
}
