// A dialog answerer that follows a script, for tests.
#include "host/standin/scripted_answerer.h"

#include <cstdio>
#include <sstream>

namespace velmora::host {

// Plays back a queue of expected dialogs: builder calls append steps at the back, and answer()
// compares each incoming dialog with the step at the front. A match hands out that step's answer
// and removes the step. A mismatch leaves the step in place, so the next dialog is compared with
// the same one. Steps may be added between dialogs, since the queue is read afresh on each call.
ScriptedAnswerer::ScriptedAnswerer(std::vector<ScriptStep> steps) : steps_(steps.begin(), steps.end()) {}

ScriptedAnswerer& ScriptedAnswerer::step(ScriptStep s)
{
    steps_.push_back(std::move(s));
    return *this;
}

ScriptedAnswerer& ScriptedAnswerer::integer(int value, std::optional<std::string> text)
{
    // The three empty braces leave default, minimum and maximum unset, so answer() does not check
    // them; use step() to check those too.
    return step({DialogKind::Integer, {double(value), {}}, std::move(text), {}, {}, {}});
}

ScriptedAnswerer& ScriptedAnswerer::real(double value, std::optional<std::string> text)
{
    return step({DialogKind::Float, {value, {}}, std::move(text), {}, {}, {}});
}

ScriptedAnswerer& ScriptedAnswerer::yesNo(bool yes, std::optional<std::string> text)
{
    return step({DialogKind::YesNo, {yes ? 1.0 : 0.0, {}}, std::move(text), {}, {}, {}});
}

ScriptedAnswerer& ScriptedAnswerer::openFile(std::optional<std::string> path, std::optional<std::string> caption)
{
    // A missing path becomes value 0, which means cancel. A given path, even an empty one, becomes
    // value 1.
    Answer a{path ? 1.0 : 0.0, path.value_or("")};
    return step({DialogKind::OpenFile, a, std::move(caption), {}, {}, {}});
}

ScriptedAnswerer& ScriptedAnswerer::saveFile(std::optional<std::string> path, std::optional<std::string> caption)
{
    Answer a{path ? 1.0 : 0.0, path.value_or("")};
    return step({DialogKind::SaveFile, a, std::move(caption), {}, {}, {}});
}

Answer ScriptedAnswerer::answer(const Dialog& dialog)
{
    // Recorded before the checks, so asked() also holds the dialogs that end in errors().
    asked_.push_back(dialog);
    std::ostringstream problem;
    if (steps_.empty()) {
        problem << "unexpected " << dialogKindName(dialog.kind) << " dialog after the script ended: \"" << dialog.text
                << "\"";
    } else {
        const ScriptStep& s = steps_.front();
        // The checks stop at the first difference, so a dialog adds at most one line to errors().
        // Numbers are compared exactly, without a tolerance.
        if (s.kind != dialog.kind)
            problem << "expected a " << dialogKindName(s.kind) << " dialog, got a " << dialogKindName(dialog.kind)
                    << " dialog: \"" << dialog.text << "\"";
        else if (s.text && *s.text != dialog.text)
            problem << "expected dialog text \"" << *s.text << "\", got \"" << dialog.text << "\"";
        else if (s.defaultValue && *s.defaultValue != dialog.defaultValue)
            problem << "dialog \"" << dialog.text << "\": expected default " << *s.defaultValue << ", got "
                    << dialog.defaultValue;
        else if (s.minimum && *s.minimum != dialog.minimum)
            problem << "dialog \"" << dialog.text << "\": expected minimum " << *s.minimum << ", got "
                    << dialog.minimum;
        else if (s.maximum && *s.maximum != dialog.maximum)
            problem << "dialog \"" << dialog.text << "\": expected maximum " << *s.maximum << ", got "
                    << dialog.maximum;
    }
    if (!problem.str().empty()) {
        errors_.push_back(problem.str());
        std::fprintf(stderr, "scripted answerer: %s\n", problem.str().c_str());
        return Answer{};
    }
    // Copied out first, because pop_front() destroys the step that holds the answer.
    Answer a = steps_.front().answer;
    steps_.pop_front();
    return a;
}

}  // namespace velmora::host
