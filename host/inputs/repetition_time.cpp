// The repetition time of a BOLD series.
#include "host/inputs/repetition_time.h"

#include <sys/stat.h>

#include <cmath>
#include <sstream>

#include <nifti1.h>
#include <nlohmann/json.hpp>

#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"

namespace velmora::cli {

std::optional<double> headerTrMs(const image::Image& image)
{
    if (!(image.pixdimT > 0) || !std::isfinite(image.pixdimT))
        return std::nullopt;
    switch (image.timeUnits) {
    case NIFTI_UNITS_SEC: return image.pixdimT * 1000.0;
    case NIFTI_UNITS_MSEC: return image.pixdimT;
    case NIFTI_UNITS_USEC: return image.pixdimT / 1000.0;
    default: return std::nullopt;
    }
}

namespace {

// Why headerTrMs found no TR in the header.
std::string headerTrProblem(const image::Image& image)
{
    if (std::isnan(image.pixdimT))
        return "pixdim[4] is not a number";
    if (image.pixdimT == 0)
        return "pixdim[4] is zero";
    if (image.pixdimT < 0)
        return "pixdim[4] is negative";
    if (!std::isfinite(image.pixdimT))
        return "pixdim[4] is infinite";
    return "the time unit of pixdim[4] is not given";
}

}  // namespace

std::string sidecarPath(const std::string& niftiPath)
{
    for (const char* ext : {".nii.gz", ".nii"}) {
        const std::string e(ext);
        if (niftiPath.size() > e.size() && niftiPath.compare(niftiPath.size() - e.size(), e.size(), e) == 0)
            return niftiPath.substr(0, niftiPath.size() - e.size()) + ".json";
    }
    return niftiPath + ".json";
}

std::optional<double> sidecarTrMs(const std::string& niftiPath) { return jsonTrMs(sidecarPath(niftiPath)); }

std::optional<double> jsonTrMs(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return std::nullopt;
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(readTextFile(path));
    } catch (const nlohmann::json::exception& e) {
        throw InputError(path, std::string("not valid JSON (") + e.what() + ")");
    }
    if (!json.is_object() || !json.contains("RepetitionTime"))
        return std::nullopt;
    const nlohmann::json& tr = json["RepetitionTime"];
    if (!tr.is_number() || !(tr.get<double>() > 0))
        throw InputError(path, "RepetitionTime is not a positive number of seconds");
    return tr.get<double>() * 1000.0;
}

/// Largest repetition time believed from a header whose unit is seconds
/// or from a sidecar (whose RepetitionTime is in seconds).
constexpr double kMaxPlausibleHeaderTrMs = 100000.0;

TrChoice resolveTr(const image::Image& image, std::optional<double> flagMs, std::vector<std::string>& warnings,
                   const std::string& sidecarFile, bool glmOffered)
{
    const std::string sidecarName = sidecarFile.empty() ? sidecarPath(image.path) : sidecarFile;
    const std::optional<double> header = headerTrMs(image);
    std::optional<double> sidecar;
    try {
        sidecar = jsonTrMs(sidecarName);
    } catch (const InputError& e) {
        // With --tr the sidecar's TR is not needed: a broken one is only told.
        if (!flagMs)
            throw;
        warnings.push_back(std::string(e.what()) + "; using --tr");
    }
    double ms = 0;
    TrChoice choice;
    if (flagMs) {
        if (!(*flagMs > 0))
            throw InputError("--tr", "the repetition time must be positive");
        ms = *flagMs;
        choice.source = "--tr";
    } else if (sidecar) {
        // RepetitionTime is in seconds; a value above 100 is almost always a
        // TR in msec written as seconds: refuse rather than guess.
        if (*sidecar > kMaxPlausibleHeaderTrMs)
            throw InputError(sidecarName, "implausible RepetitionTime " + numberText(*sidecar / 1000.0) +
                                              " s (msec written as seconds?); give --tr MS");
        ms = *sidecar;
        choice.source = sidecarName;
    } else if (header) {
        // A TR above 100 s in a header that says seconds is almost always a
        // TR in msec stored with the wrong unit: refuse rather than guess.
        if (image.timeUnits == NIFTI_UNITS_SEC && *header > kMaxPlausibleHeaderTrMs)
            throw InputError(image.path, "implausible repetition time " + std::to_string(image.pixdimT) +
                                             " s in the header (msec stored as seconds?); give --tr MS");
        ms = *header;
        choice.source = "header";
    } else {
        throw InputError(image.path, "no repetition time: " + headerTrProblem(image) +
                                         ", and no sidecar RepetitionTime; give --tr MS");
    }
    if (header && sidecar && std::fabs(*header - *sidecar) > 1.0) {
        std::ostringstream w;
        w << image.path << ": header TR " << *header << " ms and sidecar RepetitionTime " << *sidecar
          << " ms disagree; using " << (flagMs ? "--tr" : "the sidecar");
        warnings.push_back(w.str());
    }
    // Where the TR came from: the file (or flag) a message about it names.
    const std::string source = flagMs ? std::string("--tr") : sidecar ? sidecarName : image.path;
    if (!(ms <= 2147483647.0))
        throw InputError(source, "repetition time " + numberText(ms) + " ms is too large");
    choice.ms = int(std::lround(ms));
    if (choice.ms < 1)
        throw InputError(source, "repetition time below 1 ms");
    // The run computes times in msec as 32-bit integers: the whole series
    // (volume index times TR) must fit.
    if (image.nt > 1 && double(image.nt - 1) * choice.ms > 2147483647.0)
        throw InputError(source, "repetition time " + std::to_string(choice.ms) + " ms times " +
                                     std::to_string(image.nt - 1) +
                                     " volumes overflows the run's millisecond clock (at most 2147483647 ms)");
    // The time window dialog asks for 5000 ms up to TR x 70: a shorter TR
    // leaves no window at all (the GLM's betas need no window).
    if (choice.ms * 70.0 < 5000.0 && !glmOffered)
        throw InputError(source, "repetition time " + std::to_string(choice.ms) +
                                     " ms allows no time window (the window must lie between 5000 ms and TR x 70)");
    if (std::fabs(ms - choice.ms) > 0.01) {
        std::ostringstream w;
        w << image.path << ": TR " << ms << " ms rounded to " << choice.ms << " ms";
        warnings.push_back(w.str());
    }
    return choice;
}

}  // namespace velmora::cli
