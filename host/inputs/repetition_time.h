// The repetition time (TR) of a BOLD series.
#ifndef VELMORA_HOST_CLI_REPETITION_TIME_H
#define VELMORA_HOST_CLI_REPETITION_TIME_H

#include <optional>
#include <string>
#include <vector>

#include "host/nifti/nifti_io.h"

namespace velmora::cli {

/// TR in milliseconds from the header: pixdim[4] converted by the time unit
/// of xyzt_units (seconds, milliseconds or microseconds). Nothing when
/// pixdim[4] is not positive or the unit is unknown or not a time (a
/// header without a unit is not trusted: many writers leave pixdim[4] = 1
/// there, which would silently read as one second).
std::optional<double> headerTrMs(const image::Image& image);

/// The BIDS sidecar of an image: the same name with .nii or .nii.gz
/// replaced by .json.
std::string sidecarPath(const std::string& niftiPath);

/// RepetitionTime (seconds in the file) of the sidecar, in msec; nothing
/// when there is no sidecar or it has no RepetitionTime. Throws InputError
/// naming the sidecar when it is not valid JSON or RepetitionTime is not a
/// positive number.
std::optional<double> sidecarTrMs(const std::string& niftiPath);

/// Same for the JSON file `jsonPath` itself (e.g. a higher-level sidecar
/// that a BIDS series inherits its RepetitionTime from).
std::optional<double> jsonTrMs(const std::string& jsonPath);

struct TrChoice {
    int ms = 0;          ///< whole milliseconds, as the host's VTC header holds it
    std::string source;  ///< "--tr", the sidecar path or "header"
};

/// The run's TR: --tr when given, else the sidecar's RepetitionTime, else
/// the header. The sidecar is `sidecar` when given (the file a BIDS series
/// inherits RepetitionTime from), else sidecarPath of the image. Throws InputError naming the image when none gives a
/// positive TR, and when the header's TR is above 100 s in a header whose
/// unit is seconds or the sidecar's RepetitionTime is above 100 s (msec
/// stored with the wrong unit; --tr overrides). A sidecar that is not valid
/// JSON or whose RepetitionTime is not a positive number throws too, unless
/// --tr is given: then it is a warning. Appends a warning to `warnings` when
/// header and sidecar disagree by more than 1 ms or the TR is not a whole
/// number of msec. Also throws, naming where the TR came from (--tr, the
/// sidecar or the image), when the TR times the volumes overflows the run's
/// 32-bit millisecond clock, and, unless a GLM is offered (whose betas need
/// no time window), when TR x 70 is below 5000 ms: no time window possible.
TrChoice resolveTr(const image::Image& image, std::optional<double> flagMs, std::vector<std::string>& warnings,
                   const std::string& sidecar = "", bool glmOffered = false);

}  // namespace velmora::cli

#endif
