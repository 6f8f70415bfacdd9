// Answers to the plug-in's dialogs given before the run: from flags and
// from an answers file (JSON), checked against the dialogs' bounds.
#ifndef VELMORA_HOST_CLI_ANSWERS_H
#define VELMORA_HOST_CLI_ANSWERS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/answers/dialogs.h"
#include "host/common/run_settings.h"

namespace velmora::cli {

struct AnswerValue {
    double number = 0;  ///< Integer, Real; YesNo as 1 or 0; Condition given as a JSON number
    std::string text;   ///< Condition given as text (a name or a number); Path
    bool isText = false;
    std::string source;  ///< where it came from: "--mode", a file, "terminal", "default"
};

/// Parses the text of an answer for `key`: a whole number (mode, factor,
/// first-beta, last-beta), a number (window, confidence), yes|no (also
/// y, n, true, false, 1, 0), a condition number or name, or a path (maps-out;
/// "none" or "" declines saving). Nothing, with the reason in `why`, when the
/// text does not fit.
std::optional<AnswerValue> parseAnswer(AnswerKey key, const std::string& text, std::string& why);

/// Same for a JSON value of an answers file (numbers, booleans or strings).
std::optional<AnswerValue> parseAnswerJson(AnswerKey key, const nlohmann::json& value, std::string& why);

/// A value in text form as an answers file holds it ("yes", 2, "faces", path).
nlohmann::json answerToJson(AnswerKey key, const AnswerValue& value);

class AnswerSet {
public:
    /// Sets the answer of `key` from a flag's text; throws InputError naming
    /// `flag` when the text does not fit.
    void setFromFlag(AnswerKey key, const std::string& text, const std::string& flag);
    /// Reads an answers file: a JSON object whose keys are answer names (and
    /// kPreparationKey, kept for the run to read).
    /// Answers already set (by flags) win. Throws InputError naming the
    /// file for bad JSON, an unknown key or a value that does not fit.
    void loadFile(const std::string& path);
    /// Same for `text`, the content of `path`.
    void loadJson(const std::string& path, const std::string& text);
    /// The answer of `key`, or null when none was given.
    const AnswerValue* find(AnswerKey key) const;
    /// Sets (or replaces) the answer of `key`.
    void set(AnswerKey key, AnswerValue value) { values_[key] = std::move(value); }
    /// The series' preparation an answers file recorded (its
    /// kPreparationKey object, host/analysis/series_preparation.h), null
    /// when it has none, and the file it came from.
    const nlohmann::json& preparation() const { return preparation_; }
    const std::string& preparationSource() const { return preparationSource_; }

private:
    std::map<AnswerKey, AnswerValue> values_;
    nlohmann::json preparation_;
    std::string preparationSource_;
};

/// What the checks before the run know about the dialogs to come.
struct DialogContext {
    std::vector<std::string> conditions;  ///< the protocol's conditions, in order
    int trMs = 0;
    int betaCount = 0;  ///< betas per study of the GLM; 0 without a GLM
    bool haveRois = false;
    bool haveMask = false;
    bool canPrompt = false;  ///< unanswered dialogs are asked on the terminal
};

/// 1-based number of a condition answer: the condition whose trial_type
/// equals the answer (a number such as 1 included), else the answer's
/// position when it is a whole number; nothing for an unknown name.
std::optional<int> conditionNumber(const AnswerValue& value, const std::vector<std::string>& conditions);

/// True when `value` lies within the dialog's bounds, compared as the host
/// does: integers as int, the float dialogs in single precision.
bool withinBounds(const host::Dialog& dialog, double value);

/// Checks every answer against the bounds of its dialog known before the
/// run (common/run_dialogs.h): access mode (1 and 2 need --rois, 3 needs
/// --mask), condition (a number up to the conditions, or a known name),
/// factor, window (its maximum follows from TR and the factor), confidence,
/// first data point up to the betas, last from the first to the betas.
/// A dialog that will take its default (no answer, no terminal) is checked
/// with its default where that matters (access mode 1 needs --rois). With a
/// GLM that is not declined (--use-glm no), an answer to a dialog the GLM
/// path does not show (condition, factor, interpolation, window, single
/// trial, confidence) is an error. Throws
/// InputError naming the flag or file. Returns warnings for answers that no
/// dialog will ask for (GLM answers without a GLM).
std::vector<std::string> validateAnswers(const AnswerSet& answers, const DialogContext& context);

}  // namespace velmora::cli

#endif
