// Lines of the run's log that the host reads as the plug-in writes them.
#ifndef VELMORA_COMMON_RUN_LOG_TEXT_H
#define VELMORA_COMMON_RUN_LOG_TEXT_H

namespace velmora {

/// The log line that starts the estimation of run P (1-based): this text,
/// then P, then " ...".
inline constexpr const char kPassStartLine[] = "Velmora Map> Accessing data and estimating trials from VTC n. ";

}  // namespace velmora

#endif
