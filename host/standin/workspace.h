// The stand-in host's in-memory workspace.
//
// The stand-in host defines the host API (api/host_api.h) over one
// Workspace: the current VMR, the VTC files the host can open (with their
// time courses and protocols), the VOIs, mask files, an optional GLM, the
// maps the plug-in creates, and a record of everything the plug-in did
// (log lines, message boxes, dialogs and the host calls in order). Dialogs
// are answered by a pluggable Answerer.
//
// One workspace is current at a time (setCurrentWorkspace); the host API
// functions act on it. Single-threaded, like the host it stands in for.
#ifndef VELMORA_HOST_STANDIN_WORKSPACE_H
#define VELMORA_HOST_STANDIN_WORKSPACE_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_dialogs.h"
#include "host/common/value_scaling.h"

namespace velmora::host {

/// Buffer sizes the plug-in provides to the file dialogs, by filter. The
/// stand-in host never writes more (including the NUL); a longer chosen path
/// is refused as if the dialog had been cancelled.
constexpr std::size_t kVtcPathBuffer = 301;
constexpr std::size_t kMaskPathBuffer = 100;
constexpr std::size_t kMapPathBuffer = 1024;

/// Capacity of a map name buffer, including the NUL.
constexpr std::size_t kMapNameBuffer = 256;

struct Condition {
    std::string name;
    std::vector<int32_t> onsetsMs;  ///< one per trial, msec from run start
};

struct Protocol {
    int32_t timeUnit = 2;  ///< > 1: msec
    std::vector<Condition> conditions;
};

/// How held time courses are stored: as float, or as the integers of the
/// file they were read from (converted with the file's scaling when served).
enum class RowType { Float, UInt8, Int8, Int16, UInt16 };

/// The time courses a host holds for one series: the rows of the voxels a
/// run can read, voxel-major, found through a voxel -> row lookup, or every
/// voxel of the grid (rowOfVoxel empty: voxel v is row v).
struct HeldSeries {
    int32_t volumes = 0;
    /// Float rows: row r at volume t is timeCourses[r * volumes + t]
    /// (rowType Float).
    std::vector<float> timeCourses;
    /// Integer rows as stored (rowType other than Float): row r's values
    /// from byte r * volumes * size of the type, served as
    /// scaling(float(value)), the read's own conversion.
    std::vector<unsigned char> storedRows;
    RowType rowType = RowType::Float;
    velmora::cli::ValueScaling scaling;
    /// Per grid voxel its row, -1 for a voxel whose series is not held;
    /// empty: every voxel is held, in voxel order.
    std::vector<int32_t> rowOfVoxel;
    /// Per grid voxel the mean of its series over the volumes (in double,
    /// volume by volume, then rounded to float), worked out as the series
    /// was read; empty: not known (worked out from the rows when every voxel
    /// is held).
    std::vector<float> meanImage;

    /// Rows held.
    int64_t rowCount() const;
    /// The row of voxel v (0 <= v < the grid's voxel count), -1 when the
    /// series of v is not held.
    int64_t rowOf(int64_t voxel) const
    {
        if (rowOfVoxel.empty())
            return voxel < rowCount() ? voxel : -1;
        return rowOfVoxel[size_t(voxel)];
    }
    /// Copies row r's volumes values into `out` as float.
    void copyRow(int64_t row, float* out) const;
    /// Copies voxel v's time course into `out` (volumes values); false, with
    /// `out` untouched, when it is not held.
    bool copyTimeCourse(int64_t voxel, float* out) const
    {
        const int64_t row = rowOf(voxel);
        if (row < 0)
            return false;
        copyRow(row, out);
        return true;
    }
};

/// A VTC file as the host knows it; its time courses are the HeldSeries.
struct Vtc : HeldSeries {
    std::string path;
    bool accepted = true;  ///< answer of zrAddVTCRefForMultiVTCAnalysis
    int32_t validity = 0;  ///< -1: the host has no data for it
    int32_t tr = 2000;     ///< msec
    int32_t xStart = 0, xEnd = 0, yStart = 0, yEnd = 0, zStart = 0, zEnd = 0;
    int32_t resolution = 1;
    int32_t dataType = 2;  ///< 2 float, otherwise integer
    Protocol protocol;

    int dimX() const { return resolution ? (xEnd - xStart) / resolution : 0; }
    int dimY() const { return resolution ? (yEnd - yStart) / resolution : 0; }
    int dimZ() const { return resolution ? (zEnd - zStart) / resolution : 0; }
    long voxelCount() const { return long(dimX()) * dimY() * dimZ(); }
    /// Sizes timeCourses for every voxel of the grid and the volume count,
    /// all zero, as float rows.
    void allocate();
    /// Value of voxel (x, y, z) at volume t, all 0-based, when every voxel
    /// is held as float; not bounds-checked.
    float& at(int x, int y, int z, int t)
    {
        return timeCourses[(size_t(x) + size_t(y) * dimX() + size_t(z) * dimX() * dimY()) * volumes + t];
    }
};

/// A VOI: name and VMR voxel coordinates (three int per voxel).
struct Voi {
    std::string name;
    std::vector<int32_t> coords;
    /// Voxel count reported to the plug-in; defaults to coords.size() / 3.
    std::optional<int32_t> reportedVoxelCount;
    void add(int32_t c0, int32_t c1, int32_t c2)
    {
        coords.push_back(c0);
        coords.push_back(c1);
        coords.push_back(c2);
    }
};

struct VoiSet {
    bool defined = true;         ///< false: zrGetVOIs returns 0
    int32_t referenceSpace = 0;  ///< 3 selects the reflected coordinates
    std::vector<Voi> vois;
    std::optional<int32_t> reportedCount;  ///< count reported instead of vois.size()
};

struct Glm {
    int32_t predictors = 0;
    int32_t studies = 0;
    int32_t separation = 0;
    /// Map after map, one value per VTC voxel each.
    std::vector<float> maps;
};

/// One NR-VMP created by the plug-in.
struct Map {
    std::string name;
    float rangeMin = 0;
    float rangeMax = 0;
    int32_t type = 0;
    std::vector<float> values;
    std::array<char, kMapNameBuffer> nameBuffer{};
};

/// The host function that showed a dialog (common/run_dialogs.h).
using DialogKind = velmora::DialogKind;

/// One dialog the plug-in opened.
struct Dialog {
    DialogKind kind = DialogKind::Integer;
    std::string text;
    double defaultValue = 0;
    double minimum = 0;
    double maximum = 0;
    std::string filter;  ///< file dialogs
    /// The value the host answered with (Answer::value), recorded once the
    /// dialog was answered: what the plug-in received, before its own
    /// conversion to int or float.
    double answered = 0;
};

/// The answer to a dialog: value for number and yes/no dialogs (1 yes, 0 no);
/// for file dialogs chosen = value != 0 and the path.
struct Answer {
    double value = 0;
    std::string path;
};

/// Name of a dialog kind for messages ("integer", "yes/no", "open file", ...).
const char* dialogKindName(DialogKind kind);

/// Answers the plug-in's dialogs.
class Answerer {
public:
    virtual ~Answerer() = default;
    /// The answer the host gives the plug-in for `dialog`.
    virtual Answer answer(const Dialog& dialog) = 0;
};

/// Takes every dialog's default; file dialogs are cancelled, yes/no
/// questions answered yes.
class DefaultAnswerer : public Answerer {
public:
    Answer answer(const Dialog& dialog) override;
};

/// The host calls in order, by name (the host functions' own names, which
/// are static). Repeats of one call in a row are kept as one entry with a
/// count: the voxel fetches of a whole-brain run take no memory.
class CallRecord {
public:
    void add(std::string_view name);
    std::size_t size() const { return total_; }
    bool empty() const { return total_ == 0; }
    void clear();
    /// The i-th call (0 <= i < size()).
    std::string_view operator[](std::size_t i) const;
    std::string_view back() const { return runs_.back().first; }
    /// Calls of `name`.
    int count(std::string_view name) const;
    /// Every call, in order.
    std::vector<std::string_view> list() const;
    bool operator==(const std::vector<std::string_view>& calls) const { return list() == calls; }
    friend std::ostream& operator<<(std::ostream& out, const CallRecord& record);

private:
    std::vector<std::pair<std::string_view, std::size_t>> runs_;  ///< name, calls in a row
    std::size_t total_ = 0;
};

class Workspace {
public:
    // ---- what the host holds ----
    bool vmrOpen = true;
    /// Intensities of the current VMR on the VTC grid, one per VTC voxel in
    /// the VTCs' voxel order (NaN: no anatomy there); empty: none (the VTC
    /// grid serves). Shown under the maps; the plug-in never reads them.
    std::vector<float> vmrVoxels;
    std::string vmrSource;  ///< where vmrVoxels came from (a file name), for display
    int versionMajor = 2, versionMinor = 1, versionPatch = 0;
    std::vector<Vtc> vtcs;  ///< files the host can open, by path
    VoiSet vois;
    std::map<std::string, std::vector<unsigned char>> maskFiles;  ///< path -> one byte per VTC voxel
    std::optional<Glm> glm;
    Answerer* answerer = nullptr;  ///< null: DefaultAnswerer

    /// Optional observers (for a live log, message boxes, a busy spinner).
    std::function<void(const std::string&)> onLog;
    std::function<void(const std::string&)> onMessage;
    std::function<void(bool)> onBusy;
    /// Called by zrSaveNRVMPsOfCurrentVMR after the maps were recorded;
    /// returns false when saving failed.
    std::function<bool(const std::string& path, const Workspace&)> onSaveMaps;

    // ---- what the plug-in did ----
    std::vector<std::string> log;           ///< every zrLogText line
    std::vector<std::string> messages;      ///< every zrMessageBox text
    std::vector<Dialog> dialogs;            ///< every dialog, in order
    CallRecord calls;                       ///< every host call by name, in order
    std::vector<std::string> multiVtcRefs;  ///< the multi-VTC reference list
    /// The multi-VTC list as it was last built (the plug-in clears the list
    /// when its run ends; this record stays until a new list is started).
    std::vector<std::string> analysedVtcs;
    bool multiVtcListRestarts = true;  ///< the next added VTC starts a new analysedVtcs
    int linkedVtc = -1;                ///< index into vtcs of the linked VTC
    std::string loadedMaskPath;
    std::vector<unsigned char> currentMask;
    std::vector<Map> maps;  ///< NR-VMPs of the current VMR
    struct SavedMaps {
        std::string path;
        std::vector<Map> maps;
    };
    std::vector<SavedMaps> saved;
    bool busy = false;

    /// The VTC with this path, or null.
    Vtc* findVtc(const std::string& path);
    /// The linked VTC, or null when none is linked.
    const Vtc* linked() const { return linkedVtc >= 0 ? &vtcs[size_t(linkedVtc)] : nullptr; }
    Vtc* linked() { return linkedVtc >= 0 ? &vtcs[size_t(linkedVtc)] : nullptr; }
    /// Number of calls of host function `name`.
    int callCount(const std::string& name) const;
    /// Forgets the record of the plug-in's calls: log, messages, dialogs,
    /// calls and saved map sets. What the host holds and what the plug-in set
    /// up in it (multi-VTC list, linked VTC, mask, current maps) stay.
    void clearRecord();
};

/// The answer of the run's access-mode dialog (1, 2 or 3); 0 when it was
/// not asked.
int answeredAccessMode(const Workspace& ws);

/// The voxels a run in access mode `accessMode` analysed, one byte per voxel
/// of an nx x ny x nz grid (x fastest), 1 for analysed: the mask's non-zero
/// voxels in mode 3; in modes 1 and 2 the voxels of the first kMaxRegions
/// VOIs (common/region_limit.h), their coordinates clamped into the grid as
/// the plug-in clamps them (the velmora command lays VOIs out in the
/// series' voxel coordinates).
/// All 0 for another mode. With `labels`, modes 1 and 2 hold the 1-based
/// number of the VOI that owns the voxel instead of 1 (a later VOI takes a
/// voxel it shares with an earlier one, as in the plug-in's label volume).
std::vector<unsigned char> analysedVoxels(const Workspace& ws, int accessMode, int nx, int ny, int nz,
                                          bool labels = false);

/// The workspace the host API acts on (null before the first set).
Workspace* currentWorkspace();
/// Makes `workspace` the current one (null: none; a host call then aborts).
void setCurrentWorkspace(Workspace* workspace);

}  // namespace velmora::host

#endif
