// Files and folders of the host: reading a user's file whole.
#ifndef VELMORA_HOST_COMMON_FILES_H
#define VELMORA_HOST_COMMON_FILES_H

#include <string>

namespace velmora::cli {

/// Reads a whole file; InputError naming `path` when it cannot be read.
std::string readTextFile(const std::string& path);

}  // namespace velmora::cli

#endif
