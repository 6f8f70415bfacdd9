// The settings of a design, its simulated voxels and the plug-in's runs
// over them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "common/thread_count.h"
#include "common/thread_team.h"
#include "host/analysis/run_replay.h"
#include "host/analysis/trial_resampling.h"
#include "host/common/input_error.h"
#include "host/design/design_parts.h"
#include "host/outputs/map_writer.h"
#include "host/session/run_session.h"

namespace velmora::design {

using cli::AnswerKey;
using cli::InputError;

// Turns comma-separated answers into design settings, simulates voxel time courses with planted
// changes and runs the plug-in over them. simulateSeries sums the trial responses of each group
// and adds autocorrelated noise scaled to the contrast-to-noise level of the voxel.
// runPluginOnSeries wraps those series in a study one voxel high and deep, runs a session and
// collects the maps. differenceMaps subtracts one such result from another. The voxel number ties
// the steps together: it is the row in the series and the x position in the grid.
std::vector<Setting> expandSettings(const std::vector<std::pair<AnswerKey, std::string>>& flags)
{
    // The values of each key, in the order the keys were first given.
    std::vector<std::pair<AnswerKey, std::vector<std::string>>> lists;
    for (const auto& [key, text] : flags) {
        const std::string flag = std::string("--") + cli::answerKeyName(key);
        switch (key) {
        case AnswerKey::Mode:
            if (text != "3")
                throw InputError(flag, "a design simulates voxels: access mode 3 only");
            // Goes on to the next flag, not just out of the switch: mode 3 is accepted but never
            // enters the answers of a setting.
            continue;
        case AnswerKey::UseGlm:
        case AnswerKey::FirstBeta:
        case AnswerKey::LastBeta:
        case AnswerKey::MapsOut: throw InputError(flag, "is not an answer a design run takes");
        default: break;
        }
        std::vector<std::string> values;
        std::stringstream in(text);
        for (std::string value; std::getline(in, value, ',');) {
            if (value.empty())
                throw InputError(flag, "'" + text + "': an empty entry in the list");
            values.push_back(value);
        }
        // An empty text makes getline yield nothing at all, so it passes the check inside the loop
        // and is caught here.
        if (values.empty())
            throw InputError(flag, "no value given");
        if (key == AnswerKey::Condition && values.size() > 1)
            throw InputError(flag, "one condition per design (its changes are planted into that condition)");
        // A key given again keeps its first place in the list; only its values are replaced, so
        // the order of the settings does not change.
        auto known = std::find_if(lists.begin(), lists.end(), [key = key](const auto& l) { return l.first == key; });
        if (known != lists.end())
            known->second = values;  // the last one given wins, as for velmora run
        else
            lists.emplace_back(key, values);
    }
    // The product needs one empty setting to extend. Without any flags this one remains and is
    // labelled "as given".
    std::vector<Setting> settings(1);
    for (const auto& [key, values] : lists) {
        // Each key multiplies the settings made so far, the later key varying fastest: values 1,2
        // for the first key and 5,6 for the second give 1/5, 1/6, 2/5, 2/6.
        std::vector<Setting> next;
        for (const Setting& s : settings)
            for (const std::string& v : values) {
                Setting t = s;
                t.answers.emplace_back(key, v);
                // Keys with a single value are the same in every setting, so the label leaves them
                // out.
                if (values.size() > 1)
                    t.label += (t.label.empty() ? "" : ", ") + std::string(cli::answerKeyName(key)) + " " + v;
                next.push_back(std::move(t));
            }
        settings = std::move(next);
    }
    for (Setting& s : settings)
        if (s.label.empty())
            s.label = "as given";
    return settings;
}

namespace {

/// A well-mixed 64-bit number of the seed and a stream index (SplitMix64).
uint64_t mix(uint64_t x)
{
    // The unsigned arithmetic wraps by design. Each step can be undone, so different inputs never
    // give the same output.
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

/// The clean signal of one group in one run (percent signal change per
/// volume): every trial's response; the trials of `condition` carry the
/// group's change.
std::vector<double> groupSignal(const cli::RunEvents& events, const std::string& condition, const ResponseShape& shape,
                                const Group& group, double amplitude, int trMs, int volumes)
{
    std::map<long, ResponseShape> shapes;  // by duration in ms
    // Shapes are built once per duration, durations that round to the same millisecond sharing
    // one. The returned reference stays valid when later durations are added, because a std::map
    // does not move its elements.
    auto shapeFor = [&](double durationS) -> const ResponseShape& {
        const long key = std::lround(durationS * 1000);
        auto found = shapes.find(key);
        if (found == shapes.end())
            found = shapes.emplace(key, shape.forDuration(durationS)).first;
        return found->second;
    };
    std::vector<double> signal(size_t(volumes), 0.0);
    for (const cli::Event& e : events.events) {
        const bool planted = group.changed && e.trialType == condition;
        // An unknown duration ("n/a" in the events) counts as 0 s, and a planted duration change
        // is added to that.
        double delay = 0, duration = e.durationS.value_or(0), height = amplitude;
        if (planted) {
            switch (group.parameter) {
            case Parameter::Onset: delay = group.shift; break;
            case Parameter::Duration: duration += group.shift; break;
            case Parameter::Amplitude: height += group.shift; break;
            }
        }
        const ResponseShape& trial = shapeFor(duration);
        // Overlapping responses add up linearly. The argument is the time since the response of
        // this trial began: with a TR of 2000 ms, volume 3, onset 4 s and delay 0.5 s it is 6 - 4
        // - 0.5 = 1.5 s.
        for (int k = 0; k < volumes; k++)
            signal[size_t(k)] += height * trial.at(k * trMs / 1000.0 - e.onsetS - delay);
    }
    return signal;
}

/// The contrast test's p of every simulated voxel (per average-trial
/// measure) on the run recorded in `ws`, whose protocol holds both trial
/// types: the resampling velmora run --contrast does after its runs.
std::vector<std::vector<float>> contrastTestP(const host::Workspace& ws, const ContrastTest& test, size_t voxels)
{
    std::string why;
    const std::optional<analysis::ReplayedRun> run = analysis::replayRun(ws, why);
    if (!run)
        throw InputError("velmora design", "no contrast test: " + why);
    analysis::ResamplingRequest request;
    request.resamples = test.resamples;
    request.seed = test.seed;
    request.alpha = run->settings.confidenceLevel;
    // The order matters: the changed type becomes condition 0 and the reference condition 1, which
    // is the pair the contrast below names.
    for (const std::string& name : {test.changed, test.reference}) {
        const auto at = std::find(run->conditions.begin(), run->conditions.end(), name);
        if (at == run->conditions.end())
            throw InputError("velmora design", "no contrast test: trial_type '" + name + "' is not in the protocol");
        request.conditions.push_back({name, run->onsets[size_t(at - run->conditions.begin())]});
    }
    request.contrasts = {{0, 1}};
    const analysis::ResamplingResults r =
        analysis::resampleTrials(run->study, run->settings, request, configuredThreadCount());
    // The results are numbered by the voxels of the replayed study, so they are scattered back to
    // the simulated voxel numbers. A voxel the study does not hold keeps NaN.
    std::vector<std::vector<float>> p(size_t(analysis::kFields), std::vector<float>(voxels, NAN));
    for (int f = 0; f < analysis::kFields; f++)
        for (size_t u = 0; u < run->study.voxels.size(); u++)
            p[size_t(f)][size_t(run->study.voxels[u])] = r.contrasts[0].p[f][u];
    return p;
}

}  // namespace

SimulatedSeries simulateSeries(const Schedule& schedule, const std::string& condition, const ResponseShape& shape,
                               const std::vector<Group>& groups, const std::vector<double>& cnr, double amplitude,
                               const NoiseModel& noise, int copies, uint64_t seed, int threads)
{
    SimulatedSeries out;
    out.groups = groups;
    out.layout = {int(cnr.size()), int(groups.size()), copies};
    const int volumes = schedule.volumes;
    // Keeps the noise at unit variance from volume to volume: with ar1 = 0.5 the factor is about
    // 0.866, and 0.25 + 0.75 = 1. This needs ar1 between -1 and 1.
    const double innovation = std::sqrt(1 - noise.ar1 * noise.ar1);
    for (size_t r = 0; r < schedule.runs.size(); r++) {
        std::vector<std::vector<double>> signals;
        for (const Group& g : groups)
            signals.push_back(
                groupSignal(schedule.runs[r].events, condition, shape, g, amplitude, schedule.trMs, volumes));
        // The volumes of one voxel lie next to each other, voxel after voxel, so chunks of voxels
        // write to separate parts of the array.
        std::vector<float> rows(size_t(out.layout.total()) * size_t(volumes));
        const VoxelLayout layout = out.layout;
        // One random stream per run and voxel: the series do not depend on
        // the thread count.
        ThreadTeam(threads).forEachChunk(layout.total(), 512, [&](int64_t first, int64_t last, int) {
            std::normal_distribution<double> normal;
            for (int64_t v = first; v < last; v++) {
                // Noisy voxels come first: copies vary fastest, then groups, then noise levels.
                // With 10 copies and 2 groups, voxel 35 has 35 / 10 = 3, hence group 3 % 2 = 1 and
                // level 3 / 2 = 1. The noise-free voxels follow, numbered by group.
                const bool noiseFree = v >= layout.noiseFree(0);
                const int64_t g = noiseFree ? v - layout.noiseFree(0) : (v / copies) % layout.groups;
                // The noise level is relative to the unchanged amplitude: amplitude 1 at a ratio
                // of 0.5 gives a standard deviation of 2.
                const double sd = noiseFree ? 0.0 : amplitude / cnr[size_t(v / copies / layout.groups)];
                // Run and voxel make one index: with 1000 voxels, run 2 and voxel 5 give 2005,
                // which no other pair shares.
                std::mt19937_64 random(mix(seed ^ mix(uint64_t(r) * uint64_t(layout.total()) + uint64_t(v))));
                // The first value is drawn at full variance, so the noise needs no volumes to
                // settle.
                double e = normal(random);
                float* row = rows.data() + size_t(v) * size_t(volumes);
                for (int k = 0; k < volumes; k++) {
                    if (k > 0)
                        e = noise.ar1 * e + innovation * normal(random);
                    // On a baseline of 100, one unit of signal is one percent signal change.
                    row[k] = float(100.0 + signals[size_t(g)][size_t(k)] + sd * e);
                }
            }
        });
        out.runs.push_back(std::move(rows));
    }
    return out;
}

PluginMaps runPluginOnSeries(const Schedule& schedule, const SimulatedSeries& series, const cli::AnswerSet& answers,
                             const cli::PreparationRequest& preparation, const std::string& pluginPath,
                             const std::string& workDir, const ContrastTest* test)
{
    cli::Study study;
    study.grid.nx = series.layout.total();
    study.grid.ny = 1;
    study.grid.nz = 1;
    study.volumes = schedule.volumes;
    study.trMs = schedule.trMs;
    study.conditions = schedule.conditions;
    for (size_t r = 0; r < schedule.runs.size(); r++) {
        cli::StudyRun run;
        run.boldPath = "simulated run " + std::to_string(r + 1);
        run.hostPath = "design_run-" + std::to_string(r + 1) + ".vtc";
        run.tr = {schedule.trMs, schedule.trSource};
        run.events = schedule.runs[r].events;
        run.series.volumes = schedule.volumes;
        run.series.timeCourses = series.runs[r];
        study.runs.push_back(std::move(run));
    }
    // Every simulated voxel is in the mask.
    study.mask.assign(size_t(series.layout.total()), 1);
    study.maskHostPath = "design_mask.msk";

    // Takes the session's report, which is dropped when this function returns; failures are told
    // through the exception below.
    std::ostringstream shown;
    cli::SessionOptions session;
    session.pluginPath = pluginPath;
    session.outDir = workDir;
    session.report = &shown;
    session.datasetDescription = false;
    session.inputs = {{"simulated", true}};
    session.preparation = preparation;
    const auto start = std::chrono::steady_clock::now();
    cli::RunRecord result = cli::runSession(study, answers, session);
    PluginMaps maps;
    if (result.exitStatus != 0 || !result.workspace) {
        // The most specific reason wins: an error of the session, then a write error, then the
        // last line of the plug-in's log.
        std::string why = result.errors.empty() ? "" : result.errors.front();
        if (why.empty() && !result.writeErrors.empty())
            why = result.writeErrors.front();
        if (why.empty() && result.workspace && !result.workspace->log.empty())
            why = "the plug-in's run ended early: " + result.workspace->log.back();
        throw InputError("velmora design", why.empty() ? "the plug-in's run ended early" : why);
    }
    maps.answers = result.answers;
    maps.preparationLine = result.preparationLine;
    maps.preparation = result.preparation;
    const int factor = maps.answers.value(cli::answerKeyName(AnswerKey::Factor), 1);
    const bool interpolated = maps.answers.value(cli::answerKeyName(AnswerKey::Interpolate), "yes") == "yes";
    // The time step of the maps in seconds: a TR of 2000 ms with factor 4 gives 0.5 s when
    // interpolated, else 2 s. Answers that are absent count as factor 1 and "yes".
    maps.stepS = schedule.trMs / 1000.0 / (interpolated ? factor : 1);
    const std::vector<host::Map>& made = result.workspace->maps;
    for (size_t m = 0; m < made.size(); m++) {
        maps.measures.push_back(cli::mapDescLabel(made[m].name, m));
        std::vector<float> values = made[m].values;
        // NaN carries through later arithmetic, so a voxel marked -1 in either of two results is
        // also NaN in their difference.
        for (float& v : values)
            if (v == -1.0f)
                v = NAN;
        maps.values.push_back(std::move(values));
    }
    if (test != nullptr)
        maps.testP = contrastTestP(*result.workspace, *test, size_t(series.layout.total()));
    // The time covers the session, the copying of the maps and, when asked for, the contrast test.
    maps.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return maps;
}

// Subtracts in the by-value copy of `changed`, whose answers, step and test p values are kept as
// they are. `reference` must hold at least as many measures and voxels, which holds when both come
// from the same layout and answers. The seconds become the total of both runs.
PluginMaps differenceMaps(PluginMaps changed, const PluginMaps& reference)
{
    for (size_t m = 0; m < changed.values.size(); m++)
        for (size_t v = 0; v < changed.values[m].size(); v++)
            changed.values[m][v] -= reference.values[m][v];
    changed.seconds += reference.seconds;
    changed.paired = true;
    return changed;
}

}  // namespace velmora::design
