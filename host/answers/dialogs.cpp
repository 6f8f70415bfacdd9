// The plug-in's dialogs.
#include "host/answers/dialogs.h"

namespace velmora::cli {

// Looks up dialogs, answer names, value types and labels in the shared dialog table, which ties a
// live dialog to the key its answer is stored under.
AnswerKey identifyDialog(const host::Dialog& dialog) { return findDialog(dialog.kind, dialog.text); }

const char* answerKeyName(AnswerKey key) { return runDialog(key).name; }

std::optional<AnswerKey> answerKeyFromName(const std::string& name)
{
    // Keeps an empty name from matching a table entry that has none.
    if (name.empty())
        return std::nullopt;
    for (int k = 0; k < kDialogCount; k++)
        if (name == dialogTable()[k].name)
            return dialogTable()[k].key;
    return std::nullopt;
}

AnswerType answerType(AnswerKey key)
{
    // Tested before the dialog's kind, because a condition may be answered by name as well as by
    // number.
    if (key == AnswerKey::Condition)
        return AnswerType::Condition;
    switch (runDialog(key).kind) {
    case DialogKind::Integer: return AnswerType::Integer;
    case DialogKind::Float: return AnswerType::Real;
    case DialogKind::YesNo: return AnswerType::YesNo;
    case DialogKind::OpenFile:
    case DialogKind::SaveFile: return AnswerType::Path;
    }
    return AnswerType::Path;
}

std::string dialogLabel(AnswerKey key) { return runDialog(key).label; }

}  // namespace velmora::cli
