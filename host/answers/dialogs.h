// The plug-in's dialogs, known by kind and text, and their answer keys.
#ifndef VELMORA_HOST_CLI_DIALOGS_H
#define VELMORA_HOST_CLI_DIALOGS_H

#include <optional>
#include <string>
#include <vector>

#include "host/standin/workspace.h"

namespace velmora::cli {

/// What a dialog asks. The names are those of the `velmora run` flags
/// (without the dashes) and of the keys of an answers file.
enum class AnswerKey {
    Mode,
    Vtc,
    UseGlm,
    Mask,
    Condition,
    Factor,
    Window,
    SingleTrial,
    Interpolate,
    FirstBeta,
    LastBeta,
    Confidence,
    ReturnToBaseline,
    MapsOut,
    Unknown
};

struct DialogInfo {
    AnswerKey key;
    const char* name;       ///< flag / answers-file key; "" for dialogs the host answers itself
    host::DialogKind kind;
    const char* text;       ///< the dialog's text exactly (a prefix for the VTC choice)
    bool textIsPrefix;
};

/// Every dialog of a run, in the order a first pass shows them.
const std::vector<DialogInfo>& knownDialogs();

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

}  // namespace velmora::cli

#endif
