// The kit for scripted runs of the built plug-in over the stand-in host:
// a private run directory, running one execution inside it with a workspace
// current, and VOIs made of VTC grid cells. The whole-run tests
// (tests/run/scenario.h) and the reliability scenarios
// (tests/reliability/run_scenarios.h) both build on it.
#ifndef VELMORA_TESTS_KIT_HOST_RUN_H
#define VELMORA_TESTS_KIT_HOST_RUN_H

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/standin/workspace.h"

namespace velmora::testkit {

/// A new empty folder `parent` under the temporary folder ($TMPDIR or /tmp)
/// holding the run's current directory `cwd` (parent/cwd), so that a file
/// written outside the current directory can be seen. Removed with all its
/// content when the object goes.
class RunDirectory {
public:
    RunDirectory()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-run-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        parent_ = pattern;
        cwd_ = parent_ / "cwd";
        std::filesystem::create_directory(cwd_);
    }
    ~RunDirectory()
    {
        std::error_code ec;
        std::filesystem::remove_all(parent_, ec);
    }
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;

    const std::filesystem::path& parent() const { return parent_; }
    const std::filesystem::path& cwd() const { return cwd_; }

private:
    std::filesystem::path parent_;
    std::filesystem::path cwd_;
};

/// Runs `body()` with `dir.cwd()` as the current directory, `ws` as the
/// current workspace and `answerer` answering its dialogs; restores the
/// current directory and clears both afterwards.
template <typename Body>
void runInside(const RunDirectory& dir, host::Workspace& ws, host::Answerer& answerer, Body body)
{
    const std::filesystem::path before = std::filesystem::current_path();
    ws.answerer = &answerer;
    std::filesystem::current_path(dir.cwd());
    host::setCurrentWorkspace(&ws);
    body();
    host::setCurrentWorkspace(nullptr);
    std::filesystem::current_path(before);
    ws.answerer = nullptr;
}

/// A VOI of the VTC voxels given by grid cell (x, y, z), each cell
/// `cellSize` VMR voxels wide (the VTC resolution); the VOI holds the
/// cell's first VMR voxel.
inline host::Voi cellVoi(const std::string& name, const std::vector<std::array<int, 3>>& cells, int cellSize = 3)
{
    host::Voi voi;
    voi.name = name;
    for (const auto& c : cells)
        voi.add(cellSize * c[0], cellSize * c[1], cellSize * c[2]);
    return voi;
}

}  // namespace velmora::testkit

#endif
