// A small synthetic workspace for whole-run scenarios, and the means to run
// the built plug-in over it in a fresh temporary current directory (with the
// kit of tests/kit/host_run.h).
#ifndef VELMORA_TESTS_RUN_SCENARIO_H
#define VELMORA_TESTS_RUN_SCENARIO_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_dialogs.h"
#include "host/standin/plugin_loader.h"
#include "host/standin/scripted_answerer.h"
#include "host/standin/workspace.h"
#include "tests/kit/host_run.h"

namespace scenario {

using velmora::host::Answer;
using velmora::host::Condition;
using velmora::host::DialogKind;
using velmora::host::Glm;
using velmora::host::ScriptedAnswerer;
using velmora::host::ScriptStep;
using velmora::host::Voi;
using velmora::host::Vtc;
using velmora::host::Workspace;

using velmora::DialogKey;

/// The exact text of a run dialog (common/run_dialogs.h).
inline std::string text(DialogKey key) { return velmora::dialogText(key); }

/// A VTC of dimX x dimY x dimZ voxels of 3 VMR voxels each (box from 0),
/// every value 100, one condition "Stim" with the given onsets and a second
/// condition "Rest".
inline Vtc makeVtc(const std::string& path, int dimX, int dimY, int dimZ, int volumes, std::vector<int32_t> onsets,
                   int tr = 2000)
{
    Vtc v;
    v.path = path;
    v.volumes = volumes;
    v.tr = tr;
    v.resolution = 3;
    v.xEnd = 3 * dimX;
    v.yEnd = 3 * dimY;
    v.zEnd = 3 * dimZ;
    v.allocate();
    std::fill(v.timeCourses.begin(), v.timeCourses.end(), 100.0f);
    v.protocol.conditions.push_back(Condition{"Stim", onsets});
    v.protocol.conditions.push_back(Condition{"Rest", {0}});
    return v;
}

/// Adds 100 + delta[k] at volume onsetVolume + k of voxel (x, y, z).
inline void addResponse(Vtc& v, int x, int y, int z, int onsetVolume, const std::vector<float>& delta)
{
    for (size_t k = 0; k < delta.size(); k++)
        v.at(x, y, z, onsetVolume + int(k)) = 100.0f + delta[k];
}

inline std::vector<float> scaled(std::vector<float> d, float f)
{
    for (float& x : d)
        x *= f;
    return d;
}

using velmora::testkit::cellVoi;

/// The dialog steps of a raw first pass: condition, factor, window,
/// single-trial question, [confidence], return-to-baseline.
inline void rawPassDialogs(ScriptedAnswerer& s, bool singleTrial, int condition = 1, int factor = 1,
                           double window = 16000, bool returnToBaseline = true)
{
    s.integer(condition, text(DialogKey::Condition));
    s.integer(factor, text(DialogKey::Factor));
    s.real(window, text(DialogKey::Window));
    s.yesNo(singleTrial, text(DialogKey::SingleTrial));
    if (factor > 1)
        s.yesNo(true, text(DialogKey::Interpolate));
    if (singleTrial)
        s.real(velmora::kConfidenceDefault, text(DialogKey::Confidence));
    s.yesNo(returnToBaseline, text(DialogKey::ReturnToBaseline));
}

/// Mode dialog and VTC choices (ended by a cancel).
inline void startDialogs(ScriptedAnswerer& s, int mode, const std::vector<std::string>& vtcs)
{
    s.integer(mode, text(DialogKey::Mode));
    for (const std::string& p : vtcs)
        s.openFile(p);
    s.openFile(std::nullopt);
}

/// One run of the plug-in over a workspace in its own temporary directory.
class Scenario {
public:
    Workspace ws;
    ScriptedAnswerer script;
    velmora::host::RunOutcome outcome;

    Scenario() = default;
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    /// Runs the plug-in with `cwd()` as the current directory.
    bool run()
    {
        velmora::testkit::runInside(dir_, ws, script,
                                    [this] { outcome = velmora::host::runPlugin(VELMORA_PLUGIN_PATH); });
        EXPECT_TRUE(outcome.executed) << outcome.error;
        return outcome.result;
    }

    /// The scripted dialogs all came, in order, and nothing more.
    void expectScriptDone() const
    {
        EXPECT_TRUE(script.errors().empty()) << script.errors().front();
        EXPECT_EQ(script.remaining(), 0u);
    }

    std::string cwd() const { return dir_.cwd().string(); }
    /// The parent of the run's current directory (to prove nothing escaped).
    std::string parent() const { return dir_.parent().string(); }

    bool exists(const std::string& name) const { return std::filesystem::exists(dir_.cwd() / name); }
    std::vector<std::string> lines(const std::string& name) const
    {
        std::ifstream in(dir_.cwd() / name);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
    /// The data rows of a curve file (between the two "<data>" lines).
    std::vector<std::string> curveRows(const std::string& name) const
    {
        std::vector<std::string> all = lines(name);
        auto first = std::find(all.begin(), all.end(), "<data>");
        if (first == all.end())
            return {};
        auto last = std::find(first + 1, all.end(), "<data>");
        return std::vector<std::string>(first + 1, last);
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_.cwd()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    bool logged(const std::string& line) const { return std::find(ws.log.begin(), ws.log.end(), line) != ws.log.end(); }
    /// The first log line starting with `prefix`, or "".
    std::string logStartingWith(const std::string& prefix) const
    {
        for (const std::string& l : ws.log)
            if (l.rfind(prefix, 0) == 0)
                return l;
        return "";
    }
    /// Log lines from the first one equal to `from`, `count` of them.
    std::vector<std::string> logFrom(const std::string& from, size_t count) const
    {
        auto it = std::find(ws.log.begin(), ws.log.end(), from);
        std::vector<std::string> out;
        for (; it != ws.log.end() && out.size() < count; ++it)
            out.push_back(*it);
        return out;
    }
    const velmora::host::Map& map(size_t m) const { return ws.maps.at(m); }
    long voxelIndex(int x, int y, int z) const
    {
        const Vtc& v = ws.vtcs.front();
        return long(x) + long(y) * v.dimX() + long(z) * v.dimX() * v.dimY();
    }

private:
    velmora::testkit::RunDirectory dir_;
};

/// The number printed after `marker` in `line` (e.g. after "(\xB1").
inline double numberAfter(const std::string& line, const std::string& marker)
{
    const size_t at = line.find(marker);
    if (at == std::string::npos)
        return -12345.0;
    return std::strtod(line.c_str() + at + marker.size(), nullptr);
}

}  // namespace scenario

#endif
