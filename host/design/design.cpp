// velmora design: the steps in order, and the table the command prints.
#include "host/design/design.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>

#include "common/thread_count.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/design/design_parts.h"
#include "host/session/run_command.h"
#include "host/session/run_session.h"

namespace velmora::design {

using cli::AnswerKey;
using cli::InputError;

namespace {

/// The most memory the simulated series and their copy for a run may take.
constexpr double kMostSeriesGiB = 8;

/// A scratch folder for the plug-in's tables, removed with this object.
class ScratchFolder {
public:
    ScratchFolder()
    {
        // mkdtemp writes the final name over the X's, so it needs a modifiable buffer of its own.
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-design-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw InputError(pattern, "cannot create a scratch folder");
        // Set after the folder exists; if the constructor throws, the destructor does not run and
        // nothing is removed.
        path_ = pattern;
    }
    ~ScratchFolder()
    {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do, least of all while another exception unwinds.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// VELMORA_THREADS set to a count while this object lives, as it was after.
class ThreadsSetting {
public:
    explicit ThreadsSetting(std::optional<int> threads) : given_(threads.has_value())
    {
        // Without a count the environment is left alone at both ends, and a value the user
        // exported stays in force.
        if (!given_)
            return;
        // Copied into a string, because the pointer from getenv need not survive the setenv below.
        if (const char* before = std::getenv(kThreadsVariable))
            before_ = before;
        setenv(kThreadsVariable, std::to_string(*threads).c_str(), 1);
    }
    ~ThreadsSetting()
    {
        // A variable that was set gets its old text back; one that was absent is removed again, so
        // that it does not linger with this design's count.
        if (given_ && before_)
            setenv(kThreadsVariable, before_->c_str(), 1);
        else if (given_)
            unsetenv(kThreadsVariable);
    }
    ThreadsSetting(const ThreadsSetting&) = delete;
    ThreadsSetting& operator=(const ThreadsSetting&) = delete;

private:
    bool given_;
    std::optional<std::string> before_;
};

void checkRequest(const DesignRequest& r)
{
    for (const double c : r.cnr)
        if (!(c > 0) || !std::isfinite(c))
            throw InputError("--cnr", "contrast-to-noise " + cli::numberText(c) + " must be a positive number");
    // 1 itself is excluded: an AR(1) process with coefficient 1 is a random walk without a finite
    // stationary variance.
    if (r.ar1 && !(*r.ar1 >= 0 && *r.ar1 < 1))
        throw InputError("--ar1", "the AR(1) coefficient must lie in [0, 1)");
    if (!r.noiseFrom.empty() && (!r.cnr.empty() || r.ar1))
        throw InputError("--noise-from", "estimates the contrast-to-noise and AR(1): give it or --cnr / --ar1");
    // The length is tested first, since for a name shorter than 4 characters size() - 4 would wrap
    // around and compare would throw.
    if (r.responseStepS && (r.response.size() < 4 || r.response.compare(r.response.size() - 4, 4, ".dat") != 0))
        throw InputError("--response-step", "goes with a curve file (--response FILE.dat)");
    if (r.noiseFrom.empty() && !r.mask.empty())
        throw InputError("--mask", "goes with --noise-from BOLD");
    if (r.shifts.empty())
        throw InputError("--shift", "give at least one change to plant");
    for (const double s : r.shifts)
        if (!(s > 0) || !std::isfinite(s))
            throw InputError("--shift", "a planted change must be a positive number, " + cli::numberText(s) + " is not");
    if (r.changes.empty())
        throw InputError("--change", "give at least one of onset, duration, amplitude");
    // runDesign looks up the known parameter names in this list, so a misspelt one would otherwise
    // be dropped there without a word.
    for (const std::string& c : r.changes)
        if (c != "onset" && c != "duration" && c != "amplitude")
            throw InputError("--change", "'" + c + "': onset, duration or amplitude");
    if (!(r.amplitude > 0) || !std::isfinite(r.amplitude))
        throw InputError("--amplitude", "the response's peak must be a positive percent signal change");
    if (r.voxels < 10)
        throw InputError("--voxels", "at least 10 simulated voxels per change are needed for a standard error");
    // A t test on n differences has n - 1 degrees of freedom, so a single participant leaves none.
    if (r.participants && *r.participants < 2)
        throw InputError("--participants", "a t test across participants needs at least 2");
    if (!(r.alpha > 0 && r.alpha < 1))
        throw InputError("--alpha", "the level must lie between 0 and 1");
    if (!(r.power > 0 && r.power < 1))
        throw InputError("--power", "the target power must lie between 0 and 1");
    if (!r.intervals.empty() && r.changeCondition.empty())
        throw InputError("--intervals", "sets the contrast test of a contrast design: goes with --change-condition");
    // The result is dropped here; runDesign parses the same text again when it needs the number of
    // resamples.
    cli::parseIntervals(r.intervals);
}

/// The condition the design analyses and changes: --condition (a name or a
/// position), else the first.
std::string analysedCondition(const std::vector<Setting>& settings, const Schedule& schedule)
{
    // The first setting's answers decide for the whole design: settingAnswers later puts the
    // conditions chosen from this one into every setting. Needs at least one setting and one
    // condition.
    for (const auto& [key, text] : settings.front().answers)
        if (key == AnswerKey::Condition) {
            std::string why;
            const auto value = cli::parseAnswer(key, text, why);
            const auto n = value ? cli::conditionNumber(*value, schedule.conditions) : std::nullopt;
            // Positions count from 1: with 3 conditions 1 to 3 are accepted, and 3 picks index 2.
            // The lower bound is tested before the cast to size_t, where a negative number would
            // turn into a huge one.
            if (!n || *n < 1 || size_t(*n) > schedule.conditions.size())
                throw InputError("--condition", "'" + text + "' is not a condition of the schedule");
            return schedule.conditions[size_t(*n) - 1];
        }
    return schedule.conditions.front();
}

/// Every run must hold a trial of the analysed condition.
void checkTrials(const Schedule& schedule, const std::string& condition)
{
    // Runs are checked one by one, not pooled, so that the message can name the events file that
    // lacks the trial.
    for (const ScheduleRun& run : schedule.runs)
        if (cli::conditionOnsetsMs(run.events, condition).empty())
            throw InputError(run.events.path, "has no trial of condition '" + condition + "'");
}

/// The conditions the design estimates, the changed one first: with
/// --change-condition it and the reference (--condition, default the
/// first), else the analysed condition alone. Sets result.condition and
/// result.reference.
std::vector<std::string> estimatedConditions(const DesignRequest& request, const std::vector<Setting>& settings,
                                             DesignResult& result)
{
    // Refers into `result`, so the schedule must be loaded before this call.
    const Schedule& schedule = result.schedule;
    // The condition whose trials carry the changes; in a contrast the
    // reference (--condition) is analysed beside it in the same voxels.
    const std::string analysed = analysedCondition(settings, schedule);
    if (!request.changeCondition.empty()) {
        if (std::find(schedule.conditions.begin(), schedule.conditions.end(), request.changeCondition) ==
            schedule.conditions.end())
            throw InputError("--change-condition", "'" + request.changeCondition + "' is not a condition of the schedule");
        // Subtracting a condition from itself would leave a difference of zero whatever was
        // planted.
        if (request.changeCondition == analysed)
            throw InputError("--change-condition", "'" + analysed +
                                                       "' is also the reference condition (--condition, default "
                                                       "the first): a contrast needs two conditions");
        // A non-empty reference is what marks a contrast design from here on: runDesign sets up
        // the test by it and printDesignTable picks its heading by it.
        result.reference = analysed;
        result.condition = request.changeCondition;
    } else {
        result.condition = analysed;
    }
    // The order matters: runSettings takes entry 0 as the changed condition and subtracts entry 1,
    // so swapping them would flip the sign of the estimated changes.
    std::vector<std::string> estimated{result.condition};
    if (!result.reference.empty())
        estimated.push_back(result.reference);
    for (const std::string& c : estimated)
        checkTrials(schedule, c);
    return estimated;
}

/// A setting's window must hold at least 5 resampled samples, and fit after
/// the only trial of a run.
void checkWindow(const cli::AnswerSet& answers, const Schedule& schedule, const std::vector<std::string>& estimated)
{
    const cli::AnswerValue* factor = answers.find(AnswerKey::Factor);
    const cli::AnswerValue* window = answers.find(AnswerKey::Window);
    const cli::AnswerValue* interpolate = answers.find(AnswerKey::Interpolate);
    // A given factor counts while the interpolate answer is absent or non-zero; otherwise the
    // default factor is used.
    const int f = factor && (!interpolate || interpolate->number != 0) ? int(factor->number) : kFactorDefault;
    const double windowMs = window ? window->number : kWindowDefaultMs;
    const double stepMs = double(schedule.trMs) / f;
    // Both ends of the window hold a sample, so 4 steps make 5 samples. At TR 2000 ms and factor 4
    // the step is 500 ms: a window of 2000 ms passes, one of 1500 ms has 3 steps and is refused.
    // The error names --tr when the window is the default, as the user gave no --window to
    // correct.
    if (windowMs / stepMs < 4)
        throw InputError(window ? "--window" : "--tr",
                         "a window of " + cli::numberText(windowMs) + " ms holds fewer than 5 samples at TR " +
                             std::to_string(schedule.trMs) + " ms and factor " + std::to_string(f) +
                             ": no response can be fitted");
    for (const std::string& c : estimated)
        for (const ScheduleRun& run : schedule.runs) {
            const std::vector<int32_t> onsets = cli::conditionOnsetsMs(run.events, c);
            // The run ends at the start of its last volume: 200 volumes at TR 2000 ms end at 398
            // s. A lone trial at 390 s then has 8000 ms left, too few for a window of 10000 ms.
            const double runEndMs = double(schedule.volumes - 1) * schedule.trMs;
            // A run with several trials is not tested here, even if its last one lies close to the
            // end.
            if (onsets.size() == 1 && windowMs > runEndMs - onsets.back())
                throw InputError(run.events.path, "its only trial of '" + c + "' at " +
                                                      cli::numberText(onsets.back() / 1000.0) + " s leaves no " +
                                                      cli::numberText(windowMs) + " ms window before the run ends");
        }
}

/// Every setting's answers, checked before anything runs: per setting one
/// answer set per estimated condition, the changed one first.
std::vector<std::vector<cli::AnswerSet>> settingAnswers(const std::vector<Setting>& settings, const Schedule& schedule,
                                                        const std::vector<std::string>& estimated)
{
    std::vector<std::vector<cli::AnswerSet>> answerSets;
    cli::DialogContext context;
    context.conditions = schedule.conditions;
    context.trMs = schedule.trMs;
    context.haveMask = true;
    for (const Setting& s : settings) {
        cli::AnswerSet answers;
        // The flag's name is passed along with the text, rebuilt from the key as the user typed
        // it.
        for (const auto& [key, text] : s.answers)
            answers.setFromFlag(key, text, std::string("--") + cli::answerKeyName(key));
        // These two answers belong to the command, not to the user; they are set before
        // validateAnswers so that the check sees the set that will run.
        answers.setFromFlag(AnswerKey::Mode, "3", "velmora design");
        answers.setFromFlag(AnswerKey::MapsOut, "none", "velmora design");
        cli::validateAnswers(answers, context);
        checkWindow(answers, schedule, estimated);
        std::vector<cli::AnswerSet> runs;
        for (const std::string& c : estimated) {
            // The copies of one setting differ in the condition alone, which makes their maps
            // comparable voxel by voxel. The result is indexed by setting first, then by condition
            // in the order of `estimated`.
            cli::AnswerSet forCondition = answers;
            forCondition.setFromFlag(AnswerKey::Condition, c, "--condition");
            runs.push_back(std::move(forCondition));
        }
        answerSets.push_back(std::move(runs));
    }
    return answerSets;
}

/// The response the simulation plants: the canonical one, a curve file
/// (.dat) or a table.
ResponseShape responseShape(const DesignRequest& request)
{
    // The length test comes first to keep size() - 4 from wrapping; an empty name is thereby no
    // curve file either. The comparison is case-sensitive, so "x.DAT" is taken as a table.
    const bool curveFile =
        request.response.size() > 4 && request.response.compare(request.response.size() - 4, 4, ".dat") == 0;
    return request.response.empty() ? ResponseShape::canonical()
           : curveFile ? ResponseShape::fromCurveFile(request.response, request.responseStepS.value_or(0))
                       : ResponseShape::fromTable(request.response);
}

/// The contrast-to-noise levels to simulate and result.noise's AR(1): as
/// given, or estimated from --noise-from.
std::vector<double> noiseLevels(const DesignRequest& request, int threads, DesignResult& result,
                                std::ostream& messages)
{
    std::vector<double> cnr = request.cnr;
    // Without --ar1 the coefficient is 0, which is white noise; an estimate below replaces it.
    result.noise.ar1 = request.ar1.value_or(0);
    if (!request.noiseFrom.empty()) {
        // Events for the noise estimate come from the schedule's first run unless a file is named;
        // that file goes through the caller's readText when one is supplied, else it is read from
        // disk.
        const cli::RunEvents events =
            request.noiseEvents.empty() ? result.schedule.runs.front().events
            : request.readText       ? cli::parseEvents(request.noiseEvents, request.readText(request.noiseEvents))
                                     : cli::readEvents(request.noiseEvents);
        result.noiseEstimate =
            estimateNoise(request.noiseFrom, request.mask, events, result.condition, request.trMs, threads);
        for (const std::string& w : result.noiseEstimate->warnings)
            messages << "velmora: warning: " << w << "\n";
        // The negated form also stops on NaN. A level of 0 or less would be refused from --cnr as
        // well.
        if (!(result.noiseEstimate->cnr > 0))
            throw InputError(request.noiseFrom, "the estimated contrast-to-noise is not positive (" +
                                                    cli::numberText(result.noiseEstimate->cnr) +
                                                    "): no response of '" + result.condition + "' in the mask");
        // One estimated level takes the place of the list, which checkRequest has made sure is
        // empty in this case.
        cnr = {result.noiseEstimate->cnr};
        // Brings the estimate into the range --ar1 accepts: -0.05 becomes 0 and 1.0 becomes 0.99.
        // The message below prints the estimate before this limit, so the two may differ.
        result.noise.ar1 = std::clamp(result.noiseEstimate->ar1, 0.0, 0.99);
        messages << "velmora: noise of " << request.noiseFrom << " over " << result.noiseEstimate->voxels
                 << " mask voxels: contrast-to-noise " << cli::numberText(result.noiseEstimate->cnr)
                 << ", AR(1) " << cli::numberText(result.noiseEstimate->ar1) << " (medians)\n";
    }
    // Neither given nor estimated: a single level of 1.
    if (cnr.empty())
        cnr = {1.0};
    return cnr;
}

/// The simulated series, held in memory (and copied for each run), after
/// the check that they fit in it.
SimulatedSeries designSeries(const DesignRequest& request, const ResponseShape& shape, const std::vector<Group>& groups,
                             const std::vector<double>& cnr, const DesignResult& result, int threads)
{
    const Schedule& schedule = result.schedule;
    const VoxelLayout layout{int(cnr.size()), int(groups.size()), request.voxels};
    // 2 for the series and their copy, 4 bytes per float, divided by 2^30. Starting with a double
    // keeps the product from overflowing an integer. With 1000000 voxels in total, 600 volumes and
    // 2 runs this is 9.6e9 bytes, about 8.94 GiB, and is refused.
    const double gib = 2.0 * double(layout.total()) * schedule.volumes * double(schedule.runs.size()) * 4 / (1 << 30);
    // Must come before simulateSeries, so that too large a request ends in a message about
    // --voxels and not in a failed allocation.
    if (gib > kMostSeriesGiB)
        throw InputError("--voxels", std::to_string(request.voxels) + " voxels per change would hold " +
                                         cli::numberText(gib) + " GiB of series (at most " +
                                         cli::numberText(kMostSeriesGiB) + "); give fewer");
    return simulateSeries(schedule, result.condition, shape, groups, cnr, request.amplitude,
                          result.noise, request.voxels, request.seed, threads);
}

/// Each setting's plug-in run(s) on the series and its figures per
/// contrast-to-noise level, into result.
void runSettings(const DesignRequest& request, const std::vector<Setting>& settings,
                 const std::vector<std::vector<cli::AnswerSet>>& answerSets, const SimulatedSeries& series,
                 const std::vector<double>& cnr, const std::optional<ContrastTest>& test, DesignResult& result,
                 std::ostream& messages)
{
    // Lives across all settings; if a run throws, its destructor still clears what that run left
    // behind.
    ScratchFolder scratch;
    for (size_t k = 0; k < settings.size(); k++) {
        messages << "velmora: design: setting " << k + 1 << " of " << settings.size() << " (" << settings[k].label
                 << ") ..." << std::flush;
        // Each run's tables go to a folder of their own that the run creates
        // (so that an interrupt removes it) and that is removed after it.
        auto runOn = [&](const cli::AnswerSet& answers, const std::string& name, const ContrastTest* withTest) {
            const std::string folder = scratch.path() + "/" + name;
            PluginMaps maps = runPluginOnSeries(result.schedule, series, answers, request.preparation,
                                                request.pluginPath, folder, withTest);
            // Removed at once, so tables do not pile up over many settings. A failure is ignored
            // here, as the scratch folder's own removal follows.
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
            return maps;
        };
        // In a contrast design the test goes with the run of the changed condition; the reference
        // run below gets none.
        PluginMaps maps = runOn(answerSets[k][0], "run-" + std::to_string(k + 1), test ? &*test : nullptr);
        // A second answer set exists just in a contrast design. Both runs use the same series, so
        // the difference is taken within each voxel.
        if (answerSets[k].size() > 1)
            maps = differenceMaps(std::move(maps),
                                  runOn(answerSets[k][1], "reference-" + std::to_string(k + 1), nullptr));
        // request.preparation is the same for all settings, so the first run's description stands
        // for the whole design.
        if (k == 0) {
            result.preparationLine = maps.preparationLine;
            result.preparation = maps.preparation;
        }
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%.2f", maps.seconds);
        messages << " " << seconds << " s\n";
        // Figures are appended by setting, then by level: with 3 levels, setting k (from 0) and
        // level c land at k * 3 + c. printDesignTable numbers its columns in this order.
        for (size_t c = 0; c < cnr.size(); c++) {
            SettingFigures f = settingFigures(series, maps, int(c), request);
            f.label = settings[k].label;
            f.cnr = cnr[c];
            result.figures.push_back(std::move(f));
        }
    }
}

}  // namespace

DesignResult runDesign(const DesignRequest& request, std::ostream& messages)
{
    // From here to settingAnswers the request is checked step by step, so that a bad flag ends the
    // command before the noise estimate, the simulation or a plug-in run has cost any time.
    checkRequest(request);
    if (!request.preparation.confounds.empty() || request.preparation.confoundColumns)
        throw InputError("--confound-columns", "the simulated series have no confounds to regress");
    cli::resolvePreparation(request.preparation, nullptr, "");  // the flags' values, checked
    DesignResult result;
    result.schedule = loadSchedule(request);
    const Schedule& schedule = result.schedule;
    for (const std::string& w : schedule.warnings)
        messages << "velmora: warning: " << w << "\n";
    const std::vector<Setting> settings = expandSettings(request.answerFlags);
    // Also fills result.condition and result.reference, which the noise estimate, the simulation
    // and the contrast test read below.
    const std::vector<std::string> estimated = estimatedConditions(request, settings, result);
    const std::vector<std::vector<cli::AnswerSet>> answerSets = settingAnswers(settings, schedule, estimated);

    // The plug-in reads its thread count from the environment (set for this
    // design only); the simulation and the noise estimate use the same count.
    const ThreadsSetting threadsSetting(request.threads);
    const int threads = configuredThreadCount();

    const ResponseShape shape = responseShape(request);
    result.responseName = shape.name();
    const std::vector<double> cnr = noiseLevels(request, threads, result, messages);
    // The first group is the unchanged response that the planted changes are compared with.
    std::vector<Group> groups{Group{}};
    // Looping over kParameters gives the groups a fixed order whatever the order of --change, and
    // a name given twice is planted once. Two changes with shifts 0.5 and 1 make 1 + 2 * 2 = 5
    // groups.
    for (const Parameter p : kParameters)
        if (std::find(request.changes.begin(), request.changes.end(), parameterName(p)) != request.changes.end())
            for (const double s : request.shifts)
                groups.push_back({true, p, s});
    const SimulatedSeries series = designSeries(request, shape, groups, cnr, result, threads);
    messages << "velmora: design: " << series.layout.total() << " simulated voxels (" << groups.size()
             << " responses x " << cnr.size() << " contrast-to-noise level" << (cnr.size() == 1 ? "" : "s") << " x "
             << request.voxels
             << ", and one without noise per response), " << schedule.runs.size() << " run"
             << (schedule.runs.size() == 1 ? "" : "s") << " of " << schedule.volumes << " volumes at TR "
             << schedule.trMs << " ms; " << settings.size() << " setting" << (settings.size() == 1 ? "" : "s")
             << " on " << threads << (threads == 1 ? " thread" : " threads") << "\n";

    // A contrast design tests the difference in every voxel as velmora run
    // --contrast does (its resamples and seed).
    std::optional<ContrastTest> test;
    if (!result.reference.empty()) {
        const int resamples = cli::parseIntervals(request.intervals).value_or(cli::kVoxelContrastResamplesDefault);
        // 0 resamples switch the test off: `test` stays empty, and the 0 stored below makes
        // printDesignTable skip its section.
        if (resamples > 0)
            test = ContrastTest{result.condition, result.reference, resamples, request.seed};
        result.testPermutations = resamples;
    }
    runSettings(request, settings, answerSets, series, cnr, test, result, messages);
    // Comes last because it writes out the finished result; the names it returns are listed at the
    // end of the printed table.
    result.files = writeDesignFiles(result, request);
    return result;
}

namespace {

std::string fixed(double v, int decimals)
{
    // A figure that could not be computed is NaN or infinite and shows as n/a instead of "nan" in
    // the table.
    if (!std::isfinite(v))
        return "n/a";
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, v);
    return text;
}

std::string participantsText(const std::optional<int>& n)
{
    // An unset number stands for more participants than the search reports, not for a missing
    // figure; powerText handles that case before calling this.
    return n ? std::to_string(*n) : ">100000";
}

std::string unitOf(Parameter p) { return p == Parameter::Amplitude ? " %" : " s"; }

/// "0.052 +- 0.008 of 500" (n/a without a value).
std::string shareText(const std::optional<double>& share, double se, int64_t of)
{
    if (!share)
        return "n/a";
    // A count of 0 or less drops the " of N" part, which is how printContrastTest calls it.
    return fixed(*share, 3) + " +- " + fixed(se, 3) + (of > 0 ? " of " + std::to_string(of) : "");
}

/// The contrast test's rejections in one setting: without a change (its
/// false-positive rate, which should be near alpha) and per planted change
/// in the measure that estimates it (its power in one participant's voxels).
void printContrastTest(std::ostream& out, const SettingFigures& f, const DesignResult& result,
                       const DesignRequest& request)
{
    out << "  contrast test (" << result.testPermutations << " label permutations of the trials within each run, as "
        << "velmora run --contrast), share of voxels with p < " << cli::numberText(request.alpha) << ":\n";
    out << "    no change (false positives):";
    // `measures` and `unchanged` run in parallel, so one index serves both; a measure without a
    // rejection share is passed over.
    for (size_t m = 0; m < f.unchanged.size(); m++)
        if (f.unchanged[m].rejected)
            out << " " << f.measures[m] << " " << shareText(f.unchanged[m].rejected, f.unchanged[m].rejectedSe, 0)
                << ";";
    out << "\n";
    for (const ChangeFigures& c : f.changes)
        if (c.own && c.testPower)
            out << "    " << parameterName(c.changed) << " " << cli::numberText(c.shift) << unitOf(c.changed)
                << " (power): " << shareText(c.testPower, c.testPowerSe, 0) << "\n";
}

}  // namespace

std::string powerText(const ChangeFigures& c, const std::function<std::string(double)>& number)
{
    // Power was computed, so it is shown as "0.85 (0.79-0.90)". A missing end of the range goes to
    // `number` as NaN, which the table's formatter prints as n/a.
    if (c.power)
        return number(*c.power) + " (" + number(c.powerRange[0].value_or(NAN)) + "-" +
               number(c.powerRange[1].value_or(NAN)) + ")";
    // With neither an estimate nor a lower end there is no range to show. For the measure that
    // estimates the changed parameter this means too many participants; for another measure the
    // question does not apply.
    if (!c.participantsNeeded && !c.participantsRange[0])
        return c.own ? ">100000" : "n/a";
    // Ends may be missing one by one: no estimate, a lower end of 85000 and no upper end read
    // ">100000 (85000->100000)".
    return participantsText(c.participantsNeeded) + " (" + participantsText(c.participantsRange[0]) + "-" +
           participantsText(c.participantsRange[1]) + ")";
}

void printDesignTable(std::ostream& out, const DesignResult& result, const DesignRequest& request)
{
    const Schedule& s = result.schedule;
    out << "Design: " << s.runs.size() << " run" << (s.runs.size() == 1 ? "" : "s") << " of " << s.volumes
        << " volumes at TR " << s.trMs << " ms; response " << result.responseName << ", peak "
        << cli::numberText(request.amplitude) << " %; AR(1) noise, coefficient " << cli::numberText(result.noise.ar1)
        << "; " << request.voxels << " voxels per change.\n"
        << (result.reference.empty()
                ? "Changes planted into '" + result.condition + "' and compared with voxels without them.\n"
                : "Contrast: '" + result.condition + "' (changes planted) minus '" + result.reference +
                      "' in each voxel; the figures are those of the difference.\n")
        << "The simulated series have no drift; as velmora run does, " << result.preparationLine << ".\n"
        << "Bias = mean estimated change - planted change; SD over voxels; slope of the estimate against the\n"
        << "planted change (0 and every shift); bad = share without an estimate; noise-free = the change\n"
        << "estimated without noise; each +- its standard error. "
        << (request.participants ? "Power at " + std::to_string(*request.participants) + " participants"
                                 : "Participants for " + cli::numberText(request.power * 100) + " % power")
        << ": two-sided paired t test at alpha " << cli::numberText(request.alpha) << ".\n";
    for (const SettingFigures& f : result.figures) {
        out << "\n" << f.label << " (step " << cli::numberText(f.stepS) << " s), contrast-to-noise "
            << cli::numberText(f.cnr) << "\n";
        out << "  change     shift   bias             SD               slope            bad %   noise-free  "
            << (request.participants ? "power" : "participants") << "\n";
        for (const ChangeFigures& c : f.changes) {
            // Rows are kept for the measure that estimates the changed parameter, without the
            // single-trial ones. The comparison table below repeats this test, so both list the
            // same kind of rows.
            if (!c.own || c.measure.find("singletrial") != std::string::npos)
                continue;
            // Amplitudes are in percent signal change and get 3 decimals; onsets and durations are
            // in seconds and get 2.
            const int d = c.changed == Parameter::Amplitude ? 3 : 2;
            char line[256];
            // The strings behind the c_str() calls are temporaries that last until this statement
            // ends, so the call must not be split up. Widths here have to match the heading
            // printed above; snprintf cuts a line that would not fit.
            std::snprintf(line, sizeof(line), "  %-9s %6s%s  %6s +- %-5s  %6s +- %-5s  %6s +- %-5s  %5s  %9s  %s",
                          parameterName(c.changed), cli::numberText(c.shift).c_str(), unitOf(c.changed).c_str(),
                          fixed(c.bias, d).c_str(), fixed(c.biasSe, d).c_str(), fixed(c.sd, d).c_str(),
                          fixed(c.sdSe, d).c_str(), fixed(c.slope, 2).c_str(), fixed(c.slopeSe, 2).c_str(),
                          fixed(c.badShare * 100, 1).c_str(), fixed(c.noiseFree, d).c_str(),
                          powerText(c, [](double p) { return fixed(p, 2); }).c_str());
            out << line << "\n";
        }
        // Pairs of planted changes whose noise-free estimates coincide: with this setting no
        // number of participants could separate them.
        for (const auto& [p, pairs] : f.indistinguishable) {
            if (pairs.empty())
                continue;
            out << "  cannot tell apart (" << parameterName(p) << ", same noise-free estimate):";
            for (const auto& [a, b] : pairs)
                out << " " << cli::numberText(a) << " and " << cli::numberText(b) << unitOf(p) << ";";
            out << "\n";
        }
        if (result.testPermutations > 0)
            printContrastTest(out, f, result, request);
    }
    // A single figure has nothing to be compared with. One setting at two contrast-to-noise levels
    // already makes two.
    if (result.figures.size() > 1) {
        // The settings side by side: per planted change the participants
        // needed (or the power) of each setting and CNR.
        out << "\nSettings compared (" << (request.participants ? "power" : "participants needed") << "):\n";
        for (size_t k = 0; k < result.figures.size(); k++)
            out << "  [" << k + 1 << "] " << result.figures[k].label << ", contrast-to-noise "
                << cli::numberText(result.figures[k].cnr) << "\n";
        out << "  change     shift ";
        // setw applies to the next item written, so the label is joined into one string first;
        // otherwise just the "[" would be padded.
        for (size_t k = 0; k < result.figures.size(); k++)
            out << "  " << std::setw(16) << "[" + std::to_string(k + 1) + "]";
        out << "\n";
        // The first figure supplies the rows; a change it lacks would not appear in this table.
        const SettingFigures& first = result.figures.front();
        for (size_t r = 0; r < first.changes.size(); r++) {
            const ChangeFigures& row = first.changes[r];
            if (!row.own || row.measure.find("singletrial") != std::string::npos)
                continue;
            // std::left stays in force until changed, so std::right is restored for the shift and
            // the cells that follow.
            out << "  " << std::left << std::setw(9) << parameterName(row.changed) << std::right << std::setw(6)
                << cli::numberText(row.shift) << unitOf(row.changed);
            for (const SettingFigures& f : result.figures) {
                const auto same = std::find_if(f.changes.begin(), f.changes.end(), [&row](const ChangeFigures& c) {
                    // Matched by content and not by index, since the lists of two settings need
                    // not line up. Comparing shifts with == works because they are copies of the
                    // same requested numbers, not results of arithmetic.
                    return c.own && c.changed == row.changed && c.shift == row.shift && c.measure == row.measure;
                });
                // Stays when a setting has no such row, which keeps the columns aligned.
                std::string cellText = "n/a";
                if (same != f.changes.end())
                    cellText = powerText(*same, [](double p) { return fixed(p, 2); });
                out << "  " << std::setw(16) << cellText;
            }
            out << "\n";
        }
    }
    out << "\nFiles: ";
    for (size_t k = 0; k < result.files.size(); k++)
        out << (k ? ", " : "") << result.files[k];
    out << "\n";
}

}  // namespace velmora::design
