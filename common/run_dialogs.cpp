// The run's dialogs.
#include "common/run_dialogs.h"

#include <cstdio>

namespace velmora {

namespace {

// Lookups run both ways over this table: runDialog takes a key to its row by position, and
// findDialog scans the rows to take a shown text back to its key. Rows must therefore stay in
// DialogKey order, one for each key before Unknown. The array size comes from the enum, so a
// forgotten row still compiles and leaves a last entry with null texts.
const RunDialog kDialogs[kDialogCount] = {
    {DialogKey::Mode, DialogKind::Integer, "mode",
     "Select VTC access mode:\n\n 1 = VOI-based access using current VOI info\n 2 = Voxel-based using current VOI "
     "info\n 3 = Voxel-based using VTC mask file",
     "access-mode dialog"},
    {DialogKey::Vtc, DialogKind::OpenFile, "", "Please choose VTC n.%i (cancel to stop)", "VTC choice"},
    {DialogKey::UseGlm, DialogKind::YesNo, "use-glm", "Do you want to use deconvolved responses from current GLM ?",
     "GLM question"},
    {DialogKey::Mask, DialogKind::OpenFile, "", "Choose the mask file :", "mask file dialog"},
    {DialogKey::Condition, DialogKind::Integer, "condition", "Enter protocol condition:", "protocol-condition dialog"},
    {DialogKey::Factor, DialogKind::Integer, "factor",
     "Enter an integer interpolation factor (1=no interpolation):", "interpolation-factor dialog"},
    {DialogKey::Window, DialogKind::Float, "window",
     "Enter event-related time window for processing (in msec):", "time-window dialog"},
    {DialogKey::SingleTrial, DialogKind::YesNo, "single-trial", "Do you want to perform single-trial-based analysis ?",
     "single-trial question"},
    {DialogKey::Interpolate, DialogKind::YesNo, "interpolate",
     "Interpolation before fitting improves temporal resolution but also increases computional times. Do you "
     "want to apply anyway?",
     "interpolation question"},
    {DialogKey::FirstBeta, DialogKind::Integer, "first-beta",
     "Using deconvolved responses from current GLM. Please select the first data point:", "first-data-point dialog"},
    {DialogKey::LastBeta, DialogKind::Integer, "last-beta",
     "Using deconvolved responses from current GLM. Please select the last data point:", "last-data-point dialog"},
    {DialogKey::Confidence, DialogKind::Float, "confidence",
     "Please enter confidence level for single-trial latency estimation:", "confidence-level dialog"},
    {DialogKey::ReturnToBaseline, DialogKind::YesNo, "return-to-baseline",
     "Do you want to force a return-to-baseline part?", "return-to-baseline question"},
    {DialogKey::MapsOut, DialogKind::SaveFile, "maps-out", "Choose a name for the VRX file :", "map-file dialog"},
};

// Its texts are empty rather than null, so callers can build strings from them.
const RunDialog kUnknown = {DialogKey::Unknown, DialogKind::OpenFile, "", "", "dialog"};

}  // namespace

const RunDialog* dialogTable() { return kDialogs; }

const RunDialog& runDialog(DialogKey key)
{
    // Unknown converts to 14, which equals kDialogCount, so it fails the range test and gets
    // kUnknown instead of an index past the table.
    const int k = int(key);
    return k >= 0 && k < kDialogCount ? kDialogs[k] : kUnknown;
}

DialogKey findDialog(DialogKind kind, const std::string& text)
{
    const std::string vtcPrefix = vtcChoicePrefix();
    for (const RunDialog& d : kDialogs) {
        if (d.kind != kind)
            continue;
        // A shown VTC choice carries its number, as in "Please choose VTC n.3 (cancel to stop)",
        // and so never equals the stored format; only the part before the number is compared. A
        // text shorter than the prefix simply does not match.
        if (d.key == DialogKey::Vtc ? text.compare(0, vtcPrefix.size(), vtcPrefix) == 0 : text == d.text)
            return d.key;
    }
    return DialogKey::Unknown;
}

std::string vtcChoiceText(int number)
{
    char text[128];
    // The table text is itself the format, so it must keep exactly one %i to match the int
    // argument. Results beyond 127 characters are cut.
    std::snprintf(text, sizeof text, runDialog(DialogKey::Vtc).text, number);
    return text;
}

std::string vtcChoicePrefix()
{
    const std::string format = runDialog(DialogKey::Vtc).text;
    // Without a '%', find returns npos and the whole text becomes the prefix.
    return format.substr(0, format.find('%'));
}

}  // namespace velmora
