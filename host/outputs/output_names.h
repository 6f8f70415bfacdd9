// Names of the host's derived images, written the way BIDS statistical
// derivatives are named, so that every command builds them the same way.
#ifndef VELMORA_HOST_OUTPUTS_OUTPUT_NAMES_H
#define VELMORA_HOST_OUTPUTS_OUTPUT_NAMES_H

#include <string>

namespace velmora::cli {

/// A BIDS label from free text: its ASCII letters and digits, in order
/// ("face-1" -> "face1", "go_left" -> "goleft"); "" when it holds none.
std::string bidsLabel(const std::string& text);

/// The label of the contrast of condition `a` against condition `b`:
/// bidsLabel(a) + "Minus" + bidsLabel(b) ("face", "house" -> "faceMinushouse").
std::string contrastLabel(const std::string& a, const std::string& b);

/// The path without extension of one statistics image:
/// <prefix>_contrast-<contrast>_stat-<stat>[_desc-<measure>]_statmap.
/// `contrast` is a label (bidsLabel or contrastLabel), `stat` one of t, p,
/// q, z, effect, se, cilower, ciupper, ...; `measure` the measure's desc
/// label (onset, duration, timetopeak, amplitude, response, ...) or "".
std::string statmapBase(const std::string& prefix, const std::string& contrast, const std::string& stat,
                        const std::string& measure);

}  // namespace velmora::cli

#endif
