// Checking a run's outputs before it starts.
#include "host/outputs/output_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "common/region_file_name.h"
#include "host/common/display_text.h"
#include "host/common/file_identity.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/outputs/map_writer.h"
#include "host/standin/workspace.h"

namespace velmora::cli {

namespace {

/// A printf format with one %i filled in.
std::string formatted(const char* format, int number)
{
    // snprintf cuts a longer result at kFileNameBuffer - 1 characters instead of overrunning the
    // buffer.
    char text[kFileNameBuffer];
    std::snprintf(text, sizeof text, format, number);
    return text;
}

// The text has to begin with "region ": plannedOutputs looks for that prefix to tell a region's
// file from one of the run's own.
std::string regionText(const RegionForFiles& r)
{
    return "region " + host::quoted(r.name) + " (label " + std::to_string(r.label) + ")";
}

// checkOutputPlan compares an owner with this text to decide which flag a message names, so no
// other output may use the same description.
const std::string kMapsOwner = "one of the maps' files";

/// Longest name of the working folder inside the output folder.
constexpr const char* kWorkingFolderExample = "/.velmora-work-4294967295/";

}  // namespace

// Plans by name only and touches no file. The vector keeps the order in which files are added,
// while the map exists just to find a path added twice.
std::vector<std::pair<std::string, std::string>> plannedOutputs(const OutputPlan& plan)
{
    std::vector<std::pair<std::string, std::string>> outputs;
    std::map<std::string, std::string> owners;  // file name -> what writes it
    const auto add = [&](const std::string& path, const std::string& owner, const std::string& source) {
        // emplace leaves the existing entry alone when the path is taken, so it->second still
        // names the first writer for the message.
        const auto [it, fresh] = owners.emplace(path, owner);
        if (!fresh) {
            // The first writer decides the advice: a region meeting the run's region table gives
            // "rename the region", two regions give "rename one of them".
            const bool ownFile = it->second.rfind("region ", 0) != 0;
            throw InputError(source, it->second + " and " + owner + " would both write " + host::displayPath(path) +
                                         (ownFile ? "; rename the region" : "; rename one of them") +
                                         " so that the file names differ");
        }
        outputs.emplace_back(path, owner);
    };
    const std::string dir = plan.outDir + "/";
    for (int P = 1; P <= plan.vtcCount; P++) {
        add(dir + formatted(kAllSingleTrialsFormat, P), "the run's all-single-trials table", plan.outFlag);
        add(dir + formatted(kAllVoxelTrialsFormat, P), "the run's all-voxel-trials table", plan.outFlag);
    }
    add(dir + kRegionTableName, "the run's region table", plan.outFlag);
    // One file per region, VTC and suffix. The VTC number goes into the suffix first, and the
    // region is passed by its 1-based place in the list, not by its label.
    if (plan.regionFiles)
        for (size_t u = 0; u < plan.regions.size(); u++)
            for (int P = 1; P <= plan.vtcCount; P++)
                for (const char* suffix : kRegionFileSuffixFormats)
                    add(dir + regionFileName(plan.regions[u].name.c_str(), int(u) + 1, formatted(suffix, P)),
                        regionText(plan.regions[u]), plan.regionsSource);
    if (plan.report)
        add(dir + "report.html", "the report", plan.outFlag);
    // Without a maps path the answers file is planned in its place; with one, all names from
    // mapFiles share a single owner text.
    if (plan.mapsPath.empty())
        add(dir + "answers.json", "the answers file", plan.outFlag);
    else
        for (const std::string& f : mapFiles(plan.mapsPath))
            add(f, kMapsOwner, plan.mapsFlag);
    return outputs;
}

// Stops at the first problem found, so a user with several gets them one run at a time.
void checkOutputPlan(const OutputPlan& plan, const std::vector<NamedInput>& inputs)
{
    if (!plan.mapsPath.empty()) {
        // The trailing slash is tested separately because stat cannot recognise a folder that does
        // not exist yet. back() needs the non-empty path checked above.
        struct stat info {};
        if (plan.mapsPath.back() == '/' || (stat(plan.mapsPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
            throw InputError(plan.mapsFlag, host::displayPath(plan.mapsPath) +
                                                " names a folder; give a file name such as DIR/latency.nii.gz");
    }
    // Tests the longest path the run could need: the output folder, the working folder inside it
    // and a file name that fills its buffer.
    const std::string outProblem =
        host::pathLengthProblem(plan.outDir + kWorkingFolderExample + std::string(kFileNameBuffer - 1, 'x'));
    if (!outProblem.empty())
        throw InputError(plan.outFlag, host::displayPath(plan.outDir) + ": " + outProblem +
                                           " (with the names of the files written in it)");

    const std::vector<std::pair<std::string, std::string>> outputs = plannedOutputs(plan);
    // Holds pointers into `inputs`, which outlives this vector. An input without an identity is
    // left out and cannot match an output.
    std::vector<std::pair<host::FileIdentity, const NamedInput*>> identities;
    for (const NamedInput& in : inputs)
        if (const auto id = host::fileIdentity(in.path))
            identities.emplace_back(*id, &in);
    for (const auto& [path, owner] : outputs) {
        const std::string& flag = owner == kMapsOwner ? plan.mapsFlag : plan.outFlag;
        const std::string problem = host::pathLengthProblem(path);
        if (!problem.empty())
            throw InputError(flag, host::displayPath(path) + ": " + problem);
        // A failing stat is the normal case here, an output that does not exist yet, and passes.
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            throw InputError(flag, host::displayPath(path) + " (" + owner + ") exists and is a folder");
        // Identities are compared instead of path texts, so an output that reaches an input
        // through a link or another spelling is caught too.
        if (const auto id = host::fileIdentity(path))
            for (const auto& [inputId, input] : identities)
                if (*id == inputId)
                    throw InputError(flag, host::displayPath(path) + " (" + owner + ") is the input " +
                                               host::displayPath(input->path) + " (" + input->flag +
                                               "); an output never replaces an input");
    }
    // The plug-in takes the maps path through a file dialog whose buffer
    // holds kMapPathBuffer - 1 characters; a longer one it could not save.
    if (plan.mapsPath.size() > host::kMapPathBuffer - 1)
        throw InputError(plan.mapsFlag, host::displayPath(plan.mapsPath) + ": the maps path has " +
                                            std::to_string(plan.mapsPath.size()) +
                                            " characters; the plug-in's maps dialog takes at most " +
                                            std::to_string(host::kMapPathBuffer - 1));
    // Without a maps path the second folder is an empty string, which the loop skips.
    for (const auto& [dir, flag] :
         {std::pair{plan.outDir, plan.outFlag},
          std::pair{plan.mapsPath.empty() ? std::string() : directoryOf(plan.mapsPath), plan.mapsFlag}}) {
        if (dir.empty())
            continue;
        const std::string problem = host::folderWriteProblem(dir);
        if (!problem.empty())
            throw InputError(flag, problem);
    }
}

}  // namespace velmora::cli
