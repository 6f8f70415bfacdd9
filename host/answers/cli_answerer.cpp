// The dialog answerer of the velmora command.
#include "host/answers/cli_answerer.h"
#include "host/common/display_text.h"

#include <iostream>

#include "host/common/files.h"
#include "host/common/numbers.h"

namespace velmora::cli {

namespace {

// Answers the plug-in's dialogs while it runs and keeps a record of what was answered. answer()
// identifies the dialog, settles the series, mask and unrecognised ones itself and passes the rest
// to answerKnown, which takes the given answer, else asks the terminal through ask(), else uses
// the default. Answers that answerKnown accepts go into used_ in dialog order, and answersJson
// builds the answers file from them; refusals go into errors_ and the dialog is cancelled. The
// count of series dialogs carries over between calls, so one object serves one run.
std::string oneLine(const std::string& text)
{
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        // A space is written just ahead of a following character, which drops blanks at both ends:
        // "  a \n b " becomes "a b".
        if (space && !out.empty())
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

std::string shownValue(const host::Dialog& dialog, double value)
{
    if (dialog.kind == host::DialogKind::YesNo)
        return value != 0 ? "yes" : "no";
    return numberText(value);
}

}  // namespace

std::optional<std::string> StreamPrompter::readLine(const std::string& prompt)
{
    // Flushed so that the prompt is visible before the read blocks.
    out_ << prompt << std::flush;
    std::string line;
    // End of input gives nothing, while a bare Enter gives an empty string, so callers can tell
    // them apart.
    if (!std::getline(in_, line))
        return std::nullopt;
    // getline leaves the carriage return of a CRLF line ending, which would otherwise become part
    // of the answer.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string describeDialog(const host::Dialog& dialog, const std::string& defaultMapsPath)
{
    // The result has to begin with exactly this text: ask() cuts it off by its length to get the
    // bounds part.
    std::string text = oneLine(dialog.text);
    switch (dialog.kind) {
    case host::DialogKind::Integer:
    case host::DialogKind::Float:
        text += " [" + numberText(dialog.minimum) + ".." + numberText(dialog.maximum) + ", default " +
                numberText(dialog.defaultValue) + "]";
        break;
    case host::DialogKind::YesNo:
        text += std::string(" [yes/no, default ") + (dialog.defaultValue != 0 ? "yes" : "no") + "]";
        break;
    case host::DialogKind::SaveFile:
        if (!defaultMapsPath.empty())
            text += " [default " + defaultMapsPath + ", 'none' to skip]";
        break;
    case host::DialogKind::OpenFile: break;
    }
    return text;
}

void CliAnswerer::echo(const host::Dialog& dialog, const std::string& answer, const std::string& source)
{
    if (setup_.echo == nullptr)
        return;
    // One write per line, so that an interrupt's line never lands inside it.
    std::string line = "velmora: ? " + describeDialog(dialog) + " -> " + answer;
    if (!source.empty())
        line += " (" + source + ")";
    line += "\n";
    // Refers to the local `line`, so aroundEcho has to run it before returning and must not keep
    // it for later.
    const auto write = [&] { *setup_.echo << line << std::flush; };
    if (setup_.aroundEcho)
        setup_.aroundEcho(write);
    else
        write();
}

host::Answer CliAnswerer::answer(const host::Dialog& dialog)
{
    try {
        // Inside the try block, so an exception from identifying the dialog is recorded too
        // instead of reaching the plug-in.
        const AnswerKey key = identifyDialog(dialog);
        host::Answer a;
        switch (key) {
        case AnswerKey::Vtc: {
            // Counts series dialogs across calls: with two --bold series, dialogs 0 and 1 get
            // their paths and the third is cancelled, which ends the linking.
            const size_t k = size_t(vtcDialogs_++);
            if (k < setup_.vtcPaths.size()) {
                a.value = 1;
                a.path = setup_.vtcPaths[k];
                echo(dialog, a.path, "--bold");
            } else {
                echo(dialog, "cancel", "all --bold series linked");
            }
            return a;
        }
        case AnswerKey::Mask:
            if (setup_.maskPath.empty()) {
                errors_.push_back("access mode 3: the mask dialog has no answer; give --mask FILE");
                echo(dialog, "cancel", "no --mask");
                return a;
            }
            a.value = 1;
            a.path = setup_.maskPath;
            echo(dialog, a.path, "--mask");
            return a;
        case AnswerKey::Unknown:
            // A file dialog has no path to fall back on, so it is cancelled with 0; other kinds
            // take their default. Neither goes into used_, so answersJson leaves them out.
            a.value = dialog.kind == host::DialogKind::OpenFile || dialog.kind == host::DialogKind::SaveFile
                          ? 0
                          : dialog.defaultValue;
            echo(dialog, shownValue(dialog, a.value), "unrecognised dialog: its default");
            return a;
        default: return answerKnown(key, dialog);
        }
    } catch (const std::exception& e) {
        errors_.push_back(std::string("answering a dialog failed: ") + e.what());
        return host::Answer{};
    } catch (...) {
        // Catches exceptions not derived from std::exception, which must not escape into the
        // plug-in either.
        errors_.push_back("answering a dialog failed");
        return host::Answer{};
    }
}

// Returns nothing at end of input, on an empty line or after ten unusable answers; answerKnown
// then takes the default in each case.
std::optional<AnswerValue> CliAnswerer::ask(AnswerKey key, const host::Dialog& dialog)
{
    // Shows the dialog's text with its own line breaks, then the bounds and default alone: cutting
    // the one-line text off describeDialog's result leaves " [1..3, default 1]".
    const std::string prompt = "velmora: " + dialog.text + "\n  " +
                               describeDialog(dialog, setup_.defaultMapsPath).substr(oneLine(dialog.text).size()) +
                               ": ";
    for (int attempt = 0; attempt < 10; attempt++) {
        const std::optional<std::string> line = setup_.prompter->readLine(prompt);
        if (!line)
            return std::nullopt;
        if (line->empty())
            return std::nullopt;  // the default
        std::string why;
        std::optional<AnswerValue> v = parseAnswer(key, *line, why);
        // Conditions are checked by their resolved position, because a typed name leaves v->number
        // at 0.
        if (v && key == AnswerKey::Condition) {
            const std::optional<int> n = conditionNumber(*v, setup_.conditions);
            if (!n)
                why = "no condition named " + host::quoted(v->text);
            else if (!withinBounds(dialog, *n))
                why = std::to_string(*n) + " is outside " + numberText(dialog.minimum) + ".." +
                      numberText(dialog.maximum);
            else {
                v->source = "terminal";
                return v;
            }
        } else if (v && answerType(key) != AnswerType::Path && !withinBounds(dialog, v->number)) {
            why =
                numberText(v->number) + " is outside " + numberText(dialog.minimum) + ".." + numberText(dialog.maximum);
        } else if (v) {
            // Reached by a value that parsed and lies in bounds, or by a path, which has no bounds
            // to meet.
            v->source = "terminal";
            return v;
        }
        if (setup_.echo)
            *setup_.echo << "velmora: " << why << "; try again\n";
    }
    return std::nullopt;
}

host::Answer CliAnswerer::answerKnown(AnswerKey key, const host::Dialog& dialog)
{
    std::optional<AnswerValue> value;
    if (setup_.answers)
        if (const AnswerValue* given = setup_.answers->find(key))
            value = *given;
    // A given answer rules out the prompt even when it is out of bounds; it is then reported as an
    // error below, not asked again.
    if (!value && setup_.prompter) {
        // The two onAsk calls bracket the read, so whatever the session pauses for the prompt
        // resumes afterwards.
        if (setup_.onAsk)
            setup_.onAsk(true);
        value = ask(key, dialog);
        if (setup_.onAsk)
            setup_.onAsk(false);
    }
    if (!value) {
        AnswerValue d;
        d.source = "default";
        if (key == AnswerKey::MapsOut) {
            d.text = setup_.defaultMapsPath;
            d.isText = true;
        } else {
            d.number = dialog.defaultValue;
        }
        value = d;
    }

    host::Answer a;
    if (key == AnswerKey::MapsOut) {
        // Recorded before the test for empty text, so that declining to save is also kept for a
        // replay.
        used_.push_back({key, dialog, *value});
        if (value->text.empty()) {
            echo(dialog, "none (maps not saved)", value->source);
            return a;
        }
        a.value = 1;
        a.path = absolutePath(value->text, setup_.baseDir);
        mapsPath_ = a.path;
        echo(dialog, a.path, value->source);
        return a;
    }

    double n = value->number;
    if (key == AnswerKey::Condition) {
        const std::optional<int> c = conditionNumber(*value, setup_.conditions);
        if (!c) {
            errors_.push_back(value->source + ": no condition named " + host::quoted(value->text));
            echo(dialog, "cancel", value->source);
            return a;
        }
        // From here on `n` is the condition's 1-based position, which is what the dialog expects,
        // not the name or number as given.
        n = *c;
    }
    // Tests the bounds the live dialog carries, whatever the checks before the run concluded; the
    // default passes through here as well.
    if (!withinBounds(dialog, n)) {
        errors_.push_back(value->source + ": " + numberText(n) + " is outside the " + dialogLabel(key) + "'s bounds " +
                          numberText(dialog.minimum) + " to " + numberText(dialog.maximum));
        echo(dialog, "cancel (" + numberText(n) + " is out of bounds)", value->source);
        return a;
    }
    a.value = n;
    // Stores the answer as given rather than `n`; answersJson resolves conditions again when it
    // writes them.
    used_.push_back({key, dialog, *value});
    std::string shown = shownValue(dialog, n);
    // Positions start at 1 and the vector at 0, so condition 2 is shown with conditions[1].
    if (key == AnswerKey::Condition && n >= 1 && size_t(n) <= setup_.conditions.size())
        shown += " (" + setup_.conditions[size_t(n) - 1] + ")";
    echo(dialog, shown, value->source);
    return a;
}

nlohmann::json CliAnswerer::answersJson() const
{
    nlohmann::json json = nlohmann::json::object();
    for (const UsedAnswer& u : used_) {
        const char* name = answerKeyName(u.key);
        // A key without a name could not be read back, since answerKeyFromName refuses an empty
        // name.
        if (*name == '\0')
            continue;
        // The default maps path follows --out: saving it would send a
        // replay with another --out back into this run's folder.
        if (u.key == AnswerKey::MapsOut && u.value.source == "default")
            continue;
        AnswerValue v = u.value;
        if (u.key == AnswerKey::Condition) {
            const std::optional<int> n = conditionNumber(v, setup_.conditions);
            if (n && *n >= 1 && size_t(*n) <= setup_.conditions.size()) {
                // Saved by name so that a replay finds the same condition if the order changes:
                // answer 2 of {"faces", "houses"} is written as "houses".
                v.text = setup_.conditions[size_t(*n) - 1];
                v.isText = true;
            }
        }
        // Made absolute so that a replay with another base directory writes to the same place.
        // Empty text is left alone, and answerToJson writes it as "none".
        if (u.key == AnswerKey::MapsOut && !v.text.empty())
            v.text = absolutePath(v.text, setup_.baseDir);
        json[name] = answerToJson(u.key, v);
    }
    return json;
}

}  // namespace velmora::cli
