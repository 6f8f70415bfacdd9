// Files and folders of the host.
#include "host/common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/common/input_error.h"
#include "host/common/output_file.h"

namespace velmora::cli {

// Reads and writes whole files and handles folders and paths. Reading and JSON writing report
// failure by exception, while the other functions return false, an empty text or a fallback. The
// creation of folders relies on directoryOf to find each parent.
std::string readTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw InputError(path, "cannot open the file");
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad())
        throw InputError(path, "cannot read the file");
    return out.str();
}

std::string lastNonBlankLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            last = line;
    return last;
}

void writeJsonFile(const std::string& path, const nlohmann::json& json)
{
    // Text that is not UTF-8 is written as U+FFFD rather than thrown on
    // half-way (the inputs are checked to be UTF-8; this is the last guard).
    host::writeFileChecked(path, json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::string directoryOf(const std::string& path)
{
    // Works on the text alone: a/b gives a, and a/ also gives a, since nothing follows its last
    // slash.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool makeDirectories(const std::string& dir)
{
    if (dir.empty() || dir == "." || dir == "/")
        return true;
    struct stat info {};
    if (stat(dir.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    // Parents come first: for a/b/c with only a present, the calls climb to a, then create a/b and
    // last a/b/c.
    if (!makeDirectories(directoryOf(dir)))
        return false;
    // EEXIST is accepted because the folder may appear after the stat above. A trailing slash does
    // this too: for a/b/ the inner call has already made a/b.
    return mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

std::string currentDirectory()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string(".");
}

bool isDirectory(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string absolutePath(const std::string& path, const std::string& baseDir)
{
    if (path.empty() || path[0] == '/' || baseDir.empty())
        return path;
    // The parts are joined as text, with .. and links left unresolved: /data and x give /data/x,
    // and a base of / gives /x.
    return baseDir + (baseDir.back() == '/' ? "" : "/") + path;
}

}  // namespace velmora::cli
