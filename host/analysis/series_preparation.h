// Preparation of the BOLD series before the plug-in reads them: a
// discrete-cosine high-pass filter, polynomial detrending and regression of
// confound columns, run by run and voxel by voxel, with each voxel's mean
// kept (the plug-in measures relative change against a pre-onset baseline,
// which needs the series' own level).
//
// Per run one least-squares design: the constant, the cosines of the
// high-pass filter, the Legendre polynomials of the detrending and the
// confound columns, every column but the constant centred. Each held voxel's
// series y (single precision as read, solved in double) becomes
// float(y - X b + mean(y)) with b the least-squares fit, that is y with its
// projection on the design's column space removed and its mean put back.
// Voxels are solved in fixed blocks of kPreparationBlockVoxels whatever the
// thread count, so the prepared series are the same bits on any number of
// threads.
#ifndef VELMORA_HOST_ANALYSIS_SERIES_PREPARATION_H
#define VELMORA_HOST_ANALYSIS_SERIES_PREPARATION_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "host/inputs/study.h"

namespace velmora::cli {

/// Default cut-off period of the high-pass filter, in seconds: the default
/// of the standard first-level models (SPM's and fitlins' 128 s; nilearn's
/// is 100 s), which keeps every frequency of an event-related response.
constexpr double kHighPassDefaultS = 128.0;
/// Default order of the polynomial detrending: a linear trend, the scanner
/// drift that a cosine basis fits only approximately at the ends of a run.
constexpr int kDetrendDefaultOrder = 1;
/// Highest polynomial order --detrend takes.
constexpr int kDetrendMaximumOrder = 10;

/// Voxels solved together by one task (a fixed block, for identical bits at
/// any thread count).
constexpr int kPreparationBlockVoxels = 128;

/// A named set of confound columns (--confound-columns PRESET).
struct ConfoundPreset {
    const char* name;
    const char* description;
    std::vector<std::string> columns;  ///< names and patterns
};

/// Every preset, in the order --help lists them.
const std::vector<ConfoundPreset>& confoundPresets();

/// The presets as help lines: "  motion6: the six motion parameters:
/// trans_x, ..." with every column, long lists wrapped onto indented lines;
/// no newline after the last.
std::string confoundPresetsHelp();

/// The preparation asked for: each part on or off, as the flags, the
/// answers file or the defaults give it.
struct PreparationSettings {
    std::optional<double> highPassS = kHighPassDefaultS;     ///< cut-off period (s); none: no filter
    std::optional<int> detrendOrder = kDetrendDefaultOrder;  ///< highest order; none: no detrending
    /// Confound columns: names, glob patterns (trans_*, a_comp_cor_0[0-5])
    /// and preset names; empty: no confounds.
    std::vector<std::string> confoundColumns;

    /// As the answers file records it: {"high-pass": 128 | "none",
    /// "detrend": 1 | "none", "confound-columns": [...]}.
    nlohmann::json json() const;
};

/// The preparation as a command gives it: each part as typed, unset when
/// not given (then the answers file's record, else the default), and the
/// confounds files.
struct PreparationRequest {
    std::optional<std::string> highPass;         ///< --high-pass SECONDS|none
    std::optional<std::string> detrend;          ///< --detrend ORDER|none
    std::optional<std::string> confoundColumns;  ///< --confound-columns LIST|none
    std::vector<std::string> confounds;          ///< --confounds, one per run
};

/// The settings of a request: the defaults, then what `recorded` (an
/// answers file's "preparation" object from `recordedSource`; null: none)
/// holds, then the request's parts. Throws InputError naming the flag or
/// file of a value that does not fit.
PreparationSettings resolvePreparation(const PreparationRequest& request, const nlohmann::json& recorded,
                                       const std::string& recordedSource);

/// Parses the text of --high-pass: a cut-off period in seconds (> 0) or
/// "none"; throws InputError naming `where`.
std::optional<double> parseHighPass(const std::string& text, const std::string& where);
/// Parses the text of --detrend: an order 1 .. kDetrendMaximumOrder or
/// "none"; throws InputError naming `where`.
std::optional<int> parseDetrend(const std::string& text, const std::string& where);
/// Splits --confound-columns text at commas (empty parts dropped); "none"
/// gives no columns.
std::vector<std::string> parseConfoundColumns(const std::string& text);

/// Sets the parts that `json` (an answers file's "preparation" object)
/// holds; throws InputError naming `where` for a key or value that does not
/// fit.
void applyPreparationJson(const nlohmann::json& json, const std::string& where, PreparationSettings& settings);

/// The nuisance part of one run's design: volumes rows, one centred column
/// per regressor (the constant is not among them).
struct RunNuisance {
    Eigen::MatrixXd columns;
    int cosines = 0;                     ///< high-pass columns, first
    int polynomials = 0;                 ///< detrending columns, next
    std::vector<std::string> confounds;  ///< the confound columns' names, last
};

/// What a run's series go through before the plug-in reads them.
struct SeriesPreparation {
    PreparationSettings settings;
    std::vector<std::string> confoundFiles;  ///< one per run, or none
    std::vector<RunNuisance> runs;           ///< empty: the series are read as they are

    bool active() const { return !runs.empty(); }
    /// The maps' sidecars' and the report's record: the settings, the
    /// confound files and, per run, the columns regressed.
    nlohmann::json json() const;
    /// One line for standard error: "series prepared: high-pass 128 s
    /// (6 cosines), detrending order 1, 8 confounds (trans_x, ...)", or
    /// "series read as they are (no high-pass, no detrending, no confounds)".
    std::string summaryLine() const;
};

/// Builds every run's design from the settings and the confounds files
/// (one per run, read with `readText`; empty: none). Throws InputError for a
/// confounds file that cannot be read or parsed, has another row count than
/// the series' volumes, lacks a named column or has none matching a
/// pattern, or holds a column that is constant or not a number (naming the
/// column and line; fMRIPrep's n/a in the first rows of the columns built
/// from differences takes the first value after them, as nilearn does); for
/// a high-pass cut-off at or below two TRs (it would remove every frequency
/// of the series); and for a design that leaves no degrees of freedom.
/// Nothing when every part is off.
SeriesPreparation planPreparation(const Study& study, const PreparationSettings& settings,
                                  const std::vector<std::string>& confoundFiles,
                                  const std::function<std::string(const std::string&)>& readText);

/// The high-pass cosines of a run: volumes rows, k = 1 .. K columns
/// sqrt(2 / n) cos(pi k (t + 0.5) / n), K = floor(2 n TR / cut-off) (at
/// most n - 1): every frequency below 1 / cut-off.
Eigen::MatrixXd highPassCosines(int volumes, double trS, double cutoffS);

/// Replaces the held series of every run by the prepared series (float
/// rows; integer rows as stored become float), on `threads` threads in
/// fixed blocks. Nothing when the preparation is not active.
void prepareSeries(Study& study, const SeriesPreparation& preparation, int threads);

}  // namespace velmora::cli

#endif
