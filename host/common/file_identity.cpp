// File identities and path limits.
#include "host/common/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "host/common/display_text.h"
#include "host/common/files.h"

namespace velmora::host {

// Answers questions about paths by asking the system or measuring the text, and changes nothing on
// disk. The identity comes back empty when the path leads nowhere, whereas the two checks return a
// reason as text, empty when they find no problem.
std::optional<FileIdentity> fileIdentity(const std::string& path)
{
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

std::string pathLengthProblem(const std::string& path)
{
    // PATH_MAX counts the terminating NUL, hence the limit of one byte less.
    if (path.size() >= PATH_MAX)
        return "the path is longer than the system allows (" + std::to_string(path.size()) + " bytes, at most " +
               std::to_string(PATH_MAX - 1) + ")";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end - start > kMaxNameBytes)
            return "a name in the path is longer than the system allows (" + std::to_string(end - start) +
                   " bytes, at most " + std::to_string(kMaxNameBytes) + ")";
        // Steps past the slash. For a/b start goes 0, 2, 4, and 4 is beyond the size of 3, which
        // ends the loop.
        start = end + 1;
    }
    return "";
}

std::string folderWriteProblem(const std::string& dir)
{
    std::string d = dir.empty() ? "." : dir;
    for (;;) {
        struct stat info {};
        if (stat(d.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return displayPath(d) + " is not a folder";
            if (access(d.c_str(), W_OK | X_OK) != 0)
                return "cannot write into " + displayPath(d) + " (" + std::strerror(errno) + ")";
            return "";
        }
        // directoryOf returns these two unchanged, so without this stop the climb would never end.
        if (d == "/" || d == ".")
            return "";
        d = cli::directoryOf(d);
    }
}

}  // namespace velmora::host
