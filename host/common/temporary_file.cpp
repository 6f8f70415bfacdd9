// Writing files under a temporary name.
#include "host/common/temporary_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace velmora::host {

namespace {
const std::string kPrefix = ".velmora-partial-";
}

std::string temporaryName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + kPrefix + std::to_string(long(getpid())) + "-" + base;
}

bool isTemporaryName(const std::string& fileName)
{
    return fileName.compare(0, kPrefix.size(), kPrefix) == 0;
}

bool commitTemporary(const std::string& temporary, const std::string& path)
{
    if (std::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    std::remove(temporary.c_str());
    return false;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes)
{
    const std::string temporary = temporaryName(path);
    std::ofstream out(temporary, std::ios::binary);
    out << bytes;
    out.close();
    if (!out) {
        std::remove(temporary.c_str());
        return false;
    }
    return commitTemporary(temporary, path);
}

}  // namespace velmora::host
