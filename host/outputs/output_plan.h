// Every file a run will write, checked before the run starts: no output
// is an input, no two outputs share a file, and every output path can
// exist on this system.
#ifndef VELMORA_HOST_OUTPUTS_OUTPUT_PLAN_H
#define VELMORA_HOST_OUTPUTS_OUTPUT_PLAN_H

#include <string>
#include <utility>
#include <vector>

namespace velmora::cli {

/// An input file and the flag that named it ("--bold", "the sidecar of --bold", ...).
struct NamedInput {
    std::string flag;
    std::string path;
};

/// A region whose files the plug-in writes in access mode 1.
struct RegionForFiles {
    int label = 0;     ///< label in the ROI image
    std::string name;  ///< as the plug-in gets it
};

/// What a run will write.
struct OutputPlan {
    std::string outDir;             ///< absolute; the plug-in's files land here
    std::string outFlag = "--out";  ///< how the user gave it
    std::string mapsPath;           ///< absolute; empty: no maps (or not known yet)
    std::string mapsFlag = "--maps-out";
    int vtcCount = 0;
    bool regionFiles = false;  ///< access mode 1 may be chosen: region files are written
    std::vector<RegionForFiles> regions;
    std::string regionsSource;  ///< the file that names the regions (for messages)
    bool report = false;
};

/// Every output file of `plan` with a description of what it is, the
/// plug-in's files first. Throws InputError when two outputs are the same
/// file name (two regions whose names become one file name after the
/// plug-in's safe-name rule, or a region whose file is one of the run's own
/// files), naming both in one line.
std::vector<std::pair<std::string, std::string>> plannedOutputs(const OutputPlan& plan);

/// Checks `plan` against `inputs` before anything is written. Throws
/// InputError (one line, status 2) when:
///  - the maps path ends in '/' or names a folder;
///  - an output path is longer than the system allows;
///  - an output path names an existing folder;
///  - an output is an input (same device and inode, links followed);
///  - the output or maps folder cannot be written into;
///  - two outputs share a file name (plannedOutputs).
void checkOutputPlan(const OutputPlan& plan, const std::vector<NamedInput>& inputs);

}  // namespace velmora::cli

#endif
