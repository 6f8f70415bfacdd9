// Files written under a temporary name and renamed into place, so that a
// failed or interrupted write never leaves half a file under the final name.
// Shared by the velmora command's writers and the report.
#ifndef VELMORA_HOST_COMMON_TEMPORARY_FILE_H
#define VELMORA_HOST_COMMON_TEMPORARY_FILE_H

#include <string>

namespace velmora::host {

/// A name beside `path` for writing it: in the same folder, hidden
/// (".velmora-partial-<pid>-<name>"), unique to this process, with the same
/// ending (a name ending in .gz is written compressed).
std::string temporaryName(const std::string& path);

/// True when `fileName` (without folders) has the form temporaryName gives,
/// in any process: a file that a writer left when it was killed.
bool isTemporaryName(const std::string& fileName);

/// Moves a completely written temporary file to its final name; removes it
/// and returns false when that fails.
bool commitTemporary(const std::string& temporary, const std::string& path);

/// Writes `bytes` to `path` through a temporary name; false (nothing left
/// behind) when that fails.
bool writeFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace velmora::host

#endif
