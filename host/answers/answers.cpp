// Answers given before the run.
#include "host/answers/answers.h"
#include "host/common/display_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"

namespace velmora::cli {

namespace {

// Turns flag texts and answers-file JSON into typed values, keeps one per dialog key and checks
// them against the dialogs' bounds before the run. Text goes through parseAnswer and JSON through
// parseAnswerJson, which hands strings on to parseAnswer; a misfit comes back as a reason in
// `why`, which AnswerSet turns into an InputError naming the flag or file. Flags have to be set
// before a file is loaded, because setFromFlag overwrites an entry while loadJson leaves an
// existing one alone. validateAnswers then reads the finished set, resolving conditions with
// conditionNumber, as CliAnswerer does again during the run.
std::string lower(std::string s)
{
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

/// Bounds of a dialog as the host gets them; the float dialogs' bounds are
/// floats.
struct Bounds {
    double minimum;
    double maximum;
};

// Builds a throwaway Dialog so that withinBounds applies the same comparison here as during the
// run. `number` is passed apart from `value` because a condition's resolved position can differ
// from value.number; `value` supplies the source for the message.
void checkWithin(AnswerKey key, const AnswerValue& value, double number, Bounds bounds, bool isFloat)
{
    host::Dialog d;
    d.kind = isFloat ? host::DialogKind::Float : host::DialogKind::Integer;
    d.minimum = bounds.minimum;
    d.maximum = bounds.maximum;
    if (!withinBounds(d, number))
        throw InputError(value.source, numberText(number) + " is outside the " + dialogLabel(key) + "'s bounds " +
                                           numberText(bounds.minimum) + " to " + numberText(bounds.maximum));
}

}  // namespace

// Leaves `source` empty for the caller to fill in, and checks the form of the text but not the
// dialog's bounds.
std::optional<AnswerValue> parseAnswer(AnswerKey key, const std::string& text, std::string& why)
{
    AnswerValue v;
    switch (answerType(key)) {
    case AnswerType::Integer: {
        const std::optional<double> n = parseNumber(text);
        // The 1e9 limit keeps the later casts to int in range. "2.5" fails the floor test, while
        // "2.0" would pass as 2.
        if (!n || *n != std::floor(*n) || std::fabs(*n) > 1e9) {
            why = host::quoted(text) + " is not a whole number";
            return std::nullopt;
        }
        v.number = *n;
        return v;
    }
    case AnswerType::Real: {
        const std::optional<double> n = parseNumber(text);
        if (!n) {
            why = host::quoted(text) + " is not a number";
            return std::nullopt;
        }
        v.number = *n;
        return v;
    }
    case AnswerType::YesNo: {
        // Lowercased first, so "YES" and "True" are accepted too.
        const std::string t = lower(text);
        if (t == "yes" || t == "y" || t == "true" || t == "1") {
            v.number = 1;
            return v;
        }
        if (t == "no" || t == "n" || t == "false" || t == "0") {
            v.number = 0;
            return v;
        }
        why = host::quoted(text) + " is neither yes nor no";
        return std::nullopt;
    }
    case AnswerType::Condition: {
        // Kept as given: a trial_type of that name is that condition, also
        // when it reads as a number; conditionNumber decides.
        if (text.empty()) {
            why = "the condition name is empty";
            return std::nullopt;
        }
        v.text = text;
        // isText makes conditionNumber compare the text; `number` stays 0 and means nothing for
        // such an answer.
        v.isText = true;
        return v;
    }
    case AnswerType::Path:
        // Empty text is the one form of "do not save" that the rest of the code tests for. The
        // match is case-sensitive, so "None" is taken as a path.
        v.text = text == "none" ? "" : text;
        v.isText = true;
        return v;
    }
    return std::nullopt;
}

std::optional<AnswerValue> parseAnswerJson(AnswerKey key, const nlohmann::json& value, std::string& why)
{
    // A saved condition is its trial_type, written as a string even when it
    // looks like a number ("2"): parseAnswer keeps it a name.
    if (value.is_string())
        return parseAnswer(key, value.get<std::string>(), why);
    // A boolean is refused for the other types rather than read as 1 or 0, so true cannot pass for
    // access mode 1.
    if (value.is_boolean()) {
        if (answerType(key) != AnswerType::YesNo) {
            why = "true/false only answers yes/no questions";
            return std::nullopt;
        }
        AnswerValue v;
        v.number = value.get<bool>() ? 1 : 0;
        return v;
    }
    if (value.is_number()) {
        if (answerType(key) == AnswerType::Path) {
            why = "expected a path";
            return std::nullopt;
        }
        const double n = value.get<double>();
        // Just 0 and 1 count as yes/no here, matching the texts parseAnswer takes; 2 is refused
        // rather than read as yes.
        if (answerType(key) == AnswerType::YesNo && n != 0 && n != 1) {
            why = numberText(n) + " is neither yes nor no";
            return std::nullopt;
        }
        // A condition given as a JSON number must be whole because it may end up as a list
        // position. It keeps isText false, and conditionNumber compares its text form with the
        // names.
        if ((answerType(key) == AnswerType::Integer || answerType(key) == AnswerType::Condition) &&
            (n != std::floor(n) || std::fabs(n) > 1e9)) {
            why = numberText(n) + " is not a whole number";
            return std::nullopt;
        }
        AnswerValue v;
        v.number = n;
        return v;
    }
    // null for the maps path means the same as "none": a text answer with empty text.
    if (value.is_null() && key == AnswerKey::MapsOut) {
        AnswerValue v;
        v.isText = true;
        return v;
    }
    why = "expected a number, yes/no or a text";
    return std::nullopt;
}

// Writes forms that parseAnswerJson reads back to an equivalent answer, so that a saved file can
// be replayed.
nlohmann::json answerToJson(AnswerKey key, const AnswerValue& value)
{
    switch (answerType(key)) {
    case AnswerType::YesNo: return value.number != 0 ? "yes" : "no";
    // The cast makes the JSON hold 2 rather than 2.0.
    case AnswerType::Integer: return static_cast<long long>(value.number);
    case AnswerType::Real: {
        // A float dialog's default comes as a float widened to double
        // (0.05f = 0.0500000007...); write the shortest text of that float.
        const double v = value.number;
        // Tells float-born values from typed ones: 0.0500000007... survives the round trip through
        // float and is shortened, while a typed 0.05 does not and is returned as it is.
        if (double(float(v)) == v)
            for (int digits = 6; digits <= 9; digits++) {
                char text[32];
                // Nine significant digits are enough to identify a float, so the loop finds a
                // match by then. For 0.05f the first try, with six digits, prints "0.05", which
                // converts back to the same float.
                std::snprintf(text, sizeof(text), "%.*g", digits, v);
                const double shorter = std::strtod(text, nullptr);
                if (float(shorter) == float(v))
                    return shorter;
            }
        return v;
    }
    case AnswerType::Condition:
        if (value.isText)
            return value.text;
        return static_cast<long long>(value.number);
    // "none" rather than an empty string; parseAnswer turns it back into empty text.
    case AnswerType::Path: return value.text.empty() ? "none" : value.text;
    }
    return nullptr;
}

void AnswerSet::setFromFlag(AnswerKey key, const std::string& text, const std::string& flag)
{
    std::string why;
    std::optional<AnswerValue> v = parseAnswer(key, text, why);
    if (!v)
        throw InputError(flag, why);
    // Later bounds errors and warnings quote this source, so they name the flag the user typed.
    v->source = flag;
    values_[key] = *v;
}

void AnswerSet::loadFile(const std::string& path) { loadJson(path, readTextFile(path)); }

// Entries are stored one at a time, so a throw partway leaves the earlier ones in the set.
void AnswerSet::loadJson(const std::string& path, const std::string& text)
{
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw InputError(path, std::string("not valid JSON (") + e.what() + ")");
    }
    // An array or a bare number is valid JSON too, but has no answer names to look up.
    if (!json.is_object())
        throw InputError(path, "expected a JSON object of answers");
    for (auto it = json.begin(); it != json.end(); ++it) {
        // Taken out before the name lookup, so its value is kept as raw JSON instead of being
        // parsed as an answer. Unlike the answers, a later file's preparation replaces an earlier
        // one.
        if (it.key() == kPreparationKey) {
            preparation_ = it.value();
            preparationSource_ = path;
            continue;
        }
        const std::optional<AnswerKey> key = answerKeyFromName(it.key());
        if (!key)
            throw InputError(path, "unknown answer " + host::quoted(it.key()));
        std::string why;
        // Parsed even when a flag already answers this key, so a value that does not fit is an
        // error whether or not it would be used.
        std::optional<AnswerValue> v = parseAnswerJson(*key, it.value(), why);
        if (!v)
            throw InputError(path, host::quoted(it.key()) + ": " + why);
        v->source = path + " (" + it.key() + ")";
        values_.emplace(*key, *v);  // flags set earlier win
    }
}

// The pointer leads into the map: adding other keys leaves it valid, but setting the same key
// again changes the value it points to.
const AnswerValue* AnswerSet::find(AnswerKey key) const
{
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

// With the conditions {"2", "1"}, the answer 1 matches the second name and gives 2. With {"faces",
// "houses"} it matches no name and gives position 1.
std::optional<int> conditionNumber(const AnswerValue& value, const std::vector<std::string>& conditions)
{
    // A value that equals a trial_type is that type ("1" is the type named
    // 1, wherever it comes in the list); otherwise a whole number is the
    // condition's position.
    const std::string name = value.isText ? value.text : numberText(value.number);
    for (size_t i = 0; i < conditions.size(); i++)
        if (conditions[i] == name)
            return int(i + 1);
    const std::optional<double> n = value.isText ? parseNumber(value.text) : std::optional<double>(value.number);
    // The position is not checked against the list: 7 comes back as 7 even with three conditions,
    // so callers must test the range themselves.
    if (n && *n == std::floor(*n) && std::fabs(*n) <= 1e9)
        return int(*n);
    return std::nullopt;
}

bool withinBounds(const host::Dialog& dialog, double value)
{
    switch (dialog.kind) {
    case host::DialogKind::Integer:
        return value == std::floor(value) && value >= dialog.minimum && value <= dialog.maximum;
    case host::DialogKind::Float: {
        // Both sides are narrowed because a bound of 0.05f widens to 0.0500000007..., which a
        // typed 0.05 would fall just short of in double precision.
        const float v = static_cast<float>(value);
        return v >= static_cast<float>(dialog.minimum) && v <= static_cast<float>(dialog.maximum);
    }
    case host::DialogKind::YesNo: return value == 0 || value == 1;
    case host::DialogKind::OpenFile:
    case host::DialogKind::SaveFile: return true;
    }
    return false;
}

std::vector<std::string> validateAnswers(const AnswerSet& answers, const DialogContext& context)
{
    std::vector<std::string> warnings;

    // Access mode, and what each mode needs.
    std::optional<int> mode;
    const AnswerValue* modeAnswer = answers.find(AnswerKey::Mode);
    // Without an answer but with a terminal, `mode` stays empty and the file checks below are
    // skipped, since the user has yet to choose.
    if (modeAnswer) {
        checkWithin(AnswerKey::Mode, *modeAnswer, modeAnswer->number, {kModeMinimum, kModeMaximum}, false);
        mode = int(modeAnswer->number);
    } else if (!context.canPrompt) {
        mode = kModeDefault;
    }
    if (mode) {
        const std::string which = modeAnswer ? modeAnswer->source : std::string("access mode");
        const std::string said = "access mode " + std::to_string(*mode) + (modeAnswer ? "" : " (the default)");
        if ((*mode == 1 || *mode == 2) && !context.haveRois)
            throw InputError(which, said + " needs --rois FILE (or choose --mode 3 with --mask FILE)");
        if (*mode == 3 && !context.haveMask)
            throw InputError(which, said + " needs --mask FILE");
    }

    if (const AnswerValue* v = answers.find(AnswerKey::Condition)) {
        const std::optional<int> n = conditionNumber(*v, context.conditions);
        if (!n) {
            std::string list;
            for (const std::string& c : context.conditions)
                list += (list.empty() ? "" : ", ") + c;
            throw InputError(v->source,
                             "no condition named " + host::quoted(v->text) + " (the conditions are: " + list + ")");
        }
        // Checks the resolved position, so a number past the end of the list, which
        // conditionNumber lets through, is refused here.
        checkWithin(AnswerKey::Condition, *v, *n, {kConditionMinimum, double(context.conditions.size())}, false);
    }

    // Stays empty when the factor will be asked for on the terminal; the window's upper bound is
    // then not yet known.
    std::optional<int> factor;
    if (const AnswerValue* v = answers.find(AnswerKey::Factor)) {
        checkWithin(AnswerKey::Factor, *v, v->number, {kFactorMinimum, kFactorMaximum}, false);
        factor = int(v->number);
    } else if (!context.canPrompt) {
        factor = kFactorDefault;
    }
    if (const AnswerValue* v = answers.find(AnswerKey::Window)) {
        // 1e30 serves as "no limit yet" and still fits in a float, which withinBounds narrows it
        // to.
        const double maximum = factor && context.trMs > 0 ? double(windowMaximumMs(context.trMs, *factor)) : 1e30;
        checkWithin(AnswerKey::Window, *v, v->number, {kWindowMinimumMs, maximum}, true);
    }
    if (const AnswerValue* v = answers.find(AnswerKey::Confidence))
        checkWithin(AnswerKey::Confidence, *v, v->number, {kConfidenceMinimum, kConfidenceMaximum}, true);

    const AnswerValue* first = answers.find(AnswerKey::FirstBeta);
    const AnswerValue* last = answers.find(AnswerKey::LastBeta);
    const AnswerValue* useGlm = answers.find(AnswerKey::UseGlm);
    if (context.betaCount == 0) {
        for (const AnswerValue* v : {first, last, useGlm})
            if (v != nullptr)
                warnings.push_back(v->source + ": there is no GLM (--glm-fir N), so this answer is not used");
    } else {
        if (first)
            checkWithin(AnswerKey::FirstBeta, *first, first->number, {kFirstBetaMinimum, double(context.betaCount)},
                        false);
        // The lower bound follows the first answer: with first-beta 3 and 10 betas, the last must
        // lie in 3 to 10. `first` has passed its own check by now.
        if (last)
            checkWithin(AnswerKey::LastBeta, *last, last->number,
                        {first ? first->number : double(kFirstBetaMinimum), double(context.betaCount)}, false);
        // The GLM path shows none of these dialogs: it analyses the first
        // condition at factor 1 over the GLM's bins, without single-trial
        // analysis. Answers to them would be dropped without a word.
        if (!(useGlm && useGlm->number == 0)) {
            // Gathers the sources of the conflicting answers first, so that one error names them
            // together.
            std::string ignored;
            for (AnswerKey key : {AnswerKey::Condition, AnswerKey::Factor, AnswerKey::Interpolate, AnswerKey::Window,
                                  AnswerKey::SingleTrial, AnswerKey::Confidence})
                if (const AnswerValue* v = answers.find(key))
                    ignored += (ignored.empty() ? "" : ", ") + v->source;
            if (!ignored.empty())
                throw InputError("--glm-fir", "the GLM's betas are analysed for the first condition at factor 1 "
                                              "over the GLM's bins, without single-trial analysis, so " +
                                                  ignored +
                                                  " would be ignored; leave them out, or give --use-glm no to "
                                                  "analyse the time courses with them");
        }
    }
    return warnings;
}

}  // namespace velmora::cli
