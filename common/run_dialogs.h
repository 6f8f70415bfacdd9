// The run's dialogs: what each one asks, its exact text, its default and its
// bounds, and how the bounds follow from the TR and the interpolation factor.
//
// The plug-in opens its dialogs with these texts and numbers; the host's
// answerer recognises the dialogs by them, checks answers against the same
// bounds before a run and shows them in `velmora run --help`; the tests
// script runs with them. Each fact is written here once.
//
// Units: the time window in msec, the TR in msec (a whole number, as the VTC
// header gives it). The float dialogs' values are single precision: they are
// computed in float and only then widened where a double is needed.
#ifndef VELMORA_COMMON_RUN_DIALOGS_H
#define VELMORA_COMMON_RUN_DIALOGS_H

#include <string>

namespace velmora {

/// What a dialog asks, in the order a first pass shows them. Unknown stands
/// for a dialog that is none of the run's.
enum class DialogKey {
    Mode,
    Vtc,
    UseGlm,
    Mask,
    Condition,
    Factor,
    Window,
    SingleTrial,
    Interpolate,
    FirstBeta,
    LastBeta,
    Confidence,
    ReturnToBaseline,
    MapsOut,
    Unknown
};

/// The host function that shows a dialog: zrGetIntegerInput,
/// zrGetFloatInput, zrYesNoMessageBox, zrGetOpenFileName, zrGetSaveFileName.
enum class DialogKind { Integer, Float, YesNo, OpenFile, SaveFile };

/// One dialog of the run.
struct RunDialog {
    DialogKey key;
    DialogKind kind;
    /// Name of the `velmora run` flag (without the dashes) and of the
    /// answers-file key; "" for the dialogs the host answers from its inputs
    /// (the VTC choice, the mask file).
    const char* name;
    /// The dialog's text exactly. The VTC choice's text is a printf format
    /// with the 1-based VTC number (%i); vtcChoiceText() fills it in.
    const char* text;
    /// The dialog's name in the host's messages ("access-mode dialog").
    const char* label;
};

/// The run's dialogs in DialogKey order (Unknown excluded): dialogTable()[k]
/// has key k.
const RunDialog* dialogTable();
/// Number of entries of dialogTable().
constexpr int kDialogCount = int(DialogKey::Unknown);

/// The dialog of `key`; for Unknown a record with empty texts.
const RunDialog& runDialog(DialogKey key);

/// The text of the `key` dialog (shorthand for runDialog(key).text).
inline const char* dialogText(DialogKey key) { return runDialog(key).text; }

/// The dialog of the run that a host function showed with `text`: the one
/// of that kind with exactly that text (the VTC choice: whose text starts
/// with vtcChoicePrefix()); Unknown when there is none.
DialogKey findDialog(DialogKind kind, const std::string& text);

/// Text of the VTC choice for VTC number `number` (1-based).
std::string vtcChoiceText(int number);
/// The VTC choice's text up to the number ("Please choose VTC n."): every
/// VTC choice starts with it.
std::string vtcChoicePrefix();

/// File-name filters of the file dialogs.
constexpr const char* kVtcFilter = "*.vtc";
constexpr const char* kMaskFilter = "*.msk";
constexpr const char* kMapsFilter = "*.vrx";

// ---- Defaults and bounds of the number dialogs ----

/// Access mode: 1 regions (VOIs), 2 voxels of the VOIs, 3 voxels of a mask.
constexpr int kModeDefault = 1;
constexpr int kModeMinimum = 1;
constexpr int kModeMaximum = 3;

/// Reference condition, 1-based; the maximum is the protocol's number of
/// conditions.
constexpr int kConditionDefault = 1;
constexpr int kConditionMinimum = 1;

/// Interpolation factor.
constexpr int kFactorDefault = 1;
constexpr int kFactorMinimum = 1;
constexpr int kFactorMaximum = 4;

/// Event-related time window (msec).
constexpr float kWindowDefaultMs = 16000.0f;
constexpr float kWindowMinimumMs = 5000.0f;
/// Samples of the resampled series that a window may span at most.
constexpr float kWindowMaximumSamples = 70.0f;
/// The window's maximum: (TR / factor, an integer division) x 70, in single
/// precision. `factor` is at least 1.
inline float windowMaximumMs(int trMs, int factor) { return float(trMs / factor) * kWindowMaximumSamples; }

/// Confidence level of the single-trial statistics (the run's default is
/// the dialog's default).
constexpr float kConfidenceDefault = 0.05f;
constexpr float kConfidenceMinimum = 0.00001f;
constexpr float kConfidenceMaximum = 0.5f;

/// GLM data points, 1-based: the first from 1 to the betas per study
/// (default 1), the last from the first to the betas (default: the last
/// beta).
constexpr int kFirstBetaDefault = 1;
constexpr int kFirstBetaMinimum = 1;

/// The default the host gives a yes/no question: yes.
constexpr int kYesNoDefault = 1;

}  // namespace velmora

#endif
