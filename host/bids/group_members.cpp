// The participant outputs of the group level.
#include "host/bids/group_members.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "host/answers/dialogs.h"
#include "host/bids/bids_dataset.h"
#include "host/bids/participant_status.h"
#include "host/common/input_error.h"

namespace velmora::bids {

namespace fs = std::filesystem;
using cli::InputError;

namespace {

const char* const kTimingSuffix = "_timing.tsv";

/// Answers that do not change the average-trial estimates: where the maps
/// go, whether single trials are mapped too, and their confidence level.
bool changesTheEstimate(const std::string& key)
{
    using cli::AnswerKey;
    // A key listed here is not compared between participants in findGroupMembers; a new answer key
    // is compared until it is added. Condition has a step of its own there.
    for (AnswerKey k : {AnswerKey::Condition, AnswerKey::MapsOut, AnswerKey::SingleTrial, AnswerKey::Confidence})
        if (key == cli::answerKeyName(k))
            return false;
    return true;
}

const char* conditionKey() { return cli::answerKeyName(cli::AnswerKey::Condition); }

// The analysis is what goes on into GroupMembers; the name parts beside it serve to filter and
// group the outputs.
struct Found {
    std::string subject, session, task, space, units;
    GroupAnalysis analysis;
};

std::vector<Found> findOutputs(const std::string& outputDir)
{
    std::vector<fs::path> files;
    std::error_code ec;
    const std::string suffix = kTimingSuffix;
    for (fs::recursive_directory_iterator it(outputDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // rfind with position 0 is a prefix test. The size check comes before the subtraction,
        // which would wrap around for a name shorter than the suffix.
        if (it->is_regular_file() && name.rfind("sub-", 0) == 0 && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), std::string::npos, suffix) == 0 &&
            it->path().parent_path().filename() == "func")
            files.push_back(it->path());
    }
    // The directory iterator's order is unspecified. Sorting makes the result repeatable and puts
    // a subject's files next to one another, which findGroupMembers needs when it groups sessions
    // under a participant.
    std::sort(files.begin(), files.end());
    std::vector<Found> found;
    for (const fs::path& file : files) {
        const std::optional<BidsName> name = parseBidsName(file.filename().string());
        if (!name || name->suffix != "timing" || name->get("desc").empty())
            continue;
        Found f;
        f.subject = name->get("sub");
        f.session = name->get("ses");
        f.task = name->get("task");
        f.space = name->get("space");
        f.units = name->get("desc");
        const std::string full = file.string();
        f.analysis.session = f.session;
        f.analysis.table = full;
        // Cuts the tail off the path: for desc-abc, _desc-abc_timing.tsv is 6 + 3 + 11 = 20
        // characters. This needs desc to be the last entity before the suffix. The answers file
        // and the map paths are built from this stem.
        f.analysis.stem = full.substr(0, full.size() - std::string("_desc-" + f.units + kTimingSuffix).size());
        found.push_back(f);
    }
    return found;
}

/// Why the participant's status keeps the analysis out ("" : it is current and done).
std::string statusProblem(const std::optional<ParticipantStatus>& status, const std::string& outputDir,
                          const Found& f)
{
    if (!status)
        return "no status file (" + statusPath(outputDir, f.subject) + "): its outputs are not known to be current";
    if (status->status != "done")
        return "its last participant run " + std::string(status->status == "failed" ? "failed" : "was skipped") +
               (status->reason.empty() ? "" : ": " + status->reason);
    // The first entry of this session decides. An entry without a session key reads as an empty
    // one, which matches an output whose name has no session.
    for (const nlohmann::json& entry : status->analyses)
        if (entry.is_object() && entry.value("session", "") == f.session)
            return entry.value("status", "") == "done" ? "" : "its last run did not map it: " + entry.value("reason", "");
    return "its last participant run did not map this session";
}

// Null stands for a file that does not open, for text that does not parse (parse is told not to
// throw) and for JSON other than an object, so the caller has a single case to leave out.
nlohmann::json readAnswers(const std::string& stem)
{
    std::ifstream in(stem + "_answers.json");
    if (!in)
        return nullptr;
    nlohmann::json answers = nlohmann::json::parse(in, nullptr, false);
    return answers.is_object() ? answers : nullptr;
}

// Gives the text by which answers are both compared and shown. A null and an absent key (callers
// pass null as the default) both read "(none)" and so count as equal. Strings lose their JSON
// quotes; other types keep their JSON form, such as 0.5 or true.
std::string answerText(const nlohmann::json& value)
{
    return value.is_string() ? value.get<std::string>() : value.is_null() ? "(none)" : value.dump();
}

/// "'stim' (sub-01, sub-02), 'fix' (sub-03)": the values and who has each.
std::string whoHasWhat(const std::map<std::string, std::vector<std::string>>& byValue)
{
    std::string text;
    for (const auto& [value, who] : byValue) {
        text += (text.empty() ? "" : ", ") + value + " (";
        for (size_t i = 0; i < who.size(); i++)
            text += (i ? ", " : "") + who[i];
        text += ")";
    }
    return text;
}

}  // namespace

std::string analysisName(const std::string& subject, const std::string& session)
{
    return "sub-" + subject + (session.empty() ? "" : "_ses-" + session);
}

// Narrows the outputs step by step: task, labels, session, then status and answers, then
// condition. A choice that matches nothing or a mixed set throws, while an output that is not
// current, lacks answers or has another condition than the one asked for goes to leftOut and the
// rest carry on. What remains must agree in the answers that change the estimate before it is
// grouped by participant. The order matters, since each check sees just what the earlier steps
// kept.
GroupMembers findGroupMembers(const GroupOptions& options)
{
    const std::string& outputDir = options.outputDir;
    if (!fs::is_directory(outputDir))
        throw InputError(outputDir, "is not a folder (run the participant level first)");
    std::vector<Found> found = findOutputs(outputDir);
    if (found.empty())
        throw InputError(outputDir, "holds no participant output (sub-*/func/*_timing.tsv); run the "
                                    "participant level first");
    std::set<std::string> tasks;
    for (const Found& f : found)
        tasks.insert(f.task);
    GroupMembers members;
    members.task = options.task;
    if (members.task.empty()) {
        if (tasks.size() > 1)
            throw InputError(outputDir,
                             "holds outputs of " + std::to_string(tasks.size()) + " tasks: choose one with --task");
        members.task = *tasks.begin();
    } else if (tasks.count(members.task) == 0) {
        throw InputError("--task", "no participant output of task " + members.task + " in " + outputDir);
    }
    // remove_if keeps the order of what stays, so the list remains sorted through the filters.
    const auto drop = [&found](const std::function<bool(const Found&)>& out) {
        found.erase(std::remove_if(found.begin(), found.end(), out), found.end());
    };
    drop([&](const Found& f) { return f.task != members.task; });
    if (!options.labels.empty()) {
        std::set<std::string> chosen;
        // Labels are checked before any output is dropped by label, so one label without output
        // throws even if the others have some.
        for (const std::string& l : options.labels) {
            const std::string label = bareLabel(l);
            if (std::none_of(found.begin(), found.end(), [&](const Found& f) { return f.subject == label; }))
                throw InputError("--participant-label", "sub-" + label + " has no participant output of task " +
                                                            members.task + " in " + outputDir);
            chosen.insert(label);
        }
        drop([&](const Found& f) { return chosen.count(f.subject) == 0; });
    }
    if (!options.session.empty()) {
        // The prefix is optional: ses-01 and 01 both select session 01.
        const std::string session =
            options.session.rfind("ses-", 0) == 0 ? options.session.substr(4) : options.session;
        drop([&](const Found& f) { return f.session != session; });
        if (found.empty())
            throw InputError("--session", "no participant output of session " + session + " in " + outputDir);
    }
    std::set<std::string> units, spaces;
    for (const Found& f : found) {
        units.insert(f.units);
        spaces.insert(f.space);
        members.sessions |= !f.session.empty();
    }
    // Checked after the filters, so a mix outside the chosen task, labels or session does not
    // matter.
    if (units.size() > 1 || spaces.size() > 1)
        throw InputError(outputDir, "the participant outputs mix access modes or spaces (" +
                                        std::to_string(units.size()) + " kinds of table, " +
                                        std::to_string(spaces.size()) +
                                        " spaces); map them into separate OUTPUT_DIRs");
    // The filters above throw before found can become empty, and the check just passed leaves one
    // value in each set, so begin() is its only element.
    members.units = *units.begin();
    members.space = *spaces.begin();

    // Only what the participants' current status files call done.
    std::map<std::string, std::optional<ParticipantStatus>> statuses;
    std::vector<std::pair<Found, nlohmann::json>> current;
    for (const Found& f : found) {
        // A status covers all sessions of a subject, so it is read once and kept, also when there
        // is none.
        if (statuses.count(f.subject) == 0)
            statuses[f.subject] = readStatus(outputDir, f.subject);
        const std::string who = analysisName(f.subject, f.session);
        if (const std::string why = statusProblem(statuses[f.subject], outputDir, f); !why.empty()) {
            members.leftOut.push_back({who, why});
            continue;
        }
        nlohmann::json answers = readAnswers(f.analysis.stem);
        if (answers.is_null()) {
            members.leftOut.push_back({who, "no answers file (" + f.analysis.stem + "_answers.json)"});
            continue;
        }
        current.emplace_back(f, std::move(answers));
    }

    // One condition: the one --condition names, else the only one there is.
    std::map<std::string, std::vector<std::string>> byCondition;
    // Built from current alone, so an output left out for its status cannot cause a clash of
    // conditions. The quotes are part of the key, which is why wanted is quoted as well.
    for (const auto& [f, answers] : current)
        byCondition["'" + answerText(answers.value(conditionKey(), nlohmann::json())) + "'"].push_back(
            analysisName(f.subject, f.session));
    if (!options.condition.empty()) {
        const std::string wanted = "'" + options.condition + "'";
        if (byCondition.count(wanted) == 0)
            throw InputError("--condition", "no participant output of trial_type " + wanted + " in " + outputDir +
                                                " (there: " + whoHasWhat(byCondition) + ")");
        // erase returns the next element, so the iterator is advanced by hand only when nothing is
        // removed.
        for (auto it = current.begin(); it != current.end();) {
            const std::string c = "'" + answerText(it->second.value(conditionKey(), nlohmann::json())) + "'";
            if (c != wanted) {
                members.leftOut.push_back(
                    {analysisName(it->first.subject, it->first.session), "condition " + c + ", not " + wanted});
                it = current.erase(it);
            } else {
                ++it;
            }
        }
    } else if (byCondition.size() > 1) {
        throw InputError(outputDir, "the participant outputs are of different conditions: " +
                                        whoHasWhat(byCondition) + "; choose one with --condition");
    }
    // Without a chosen condition, this is where a group ends whose outputs were all left out; the
    // message gathers the reasons from leftOut.
    if (current.empty()) {
        std::string why;
        for (const LeftOut& l : members.leftOut)
            why += (why.empty() ? "" : "; ") + l.who + ": " + l.reason;
        throw InputError(outputDir, "no participant output to pool (" + why + ")");
    }

    // The same answers wherever they change the estimate.
    std::set<std::string> keys;
    // Takes the union of the keys, so an answer that only one participant has is compared too: its
    // value stands against "(none)" for the others.
    for (const auto& [f, answers] : current)
        for (const auto& [key, value] : answers.items())
            if (changesTheEstimate(key))
                keys.insert(key);
    std::string differences;
    // Differences are collected before throwing, so one message names them all. A key k that is 1
    // for sub-01 and 2 for sub-02 adds "k 1 (sub-01), 2 (sub-02)".
    for (const std::string& key : keys) {
        std::map<std::string, std::vector<std::string>> byValue;
        for (const auto& [f, answers] : current)
            byValue[answerText(answers.value(key, nlohmann::json()))].push_back(analysisName(f.subject, f.session));
        if (byValue.size() > 1)
            differences += (differences.empty() ? "" : "; ") + key + " " + whoHasWhat(byValue);
    }
    if (!differences.empty())
        throw InputError(outputDir, "the participant outputs differ in answers that change the estimate: " +
                                        differences + "; map them again with the same answers");

    members.condition = answerText(current.front().second.value(conditionKey(), nlohmann::json()));
    // The first participant's answers stand for the group, as the compared keys are equal in all
    // of them. The output location may differ between participants, so it is taken out.
    members.answers = current.front().second;
    members.answers.erase(cli::answerKeyName(cli::AnswerKey::MapsOut));
    for (const auto& [f, answers] : current) {
        // Looking at the last participant is enough because the sorted list keeps a subject's
        // outputs together. A new participant gets its first session at once, so sessions is not
        // empty, which chooseCommonGrid relies on.
        if (members.participants.empty() || members.participants.back().subject != f.subject)
            members.participants.push_back({f.subject, {}});
        members.participants.back().sessions.push_back(f.analysis);
    }
    return members;
}

}  // namespace velmora::bids
