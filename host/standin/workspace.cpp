// The stand-in host's workspace.
#include "host/standin/workspace.h"

#include <algorithm>

namespace velmora::host {

namespace {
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
    return "?";
}

Answer DefaultAnswerer::answer(const Dialog& dialog)
{
    Answer a;
    switch (dialog.kind) {
    case DialogKind::Integer:
    case DialogKind::Float:
    case DialogKind::YesNo: a.value = dialog.defaultValue; break;
    case DialogKind::OpenFile:
    case DialogKind::SaveFile: a.value = 0; break;
    }
    return a;
}

void Vtc::allocate() { timeCourses.assign(size_t(std::max(0L, voxelCount())) * size_t(std::max(0, volumes)), 0.0f); }

Vtc* Workspace::findVtc(const std::string& path)
{
    for (Vtc& v : vtcs)
        if (v.path == path)
            return &v;
    return nullptr;
}

int Workspace::callCount(const std::string& name) const { return int(std::count(calls.begin(), calls.end(), name)); }

void Workspace::clearRecord()
{
    log.clear();
    messages.clear();
    dialogs.clear();
    calls.clear();
    saved.clear();
}

}  // namespace velmora::host
