// The plug-in's dialogs.
#include "host/answers/dialogs.h"

namespace velmora::cli {

using host::DialogKind;

const std::vector<DialogInfo>& knownDialogs()
{
    static const std::vector<DialogInfo> dialogs = {
        {AnswerKey::Mode, "mode", DialogKind::Integer,
         "Select VTC access mode:\n\n 1 = VOI-based access using current VOI info\n 2 = Voxel-based using current "
         "VOI info\n 3 = Voxel-based using VTC mask file",
         false},
        {AnswerKey::Vtc, "", DialogKind::OpenFile, "Please choose VTC n.", true},
        {AnswerKey::UseGlm, "use-glm", DialogKind::YesNo, "Do you want to use deconvolved responses from current GLM ?",
         false},
        {AnswerKey::Mask, "", DialogKind::OpenFile, "Choose the mask file :", false},
        {AnswerKey::Condition, "condition", DialogKind::Integer, "Enter protocol condition:", false},
        {AnswerKey::Factor, "factor", DialogKind::Integer,
         "Enter an integer interpolation factor (1=no interpolation):", false},
        {AnswerKey::Window, "window", DialogKind::Float, "Enter event-related time window for processing (in msec):",
         false},
        {AnswerKey::SingleTrial, "single-trial", DialogKind::YesNo,
         "Do you want to perform single-trial-based analysis ?", false},
        {AnswerKey::Interpolate, "interpolate", DialogKind::YesNo,
         "Interpolation before fitting improves temporal resolution but also increases computional times. Do you "
         "want to apply anyway?",
         false},
        {AnswerKey::FirstBeta, "first-beta", DialogKind::Integer,
         "Using deconvolved responses from current GLM. Please select the first data point:", false},
        {AnswerKey::LastBeta, "last-beta", DialogKind::Integer,
         "Using deconvolved responses from current GLM. Please select the last data point:", false},
        {AnswerKey::Confidence, "confidence", DialogKind::Float,
         "Please enter confidence level for single-trial latency estimation:", false},
        {AnswerKey::ReturnToBaseline, "return-to-baseline", DialogKind::YesNo,
         "Do you want to force a return-to-baseline part?", false},
        {AnswerKey::MapsOut, "maps-out", DialogKind::SaveFile, "Choose a name for the VRX file :", false},
    };
    return dialogs;
}

AnswerKey identifyDialog(const host::Dialog& dialog)
{
    for (const DialogInfo& d : knownDialogs()) {
        if (d.kind != dialog.kind)
            continue;
        const std::string text(d.text);
        if (d.textIsPrefix ? dialog.text.compare(0, text.size(), text) == 0 : dialog.text == text)
            return d.key;
    }
    return AnswerKey::Unknown;
}

const char* answerKeyName(AnswerKey key)
{
    for (const DialogInfo& d : knownDialogs())
        if (d.key == key)
            return d.name;
    return "";
}

std::optional<AnswerKey> answerKeyFromName(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    for (const DialogInfo& d : knownDialogs())
        if (name == d.name)
            return d.key;
    return std::nullopt;
}

AnswerType answerType(AnswerKey key)
{
    switch (key) {
    case AnswerKey::Mode:
    case AnswerKey::Factor:
    case AnswerKey::FirstBeta:
    case AnswerKey::LastBeta: return AnswerType::Integer;
    case AnswerKey::Window:
    case AnswerKey::Confidence: return AnswerType::Real;
    case AnswerKey::UseGlm:
    case AnswerKey::SingleTrial:
    case AnswerKey::Interpolate:
    case AnswerKey::ReturnToBaseline: return AnswerType::YesNo;
    case AnswerKey::Condition: return AnswerType::Condition;
    case AnswerKey::MapsOut:
    case AnswerKey::Vtc:
    case AnswerKey::Mask:
    case AnswerKey::Unknown: return AnswerType::Path;
    }
    return AnswerType::Path;
}

}  // namespace velmora::cli
