// The schedule of a design (events, TR, volumes) and the response shapes it
// plants.
#include <algorithm>
#include <cmath>

#include "host/bids/bids_dataset.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/design/design.h"
#include "host/inputs/repetition_time.h"
#include "host/inputs/tsv.h"
#include "host/nifti/image_formats.h"
#include "host/nifti/nifti_io.h"
#include "host/report/report.h"
#include "host/report/report_parts.h"

namespace velmora::design {

using cli::InputError;

// The returned literals are part of the output format: they appear as table cells, as JSON values
// and keys, and in the page's titles. A new parameter needs its case here, or it is written with
// an empty name.
const char* parameterName(Parameter p)
{
    switch (p) {
    case Parameter::Onset: return "onset";
    case Parameter::Duration: return "duration";
    case Parameter::Amplitude: return "amplitude";
    }
    return "";
}

namespace {

/// The TR of a series from its header (and sidecar), or --tr; `nt` volumes.
cli::TrChoice seriesTr(const image::Image& header, const DesignRequest& request, Schedule& schedule,
                       const std::string& sidecar = "")
{
    return cli::resolveTr(header, request.trMs, schedule.warnings, sidecar);
}

}  // namespace

// Collects the event files first, then TR and volumes, then parses the events, because the check
// of the onsets needs the run's length. Events come from --events or --bids and the timing from a
// BOLD header or from --tr with --volumes; a conflicting or incomplete mix ends in an InputError
// naming the option.
Schedule loadSchedule(const DesignRequest& request)
{
    Schedule schedule;
    std::vector<std::string> eventFiles = request.events;
    std::string boldForTiming = request.bold;
    std::string trSidecar;
    if (!request.bids.empty()) {
        if (!request.events.empty())
            throw InputError("--bids", "give the schedule either as --events files or as --bids, not both");
        if (request.participant.empty())
            throw InputError("--bids", "needs --participant-label L: the participant whose schedule is simulated");
        bids::Selection selection;
        selection.labels = {request.participant};
        selection.task = request.task;
        const bids::Dataset dataset(request.bids, selection);
        // Only the first participant's first analysis is used, so one label and, where given, one
        // task decide the whole schedule.
        const std::vector<bids::Analysis> analyses = dataset.analyses(dataset.participants().front());
        if (analyses.empty() || analyses.front().runs.empty())
            throw InputError(request.bids, "participant " + request.participant + " has no run with events");
        for (const bids::BoldRun& run : analyses.front().runs)
            eventFiles.push_back(run.events);
        // An explicit --bold wins over the dataset's own series. The sidecar is taken only
        // together with the dataset's series, since it describes that file and not the one the
        // user named.
        if (boldForTiming.empty()) {
            boldForTiming = analyses.front().runs.front().rawBold;
            trSidecar = analyses.front().runs.front().trSidecar;
        }
    } else if (!request.participant.empty() || !request.task.empty()) {
        throw InputError(request.participant.empty() ? "--task" : "--participant-label", "needs --bids DIR");
    }
    if (eventFiles.empty())
        throw InputError("--events", "give the trial schedule: one events.tsv per run (or --bids DIR)");

    if (!boldForTiming.empty()) {
        // A BOLD series already fixes the number of volumes, so a second figure is refused and not
        // silently ignored.
        if (request.volumes)
            throw InputError("--volumes", "the volumes come from " + boldForTiming + "; give one or the other");
        const image::Image header = image::readImageHeader(boldForTiming);
        if (header.nt < 2)
            throw InputError(boldForTiming, "is not a time series (" + std::to_string(header.nt) + " volume)");
        const cli::TrChoice tr = seriesTr(header, request, schedule, trSidecar);
        schedule.trMs = tr.ms;
        // A TR read from the header is reported with the file's path, so the outputs show which
        // series it came from; other sources keep the resolver's own wording.
        schedule.trSource = tr.source == "header" ? boldForTiming + " (header)" : tr.source;
        schedule.volumes = int(header.nt);
    } else {
        if (!request.trMs)
            throw InputError("--tr", "give the repetition time (--tr MS) or a BOLD series to take it from (--bold)");
        if (!request.volumes)
            throw InputError("--volumes", "give the volumes per run (--volumes N) or a BOLD series (--bold)");
        if (*request.volumes < 2)
            throw InputError("--volumes", "a run needs at least 2 volumes");
        // A stand-alone image record with only a name and a volume count lets the typed TR pass
        // through the same resolver as one from a file. No image is read on this path.
        image::Image timing;
        timing.path = "--tr";
        timing.nt = *request.volumes;
        const cli::TrChoice tr = seriesTr(timing, request, schedule);
        schedule.trMs = tr.ms;
        schedule.trSource = "--tr";
        schedule.volumes = *request.volumes;
    }

    std::vector<cli::RunEvents> runs;
    // The caller's readText replaces reading from disk only for files given directly; event files
    // found through --bids go through readEvents.
    for (const std::string& path : eventFiles)
        runs.push_back(request.readText && request.bids.empty() ? cli::parseEvents(path, request.readText(path))
                                                                 : cli::readEvents(path));
    // The run ends at the start of its last volume: 200 volumes at 2000 ms give 199 * 2 = 398 s.
    // An onset at 398 s is accepted, one at 398.5 s is refused. The same length holds for every
    // run.
    const double runEndS = double(schedule.volumes - 1) * schedule.trMs / 1000.0;
    for (const cli::RunEvents& run : runs)
        for (const cli::Event& e : run.events)
            if (e.onsetS > runEndS)
                throw InputError(run.path, "line " + std::to_string(e.line) + ": onset " + cli::numberText(e.onsetS) +
                                               " s lies beyond the run (" + std::to_string(schedule.volumes) +
                                               " volumes at TR " + std::to_string(schedule.trMs) + " ms end at " +
                                               cli::numberText(runEndS) + " s)");
    // The names must be gathered before the loop below, which moves the runs into the schedule and
    // leaves this vector's elements without dependable content.
    schedule.conditions = cli::conditionNames(runs);
    for (cli::RunEvents& run : runs)
        schedule.runs.push_back({std::move(run)});
    return schedule;
}

// ---------------------------------------------------------------- shapes

namespace {

// The density t^(shape-1) * exp(-t) / Gamma(shape), computed through logarithms so that large
// powers and factorials do not overflow on the way. Times at or below 0 return 0 early, as the
// logarithm is not finite there.
double gammaDensity(double t, double shape)
{
    return t <= 0 ? 0.0 : std::exp((shape - 1) * std::log(t) - t - std::lgamma(shape));
}

}  // namespace

// Scales the table to a peak of exactly 1 and records when it occurs, so that an amplitude can
// later be applied as a plain factor. The negated comparison refuses a NaN peak as well as zero or
// negative ones.
void ResponseShape::normalise()
{
    const auto peak = std::max_element(table_.begin(), table_.end());
    if (peak == table_.end() || !(*peak > 0))
        throw InputError(name_, "the response has no positive peak");
    // The peak is copied because the iterator points into the table: dividing by *peak directly
    // would change the divisor to 1 once the loop reaches that entry.
    const double p = *peak;
    peakTime_ = double(peak - table_.begin()) * kStep;
    for (double& v : table_)
        v /= p;
}

ResponseShape ResponseShape::canonical()
{
    ResponseShape shape;
    shape.name_ = "canonical double-gamma (peak 5 s, undershoot 15 s, ratio 1/6)";
    const double lengthS = 40;
    shape.table_.resize(size_t(lengthS / kStep) + 1);
    for (size_t k = 0; k < shape.table_.size(); k++) {
        const double t = double(k) * kStep;
        // A gamma density of this kind peaks at shape - 1, hence 6 for the response at 5 s and 16
        // for the undershoot at 15 s. The undershoot is subtracted with a sixth of the weight.
        shape.table_[k] = gammaDensity(t, 6) - gammaDensity(t, 16) / 6;
    }
    shape.normalise();
    return shape;
}

namespace {

/// Linear interpolation of (time, value) points on the shape's grid of
/// `step` seconds; 0 before the first time and after the last.
std::vector<double> sampled(const std::vector<std::pair<double, double>>& points, double step)
{
    // The extra entry makes room for time 0: points ending at 2 s on a 0.5 s step give 5 entries,
    // 0 to 2 s. Needs at least two points with increasing times, which fromCurveFile and fromTable
    // check.
    std::vector<double> table(size_t(points.back().first / step) + 1);
    size_t j = 0;
    for (size_t k = 0; k < table.size(); k++) {
        const double t = double(k) * step;
        if (t < points.front().first) {
            table[k] = 0;
            continue;
        }
        // Grid times only grow, so j never has to go back and the whole table takes one pass. The
        // bound j + 2 keeps points[j + 1] valid in the last segment.
        while (j + 2 < points.size() && points[j + 1].first < t)
            j++;
        const auto& [t0, v0] = points[j];
        const auto& [t1, v1] = points[j + 1];
        // Between (0, 0) and (2, 4), time 0.5 gives f = 0.25 and the value 1. The clamp keeps
        // rounding from reaching past a segment's ends.
        const double f = std::clamp((t - t0) / (t1 - t0), 0.0, 1.0);
        table[k] = v0 + f * (v1 - v0);
    }
    return table;
}

constexpr double kLongestResponseS = 120;

}  // namespace

ResponseShape ResponseShape::fromPoints(const std::string& path, const std::vector<std::pair<double, double>>& points)
{
    // Looks at the last time only, which is the longest because the times increase, and does so
    // before the table is allocated.
    if (points.back().first > kLongestResponseS)
        throw InputError(path, "the response is longer than 120 s");
    ResponseShape shape;
    shape.name_ = path;
    shape.table_ = sampled(points, kStep);
    shape.normalise();
    return shape;
}

ResponseShape ResponseShape::fromCurveFile(const std::string& path, double stepS)
{
    if (!(stepS > 0))
        throw InputError("--response-step", "give the seconds between the curve file's rows (TR / factor of its run)");
    report::CurveFile curve;
    std::string why;
    if (!report::readCurveFile(path, curve, why)) {
        // The reader's reason starts with the path.
        if (why.compare(0, path.size(), path) == 0)
            why = why.substr(why.find_first_not_of(": ", path.size()));
        throw InputError(path, why);
    }
    // The plug-in writes its curves after this many zero rows.
    const size_t leading = size_t(report::ReportInput{}.leadingZeroRows);
    // The curve file has no times, so they follow from the row number: the first row after the
    // leading ones is time 0, and with a step of 0.5 s the third is 1 s.
    std::vector<std::pair<double, double>> points;
    for (size_t k = leading; k < curve.values.size(); k++)
        points.emplace_back(double(k - leading) * stepS, curve.values[k]);
    if (points.size() < 2)
        throw InputError(path, "the curve needs at least 2 rows after its leading zero rows");
    return fromPoints(path, points);
}

ResponseShape ResponseShape::fromTable(const std::string& path)
{
    const cli::TsvTable table = cli::readTsv(path);
    const auto timeColumn = table.column("time");
    const auto valueColumn = table.column("response");
    if (!timeColumn || !valueColumn)
        throw InputError(path, "needs the columns time (s after the trial's onset) and response");
    std::vector<std::pair<double, double>> points;
    for (const cli::TsvRow& row : table.rows) {
        const auto t = cli::parseNumber(row.fields[*timeColumn]);
        const auto v = cli::parseNumber(row.fields[*valueColumn]);
        if (!t || !v || *t < 0)
            throw InputError(path, "line " + std::to_string(row.line) +
                                       ": time must be a number of seconds from 0 on and response a number");
        // Equal times are refused too, since interpolation divides by the difference of
        // neighbouring times.
        if (!points.empty() && !(*t > points.back().first))
            throw InputError(path, "line " + std::to_string(row.line) + ": the times must increase");
        points.emplace_back(*t, *v);
    }
    if (points.size() < 2)
        throw InputError(path, "the response needs at least 2 rows");
    return fromPoints(path, points);
}

ResponseShape ResponseShape::forDuration(double durationS) const
{
    // The duration is rounded to whole grid steps. One shorter than half a step counts as an
    // instant and returns the shape unchanged.
    const int samples = int(std::lround(durationS / kStep));
    if (samples <= 0)
        return *this;
    // Running sum over the trial's duration (a boxcar of `samples` steps).
    ResponseShape out;
    out.name_ = name_;
    // The response to a lasting trial outlives the single one by the trial's duration, so the
    // table grows by that many entries.
    out.table_.assign(table_.size() + size_t(samples), 0.0);
    // Each step adds the entry that enters the window and subtracts the one that leaves it, which
    // avoids summing the window anew. With 2 samples the table 1, 3, 2 becomes 1, 4, 5, 2, 0, and
    // after scaling 0.2, 0.8, 1, 0.4, 0.
    double sum = 0;
    for (size_t k = 0; k < out.table_.size(); k++) {
        if (k < table_.size())
            sum += table_[k];
        if (k >= size_t(samples) && k - size_t(samples) < table_.size())
            sum -= table_[k - size_t(samples)];
        out.table_[k] = sum;
    }
    // Without this a longer trial would also be a higher one; now duration changes the shape and
    // the time of the peak, while the peak stays 1.
    out.normalise();
    return out;
}

double ResponseShape::at(double t) const
{
    // Written as a negation so that NaN returns 0 along with times before the onset.
    if (!(t >= 0))
        return 0;
    const double position = t / kStep;
    const size_t k = size_t(position);
    // Interpolation reads entry k + 1, so from the last entry on the response is 0. Position 2.25
    // gives three quarters of entry 2 plus one quarter of entry 3.
    if (k + 1 >= table_.size())
        return 0;
    const double f = position - double(k);
    return table_[k] + f * (table_[k + 1] - table_[k]);
}

}  // namespace velmora::design
