// The condition of a participant level.
#include "host/bids/group_condition.h"

#include <algorithm>
#include <filesystem>

#include "host/answers/answers.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/inputs/events.h"

namespace velmora::bids {

namespace {

/// The condition answer of the request (flags win over the answers file).
std::optional<cli::AnswerValue> conditionAnswer(const cli::RunRequest& request)
{
    // Condition and UseGlm are handed on, and other answer flags are passed over here. The value
    // found is returned as a copy, because the answer set is gone when this returns.
    cli::AnswerSet answers;
    for (const auto& [key, text] : request.answerFlags)
        if (key == cli::AnswerKey::Condition || key == cli::AnswerKey::UseGlm)
            answers.setFromFlag(key, text, std::string("--") + cli::answerKeyName(key));
    if (!request.answersFile.empty())
        answers.loadFile(request.answersFile);
    if (const cli::AnswerValue* v = answers.find(cli::AnswerKey::Condition))
        return *v;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> analysisTrialTypes(const Analysis& analysis)
{
    std::vector<cli::RunEvents> events;
    for (const BoldRun& run : analysis.runs)
        events.push_back(cli::readEvents(run.events));
    return cli::conditionNames(events);
}

bool usesGlmPath(const cli::RunRequest& request)
{
    // Without a positive FIR length the answers file is not opened here, so a bad file is not
    // reported from this call.
    if (request.glmFir <= 0)
        return false;
    cli::AnswerSet answers;
    for (const auto& [key, text] : request.answerFlags)
        if (key == cli::AnswerKey::UseGlm)
            answers.setFromFlag(key, text, "--use-glm");
    if (!request.answersFile.empty())
        answers.loadFile(request.answersFile);
    const cli::AnswerValue* use = answers.find(cli::AnswerKey::UseGlm);
    // No answer counts as yes: only a stored number of 0 turns the GLM path off.
    return use == nullptr || use->number != 0;
}

GroupCondition chooseCondition(const Dataset& dataset, const cli::RunRequest& request)
{
    // Read before the search, so a bad flag or answers file is reported before any participant's
    // events are opened.
    const std::optional<cli::AnswerValue> given = conditionAnswer(request);
    // The first participant whose events read: its trial types.
    std::string first;
    std::vector<std::string> types;
    for (const std::string& label : dataset.participants()) {
        for (const Analysis& a : dataset.analyses(label)) {
            // Only regular files are read here: a participant whose events
            // are a pipe or a device meets them in its own run.
            if (a.runs.empty() || std::any_of(a.runs.begin(), a.runs.end(), [](const BoldRun& r) {
                    return !std::filesystem::is_regular_file(r.events);
                }))
                continue;
            // Sessions are tried one by one, so a participant whose first session cannot be read
            // may still be chosen by a later one.
            try {
                types = analysisTrialTypes(a);
            } catch (const cli::InputError&) {
                continue;  // that participant fails on its own events
            }
            first = label;
            break;
        }
        if (!first.empty())
            break;
    }
    if (given) {
        const std::string text = given->isText ? given->text : cli::numberText(given->number);
        // A position needs a list to count in. With no readable participant the text is taken as
        // the name itself.
        const std::optional<int> n = first.empty() ? std::nullopt : cli::conditionNumber(*given, types);
        // A trial type that is spelled like the number wins over the position. With types go, 2,
        // stop, the answer 2 means the type named 2, while 3 means types[2], which is stop.
        if (n && std::find(types.begin(), types.end(), text) == types.end()) {
            if (*n < 1 || size_t(*n) > types.size())
                throw cli::InputError(given->source, "condition " + text + " of sub-" + first + ", which has " +
                                                         std::to_string(types.size()) + " trial types");
            return {types[size_t(*n - 1)], given->source + " " + text + ": trial type " + text + " of sub-" + first +
                                                       " in order of first appearance"};
        }
        // A name is not checked against the first participant's types, so one that occurs only in
        // later participants is accepted.
        return {text, given->source};
    }
    if (first.empty())
        throw cli::InputError(dataset.root(), "no participant's events can be read to choose the condition");
    return {types.front(), "the first trial type of sub-" + first + "; --condition chooses another"};
}

}  // namespace velmora::bids
