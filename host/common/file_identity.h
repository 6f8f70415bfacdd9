// Which file a path names, and whether a path can name a file at all.
//
// Two paths name the same file when they lead (after every symbolic link)
// to the same device and inode: a different spelling, a link or a hard link
// of an input is still that input.
#ifndef VELMORA_HOST_COMMON_FILE_IDENTITY_H
#define VELMORA_HOST_COMMON_FILE_IDENTITY_H

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace velmora::host {

/// Longest name of one directory entry, in bytes, on the file systems the
/// host writes to.
inline constexpr std::size_t kMaxNameBytes = 255;

/// Device and inode of a file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};

/// The identity of the file `path` leads to (links followed); nothing when
/// there is no such file.
std::optional<FileIdentity> fileIdentity(const std::string& path);

/// Why `path` cannot name a file on this system, or "" when it can: longer
/// than PATH_MAX - 1 bytes, or a part between slashes longer than 255 bytes.
std::string pathLengthProblem(const std::string& path);

/// Why no new file can be made in folder `dir` (or, when it does not exist
/// yet, in the nearest folder above it that does), or "" when one can:
/// not a folder, no write permission, a read-only file system.
std::string folderWriteProblem(const std::string& dir);

}  // namespace velmora::host

#endif
