// Answers the plug-in's dialogs for `velmora run` and `velmora demo`.
//
// Each dialog is recognised by its kind and text. The VTC choices are
// answered with the --bold series in order (then cancelled), the mask
// dialog with --mask. Every other dialog takes, in this order: the answer
// given by a flag or the answers file; an answer typed on the terminal
// (when a prompter is set: stdin is a terminal); the dialog's default (the
// map-file dialog's default is the default maps path). An answer outside
// the dialog's bounds is an error: it is recorded and the dialog cancelled,
// which ends the run. Each dialog and its answer are echoed.
#ifndef VELMORA_HOST_CLI_CLI_ANSWERER_H
#define VELMORA_HOST_CLI_CLI_ANSWERER_H

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/answers/answers.h"
#include "host/standin/workspace.h"

namespace velmora::cli {

/// Reads one answer typed by the user.
class Prompter {
public:
    virtual ~Prompter() = default;
    /// Shows `prompt` and reads a line; nothing at end of input.
    virtual std::optional<std::string> readLine(const std::string& prompt) = 0;
};

/// A prompter on two streams (the terminal: std::cin and std::cerr).
class StreamPrompter : public Prompter {
public:
    StreamPrompter(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
    std::optional<std::string> readLine(const std::string& prompt) override;

private:
    std::istream& in_;
    std::ostream& out_;
};

struct UsedAnswer {
    AnswerKey key = AnswerKey::Unknown;
    host::Dialog dialog;
    AnswerValue value;
};

struct AnswererSetup {
    const AnswerSet* answers = nullptr;   ///< may be null: no answers given
    std::vector<std::string> conditions;  ///< protocol conditions, in order
    std::vector<std::string> vtcPaths;    ///< host paths of the series, in linking order
    std::string maskPath;                 ///< host path of the mask; empty without --mask
    std::string defaultMapsPath;          ///< absolute
    std::string baseDir;                  ///< relative map paths are taken from here
    Prompter* prompter = nullptr;         ///< null: never ask on the terminal
    std::ostream* echo = nullptr;         ///< where each dialog and answer is shown; null: nowhere
    /// Called with true before the terminal is asked and false after (the
    /// session stops its busy spinner meanwhile); may be empty.
    std::function<void(bool)> onAsk;
    /// Runs a write to `echo` (the session keeps it apart from the spinner
    /// line); empty: written directly.
    std::function<void(const std::function<void()>&)> aroundEcho;
};

class CliAnswerer : public host::Answerer {
public:
    explicit CliAnswerer(AnswererSetup setup) : setup_(std::move(setup)) {}

    /// Never throws (it is called from inside the plug-in).
    host::Answer answer(const host::Dialog& dialog) override;

    /// The answers given, in dialog order (an answer refused as out of
    /// bounds is not among them).
    const std::vector<UsedAnswer>& used() const { return used_; }
    /// Answers that were out of bounds or missing; non-empty means bad input.
    const std::vector<std::string>& errors() const { return errors_; }
    /// The answers used, as an answers file holds them (conditions by name;
    /// the map file only when it was not the default, which follows --out).
    nlohmann::json answersJson() const;
    /// The maps path chosen at the map-file dialog, if one was.
    const std::optional<std::string>& mapsPath() const { return mapsPath_; }

private:
    host::Answer answerKnown(AnswerKey key, const host::Dialog& dialog);
    std::optional<AnswerValue> ask(AnswerKey key, const host::Dialog& dialog);
    void echo(const host::Dialog& dialog, const std::string& answer, const std::string& source);

    AnswererSetup setup_;
    int vtcDialogs_ = 0;
    std::vector<UsedAnswer> used_;
    std::vector<std::string> errors_;
    std::optional<std::string> mapsPath_;
};

/// The dialog's text on one line, with its bounds and default
/// ("Enter protocol condition: [1..3, default 1]").
std::string describeDialog(const host::Dialog& dialog, const std::string& defaultMapsPath = "");

}  // namespace velmora::cli

#endif
