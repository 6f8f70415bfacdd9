// Files written under a temporary name and renamed into place, so that a
// failed or interrupted write never leaves half a file under the final name.
// Shared by the velmora command's writers and the report.
//
// Every temporary file and working folder in use is registered, so that an
// interrupt (SIGINT, SIGTERM) can remove them from its signal handler
// (removeRegisteredTemporaries is async-signal-safe).
#ifndef VELMORA_HOST_COMMON_TEMPORARY_FILE_H
#define VELMORA_HOST_COMMON_TEMPORARY_FILE_H

#include <string>

namespace velmora::host {

/// A name beside `path` for writing it: in the same folder, hidden
/// (".velmora-partial-<pid>-<name>"), unique to this process, with the same
/// ending (".gz" stays last). A name that would exceed the file system's
/// 255-byte limit on one name is shortened before its ending.
std::string temporaryName(const std::string& path);

/// True when `fileName` (without folders) has the form temporaryName gives,
/// in any process: a file that a writer left when it was killed.
bool isTemporaryName(const std::string& fileName);

/// Moves a completely written temporary file to its final name (replacing
/// whatever is there, a symbolic link included, never writing through it);
/// removes it and returns false when that fails. Unregisters it.
bool commitTemporary(const std::string& temporary, const std::string& path);

/// Creates the temporary file `temporary` for writing (a leftover of an
/// earlier process with this pid is replaced) and registers it for removal
/// on interrupt, as one step: an interrupt handled on another thread
/// meanwhile either removes the file or keeps it from being made. Returns
/// the descriptor, or -1 with the reason in errno: ENAMETOOLONG when the
/// table (64 entries of at most 4095 bytes) is full or the path too long,
/// EINTR when an interrupt is being handled. Safe on several threads.
int createTemporary(const std::string& temporary);
/// Forgets a registered temporary file (after it was renamed or removed).
void unregisterTemporary(const std::string& path);

/// Registers a working folder whose files (one level, no subfolders) and
/// the folder itself are removed on interrupt; one at a time. Opens it now,
/// so that the removal needs no path look-up. False when it cannot be opened.
bool registerWorkingFolder(const std::string& dir);
/// Forgets the working folder (after it was emptied and removed).
void unregisterWorkingFolder();

/// Registers a folder that this process created for its outputs: removed on
/// interrupt when it is empty by then. One at a time; empty: none.
void registerCreatedFolder(const std::string& dir);

/// Removes every registered temporary file, the registered working folder
/// with its files, and the created folder when it is empty; from then on
/// no temporary file is created. Waits (at most 0.1 s) for files being
/// created on other threads. Async-signal-safe: for signal handlers, after
/// which the process ends.
void removeRegisteredTemporaries();

}  // namespace velmora::host

#endif
