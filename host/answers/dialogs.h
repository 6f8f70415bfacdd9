// The plug-in's dialogs as the host meets them: recognised by kind and text
// (from the run's dialog table, common/run_dialogs.h), with their answer
// names and the kind of answer each takes.
#ifndef VELMORA_HOST_CLI_DIALOGS_H
#define VELMORA_HOST_CLI_DIALOGS_H

#include <optional>
#include <string>

#include "common/run_dialogs.h"
#include "host/standin/workspace.h"

namespace velmora::cli {

/// What a dialog asks. The names are those of the `velmora run` flags
/// (without the dashes) and of the keys of an answers file.
using AnswerKey = velmora::DialogKey;

/// The key of a dialog, by its kind and text; Unknown when it is none of them.
AnswerKey identifyDialog(const host::Dialog& dialog);

/// The flag name of a key ("mode", "condition", ...); "" for Vtc, Mask, Unknown.
const char* answerKeyName(AnswerKey key);

/// The key of an answers-file name; nothing for an unknown name.
std::optional<AnswerKey> answerKeyFromName(const std::string& name);

/// Kind of the answer: a whole number, a number, yes/no, or a text (the
/// condition may be a name, the maps path is a path).
enum class AnswerType { Integer, Real, YesNo, Condition, Path };

/// The kind of answer the dialog of `key` takes (Path for Unknown).
AnswerType answerType(AnswerKey key);

/// The dialog's name in messages ("access-mode dialog", ...).
std::string dialogLabel(AnswerKey key);

}  // namespace velmora::cli

#endif
