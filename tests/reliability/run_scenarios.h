// Whole-run scenarios over the stand-in host, for the reliability tests.
//
// A scenario is a small synthetic workspace (VTCs with trapezoid responses
// and deterministic noise, VOIs, masks, an optional GLM) plus the answers to
// every dialog, keyed by the dialog's text so that one answer table serves
// all access modes and sources. Running it records everything the plug-in
// did — its result, log lines, message boxes, dialogs, maps (bit for bit),
// saved maps and the files it wrote in its current directory — into one
// canonical text whose digest compares runs.
#ifndef VELMORA_TESTS_RELIABILITY_RUN_SCENARIOS_H
#define VELMORA_TESTS_RELIABILITY_RUN_SCENARIOS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/TMZRPluginInterface.h"
#include "host/standin/workspace.h"

namespace velmora::reliability {

/// Answers of one run, by dialog. An unset optional cancels that dialog.
struct RunAnswers {
    std::optional<int> accessMode = 1;
    std::vector<std::string> vtcChoices;  ///< chosen in order, then cancel
    std::optional<std::string> maskPath;
    bool useGlm = false;
    std::optional<int> condition = 1;
    std::optional<int> factor = 1;
    bool keepInterpolation = true;
    double windowMs = 16000;
    bool singleTrial = false;
    double confidence = 0.05;
    bool returnToBaseline = true;
    std::optional<int> firstDataPoint = 1;
    std::optional<int> lastDataPoint;  ///< unset: the dialog's default
    std::optional<std::string> mapsPath = std::string("maps.vrx");
};

/// Answers dialogs from a RunAnswers table. A dialog it does not know is
/// recorded in unknown() and cancelled.
class TableAnswerer : public host::Answerer {
public:
    explicit TableAnswerer(RunAnswers answers) : a_(std::move(answers)) {}
    host::Answer answer(const host::Dialog& dialog) override;
    const std::vector<std::string>& unknown() const { return unknown_; }

private:
    RunAnswers a_;
    std::size_t nextVtc_ = 0;
    std::vector<std::string> unknown_;
};

/// A workspace and its answers.
struct Scenario {
    std::string name;
    host::Workspace ws;
    RunAnswers answers;
};

/// Grid of the synthetic data: 4 x 3 x 2 VTC voxels of 3 VMR voxels each,
/// 50 volumes at a TR of 2000 msec; condition 1 "Stim" has trials at 10000,
/// 34000 and 58000 msec, condition 2 "Rest" at 0 and 20000.
constexpr int kDimX = 4, kDimY = 3, kDimZ = 2;
constexpr int kVolumes = 50;
constexpr int kTr = 2000;

/// A VTC on that grid: level 100, noise of the given amplitude from `seed`,
/// and after every Stim onset one of three trapezoid responses (by voxel
/// position), scaled by `gain` (and by 1.25, 1.5 for trials 2 and 3).
host::Vtc makeVtc(const std::string& path, uint32_t seed, float gain, float noise);

/// Adds up to three VOIs: V1 = cells (0,0,0) (1,0,0) (0,1,0); V2 = (2,0,0)
/// (3,0,0) (2,1,1); V3 = (1,2,1) (3,2,1).
void addVois(host::Workspace& ws, int count);

/// Number of distinct scenarios made by makeScenario.
int scenarioCount();

/// Scenario `index` (0 <= index < scenarioCount()): access modes 1, 2 and 3,
/// raw and GLM sources, single-trial on and off, interpolation, numeric
/// oddities (NaN, infinite and constant time courses) and the early exits.
/// Deterministic: the same index always gives the same scenario.
Scenario makeScenario(int index);

/// What one run produced.
struct RunRecord {
    bool executed = false;
    bool result = false;
    std::string text;  ///< canonical record of everything observable
    std::vector<std::string> unknownDialogs;
    /// Files written, by path relative to the parent of the run's current
    /// directory ("cwd/V1_VTC1_sig.dat"), with their content.
    std::map<std::string, std::string> files;
};

/// Runs `scenario` with `plugin` (an object that initPlugin accepted) in a
/// new empty temporary current directory, removed afterwards.
RunRecord runScenario(Scenario& scenario, TMZRPluginInterface* plugin);

/// Runs `scenario` as a fresh host does: loads the plug-in library, creates
/// and initialises an object, executes, deletes.
RunRecord runScenarioFresh(Scenario& scenario, const std::string& pluginPath);

/// 64-bit FNV-1a digest of a text.
uint64_t digest(const std::string& text);

}  // namespace velmora::reliability

#endif
