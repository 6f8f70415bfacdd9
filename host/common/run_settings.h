// Names of the run's settings as the answers file and the maps' sidecars
// record them, beside the dialogs' answers.
#ifndef VELMORA_HOST_COMMON_RUN_SETTINGS_H
#define VELMORA_HOST_COMMON_RUN_SETTINGS_H

namespace velmora::cli {

/// How the series were prepared before the run (high-pass filter,
/// detrending, confounds): a key of the answers file and of the maps'
/// settings, shown in every map's sidecar.
constexpr const char* kPreparationKey = "preparation";

}  // namespace velmora::cli

#endif
