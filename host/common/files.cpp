// Files and folders of the host.
#include "host/common/files.h"

#include <fstream>
#include <sstream>

#include "host/common/input_error.h"

namespace velmora::cli {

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

}  // namespace velmora::cli
