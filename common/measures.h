// The latency measures, each named once: every output, table, map, report
// and binding that lists the measures iterates over kMeasures.
//
// A measure's place (Measure::field, 0-based) is its index in the fit's
// LatencyMeasures (estimation/response.h), in the plug-in's maps (the
// average-trial map `field`, the single-trial map kMeasureCount + field) and
// in every per-measure array of the plug-in and the host. Times are in
// seconds, amplitudes in percent signal change; the values themselves are
// single precision wherever they are computed.
//
// The texts the plug-in writes (map names, table headings, log labels) are
// its user interface: they are held here as written and never change.
#ifndef VELMORA_COMMON_MEASURES_H
#define VELMORA_COMMON_MEASURES_H

#include <array>
#include <cstring>
#include <string>

namespace velmora {

/// How a measure's statistics over runs and trials are formed.
enum class MeasureMean {
    /// Every good fit's value counts (a good fit never gives it below 0).
    AllValues,
    /// Negative values are not usable and are skipped: a time-to-peak below
    /// 0 (the peak before the end of the baseline) enters no mean, while the
    /// fit that gave it stays good.
    NonNegative,
};

struct Measure {
    const char* key;      ///< keyword and column of the Python module: "time_to_peak"
    const char* label;    ///< BIDS desc label and column of the host's tables: "timetopeak"
    const char* name;     ///< in prose: "time-to-peak"
    const char* heading;  ///< a title: "Time-to-peak" (also the plug-in's trial-table column)
    const char* units;    ///< "s" or "percent signal change" (sidecars' Units)
    const char* symbol;   ///< "s" or "%" (axis titles)
    const char* mapName;             ///< the plug-in's average-trial map: "Time-to-peak (secs)"
    const char* singleTrialMapName;  ///< the plug-in's single-trial map: "Time-to-peak (single-trial)"
    const char* regionTableHeading;  ///< its block in the plug-in's region table: "Time-to-Peak Latency"
    const char* averageLogLabel;     ///< the average trial's line of the region report (common/region_report.h)
    const char* singleTrialLogLabel; ///< the pooled single trials' line of the region report
    int field;                       ///< its place (see above)
    /// The bad-fit rule: a fit is bad when this measure is not above 0
    /// (all its measures are then -1). One measure holds the role.
    bool decidesFit;
    MeasureMean mean;
    /// Its differences between regions are tabled (the region pairs).
    bool betweenRegions;
};

inline constexpr int kMeasureCount = 4;

/// What a single-trial quantity's desc label adds to its measure's label
/// ("onsetsingletrial").
inline constexpr const char* kSingleTrialDesc = "singletrial";

inline constexpr Measure kMeasures[kMeasureCount] = {
    {"onset", "onset", "onset", "Onset", "s", "s", "Onset (secs)", "Onset (single-trial)", "Onset Latency",
     "Onset delay [sec]", "Onset delay [sec]", 0, false, MeasureMean::AllValues, true},
    {"duration", "duration", "duration", "Duration", "s", "s", "Duration (secs)", "Width (single-trial)",
     "Duration Latency", "Width [sec]", "Width (duration) [sec]", 1, false, MeasureMean::AllValues, false},
    {"time_to_peak", "timetopeak", "time-to-peak", "Time-to-peak", "s", "s", "Time-to-peak (secs)",
     "Time-to-peak (single-trial)", "Time-to-Peak Latency", "Time-to-peak [sec]", "Time-to-peak [sec]", 2, false,
     MeasureMean::NonNegative, true},
    {"amplitude", "amplitude", "amplitude", "Amplitude", "percent signal change", "%", "Amplitude (psc)",
     "Amplitude (single-trial)", "Percent Signal Change", "Amplitude [psc]   ", "Amplitude [psc]   ", 3, true,
     MeasureMean::AllValues, false},
};

/// The measure's prose name with its symbol, a row or axis label:
/// "time-to-peak (s)", "amplitude (%)".
inline std::string measureWithSymbol(const Measure& m) { return std::string(m.name) + " (" + m.symbol + ")"; }

/// One value per measure, each `value` (e.g. -1 for "no estimate").
template <typename T>
constexpr std::array<T, kMeasureCount> perMeasure(T value)
{
    std::array<T, kMeasureCount> values{};
    for (T& v : values)
        v = value;
    return values;
}

/// The places of the measures that code draws or compares one by one (the
/// curve plots' marks, the interval bands); everything that treats the
/// measures alike iterates over kMeasures instead.
enum MeasurePlace : int { kOnset = 0, kDuration = 1, kTimeToPeak = 2, kAmplitude = 3 };

inline constexpr bool sameText(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}
static_assert(sameText(kMeasures[kOnset].label, "onset") && sameText(kMeasures[kDuration].label, "duration") &&
                  sameText(kMeasures[kTimeToPeak].label, "timetopeak") &&
                  sameText(kMeasures[kAmplitude].label, "amplitude"),
              "the named places are the catalogue's");

/// The place of the measure whose value decides whether a fit is good.
inline constexpr int fitMeasureField()
{
    for (const Measure& m : kMeasures)
        if (m.decidesFit)
            return m.field;
    return -1;
}
inline constexpr int kFitMeasure = fitMeasureField();
static_assert(kFitMeasure >= 0, "one measure decides whether a fit is good");

inline constexpr bool measuresInPlaceOrder()
{
    for (int f = 0; f < kMeasureCount; f++)
        if (kMeasures[f].field != f)
            return false;
    return true;
}
static_assert(measuresInPlaceOrder(), "kMeasures lists the measures in the order of their places");

/// The measure of a BIDS desc label that starts with its label ("onset",
/// "timetopeaksingletrial", "amplitudethresholded"), nullptr for none.
inline const Measure* measureOfDescLabel(const std::string& desc)
{
    const Measure* best = nullptr;
    for (const Measure& m : kMeasures)
        if (desc.compare(0, std::strlen(m.label), m.label) == 0 && (!best || std::strlen(m.label) > std::strlen(best->label)))
            best = &m;
    return best;
}

/// The measure of one of the plug-in's map names (average-trial or
/// single-trial), nullptr for none; `singleTrial` tells which it is.
inline const Measure* measureOfMapName(const std::string& mapName, bool* singleTrial = nullptr)
{
    for (const Measure& m : kMeasures)
        for (bool single : {false, true})
            if (mapName == (single ? m.singleTrialMapName : m.mapName)) {
                if (singleTrial)
                    *singleTrial = single;
                return &m;
            }
    return nullptr;
}

}  // namespace velmora

#endif
