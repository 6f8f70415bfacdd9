// A dialog answerer that follows a script, for tests.
//
// Each step names the dialog kind expected next, optionally its exact text,
// default and bounds, and the answer to give. Every dialog is recorded. When
// a dialog does not match the next step, or arrives after the script ran out,
// the mismatch is recorded in errors() and printed on standard error, and the
// dialog is cancelled.
#ifndef VELMORA_HOST_STANDIN_SCRIPTED_ANSWERER_H
#define VELMORA_HOST_STANDIN_SCRIPTED_ANSWERER_H

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "host/standin/workspace.h"

namespace velmora::host {

struct ScriptStep {
    DialogKind kind;
    Answer answer;
    std::optional<std::string> text;  ///< exact dialog text, when given
    std::optional<double> defaultValue, minimum, maximum;
};

class ScriptedAnswerer : public Answerer {
public:
    ScriptedAnswerer() = default;
    explicit ScriptedAnswerer(std::vector<ScriptStep> steps);

    /// Builders: each appends a step expecting a dialog of that kind (with
    /// exactly `text` or `caption` when given) and answering `value`, `yes`
    /// or `path` (no path: cancel). They return *this for chaining; step()
    /// appends a step as given.
    ScriptedAnswerer& integer(int value, std::optional<std::string> text = std::nullopt);
    ScriptedAnswerer& real(double value, std::optional<std::string> text = std::nullopt);
    ScriptedAnswerer& yesNo(bool yes, std::optional<std::string> text = std::nullopt);
    ScriptedAnswerer& openFile(std::optional<std::string> path, std::optional<std::string> caption = std::nullopt);
    ScriptedAnswerer& saveFile(std::optional<std::string> path, std::optional<std::string> caption = std::nullopt);
    ScriptedAnswerer& step(ScriptStep s);

    /// The next step's answer when `dialog` matches it; otherwise records
    /// the mismatch and cancels (a default Answer).
    Answer answer(const Dialog& dialog) override;

    /// Every dialog this answerer was asked, in order.
    const std::vector<Dialog>& asked() const { return asked_; }
    /// One line per dialog that did not match its step.
    const std::vector<std::string>& errors() const { return errors_; }
    /// Steps not used yet.
    std::size_t remaining() const { return steps_.size(); }

private:
    std::deque<ScriptStep> steps_;
    std::vector<Dialog> asked_;
    std::vector<std::string> errors_;
};

}  // namespace velmora::host

#endif
