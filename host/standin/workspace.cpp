// The stand-in host's workspace.
#include "host/standin/workspace.h"

#include <algorithm>

#include "common/region_limit.h"
#include "common/run_dialogs.h"

namespace velmora::host {

namespace {
// Holds the pointer to the current workspace, which it does not own, and the working parts of the
// workspace types. Held time courses are served as float rows whatever their storage type, host
// calls are recorded as runs of equal names, and the voxels a run analysed are rebuilt from the
// mask or the VOIs. The dialogs and calls recorded in a Workspace are what the query functions
// here read back.
Workspace* current = nullptr;
}

Workspace* currentWorkspace() { return current; }
void setCurrentWorkspace(Workspace* workspace) { current = workspace; }

const char* dialogKindName(DialogKind kind)
{
    switch (kind) {
    case DialogKind::Integer: return "integer";
    case DialogKind::Float: return "float";
    case DialogKind::YesNo: return "yes/no";
    case DialogKind::OpenFile: return "open file";
    case DialogKind::SaveFile: return "save file";
    }
    // Reached just for a value that is none of the enumerators above.
    return "?";
}

Answer DefaultAnswerer::answer(const Dialog& dialog)
{
    Answer a;
    switch (dialog.kind) {
    case DialogKind::Integer:
    case DialogKind::Float:
    // A yes/no question takes its default as well, so it is answered yes when the dialog carries a
    // non-zero default.
    case DialogKind::YesNo: a.value = dialog.defaultValue; break;
    case DialogKind::OpenFile:
    case DialogKind::SaveFile: a.value = 0; break;
    }
    return a;
}

namespace {

/// Bytes of one stored value of `type`.
size_t rowTypeSize(RowType type)
{
    switch (type) {
    case RowType::Float: return sizeof(float);
    case RowType::UInt8:
    case RowType::Int8: return 1;
    case RowType::Int16:
    case RowType::UInt16: return 2;
    }
    return sizeof(float);
}

template <typename T>
void convertRow(const unsigned char* row, int32_t volumes, const velmora::cli::ValueScaling& scaling, float* out)
{
    // The values are read in the machine's own byte order, so storedRows must already be in it.
    const T* in = reinterpret_cast<const T*>(row);
    for (int32_t t = 0; t < volumes; t++)
        out[t] = scaling(static_cast<float>(in[t]));
}

}  // namespace

int64_t HeldSeries::rowCount() const
{
    // Also keeps the division below from dividing by zero.
    if (volumes <= 0)
        return 0;
    // An incomplete last row is not counted: 500 bytes of Int16 are 250 values, which at 100
    // volumes make 2 rows.
    const size_t values = rowType == RowType::Float ? timeCourses.size() : storedRows.size() / rowTypeSize(rowType);
    return int64_t(values / size_t(volumes));
}

void HeldSeries::copyRow(int64_t row, float* out) const
{
    // Counts values, not bytes, hence the factor 2 for the 16-bit types: row 3 of 100 volumes
    // starts at value 300, byte 600. The row is not checked, so it must lie in 0 to rowCount() -
    // 1.
    const size_t at = size_t(row) * size_t(volumes);
    switch (rowType) {
    case RowType::Float: std::copy_n(timeCourses.data() + at, size_t(volumes), out); return;
    case RowType::UInt8: convertRow<uint8_t>(storedRows.data() + at, volumes, scaling, out); return;
    case RowType::Int8: convertRow<int8_t>(storedRows.data() + at, volumes, scaling, out); return;
    case RowType::Int16: convertRow<int16_t>(storedRows.data() + 2 * at, volumes, scaling, out); return;
    case RowType::UInt16: convertRow<uint16_t>(storedRows.data() + 2 * at, volumes, scaling, out); return;
    }
}

void Vtc::allocate()
{
    rowType = RowType::Float;
    storedRows.clear();
    // An empty lookup makes voxel v row v, which fits the full grid assigned below; an old lookup
    // or mean image would describe the previous data.
    rowOfVoxel.clear();
    meanImage.clear();
    // A negative extent or volume count is taken as 0, so it cannot turn into a huge unsigned
    // size.
    timeCourses.assign(size_t(std::max(0L, voxelCount())) * size_t(std::max(0, volumes)), 0.0f);
}

Vtc* Workspace::findVtc(const std::string& path)
{
    // The pointer returned points into vtcs, so adding or removing files can invalidate it.
    for (Vtc& v : vtcs)
        if (v.path == path)
            return &v;
    return nullptr;
}

void CallRecord::add(std::string_view name)
{
    // Calls A, A, B, A are kept as (A, 2), (B, 1), (A, 1) with a total of 4. The views are stored
    // without their text, so the names must outlive the record.
    if (!runs_.empty() && runs_.back().first == name)
        runs_.back().second++;
    else
        runs_.emplace_back(name, 1);
    total_++;
}

void CallRecord::clear()
{
    runs_.clear();
    total_ = 0;
}

std::string_view CallRecord::operator[](std::size_t i) const
{
    for (const auto& [name, count] : runs_) {
        // Skips whole runs until i falls inside one: in A, A, B, A, index 2 passes the first run,
        // becomes 0 and finds B. An index past the end gives an empty view.
        if (i < count)
            return name;
        i -= count;
    }
    return {};
}

int CallRecord::count(std::string_view name) const
{
    // One name can own several runs, so all of them are added up.
    std::size_t n = 0;
    for (const auto& run : runs_)
        if (run.first == name)
            n += run.second;
    return int(n);
}

std::vector<std::string_view> CallRecord::list() const
{
    std::vector<std::string_view> out;
    out.reserve(total_);
    for (const auto& [name, count] : runs_)
        out.insert(out.end(), count, name);
    return out;
}

std::ostream& operator<<(std::ostream& out, const CallRecord& record)
{
    const char* separator = "";
    for (const std::string_view name : record.list()) {
        out << separator << name;
        separator = ", ";
    }
    return out;
}

int Workspace::callCount(const std::string& name) const { return calls.count(name); }

void Workspace::clearRecord()
{
    log.clear();
    messages.clear();
    dialogs.clear();
    calls.clear();
    saved.clear();
}

int answeredAccessMode(const Workspace& ws)
{
    // The first dialog recognised as the mode question decides; later ones are not looked at.
    for (const Dialog& d : ws.dialogs)
        if (velmora::findDialog(d.kind, d.text) == velmora::DialogKey::Mode)
            return int(d.answered);
    return 0;
}

std::vector<unsigned char> analysedVoxels(const Workspace& ws, int accessMode, int nx, int ny, int nz, bool labels)
{
    std::vector<unsigned char> selected(size_t(nx) * size_t(ny) * size_t(nz), 0);
    if (accessMode == 3) {
        // A mask of another length than the grid is read over the common part; voxels beyond it
        // stay 0.
        for (size_t i = 0; i < ws.currentMask.size() && i < selected.size(); i++)
            selected[i] = ws.currentMask[i] != 0;
    } else if ((accessMode == 1 || accessMode == 2) && !selected.empty()) {
        // The check for an empty grid above matters for the clamps: a dimension of 0 would give an
        // upper bound of -1, below the lower bound 0, which std::clamp does not allow.
        const size_t count = std::min(ws.vois.vois.size(), size_t(kMaxRegions));
        for (size_t r = 0; r < count; r++) {
            const std::vector<int32_t>& c = ws.vois.vois[r].coords;
            // An incomplete last triple is ignored: 7 numbers give the voxels at 0 and 3.
            for (size_t i = 0; i + 2 < c.size(); i += 3) {
                const int x = std::clamp<int>(c[i], 0, nx - 1);
                const int y = std::clamp<int>(c[i + 1], 0, ny - 1);
                const int z = std::clamp<int>(c[i + 2], 0, nz - 1);
                // On a grid with nx 10 and ny 20, voxel (3, 2, 1) is at 3 + 20 + 200 = 223.
                selected[size_t(x) + size_t(y) * size_t(nx) + size_t(z) * size_t(nx) * size_t(ny)] =
                    labels ? (unsigned char)(r + 1) : 1;
            }
        }
    }
    return selected;
}

}  // namespace velmora::host
