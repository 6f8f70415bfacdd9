// Files and folders of the host: reading a user's file whole, writing a JSON
// file, paths and folders. Paths are as the system takes them ('/'
// separated; a relative path is relative to the current directory).
#ifndef VELMORA_HOST_COMMON_FILES_H
#define VELMORA_HOST_COMMON_FILES_H

#include <string>

#include <nlohmann/json.hpp>

namespace velmora::cli {

/// Reads a whole file; InputError naming `path` when it cannot be read.
std::string readTextFile(const std::string& path);

/// The last line of a file that holds more than blanks ("" when there is
/// none or the file cannot be read): e.g. the reason at the end of a log.
std::string lastNonBlankLine(const std::string& path);

/// Writes `json` (indented) to `path`, complete or not at all
/// (host/common/output_file.h); throws host::WriteError (a
/// std::runtime_error) naming the file on failure.
void writeJsonFile(const std::string& path, const nlohmann::json& json);

/// The folder part of `path`: "." without a '/', "/" for a file at the root.
std::string directoryOf(const std::string& path);

/// Creates `dir` and its missing parents; false when that fails.
bool makeDirectories(const std::string& dir);

/// True when `path` is an existing folder.
bool isDirectory(const std::string& path);

/// The current directory ("." when it cannot be read).
std::string currentDirectory();

/// Absolute form of a path given relative to `baseDir` (an absolute path,
/// or any path with an empty baseDir, is returned as it is).
std::string absolutePath(const std::string& path, const std::string& baseDir);

}  // namespace velmora::cli

#endif
