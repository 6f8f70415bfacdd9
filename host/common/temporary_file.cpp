// Writing files under a temporary name, and the table of temporaries that
// an interrupt removes.
#include "host/common/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace velmora::host {

namespace {

const std::string kPrefix = ".velmora-partial-";

/// Longest name of one directory entry on the file systems we write to.
constexpr std::size_t kMaxNameBytes = 255;

constexpr int kSlots = 64;
constexpr std::size_t kSlotBytes = 4096;

// Signal-safe registry: a slot's path is written before its flag is set
// and the handler reads only slots whose flag is set.
struct Slot {
    std::atomic<bool> used{false};
    char path[kSlotBytes];
};
Slot slots[kSlots];

std::atomic<int> workingFolderFd{-1};
std::atomic<int> workingParentFd{-1};
char workingFolderName[kMaxNameBytes + 1];
std::atomic<bool> haveCreatedFolder{false};
char createdFolder[kSlotBytes];

}  // namespace

std::string temporaryName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix = kPrefix + std::to_string(long(getpid())) + "-";
    if (prefix.size() + base.size() > kMaxNameBytes) {
        // Keep the ending (".nii.gz", ".json") and shorten what is before it.
        const size_t dot = base.find('.', base.empty() ? 0 : 1);
        const std::string ending = dot == std::string::npos ? "" : base.substr(dot);
        const size_t room = kMaxNameBytes - prefix.size();
        base = ending.size() < room ? base.substr(0, room - ending.size()) + ending : base.substr(0, room);
    }
    return dir + prefix + base;
}

bool isTemporaryName(const std::string& fileName) { return fileName.compare(0, kPrefix.size(), kPrefix) == 0; }

bool commitTemporary(const std::string& temporary, const std::string& path)
{
    const bool moved = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!moved)
        std::remove(temporary.c_str());
    unregisterTemporary(temporary);
    return moved;
}

bool registerTemporary(const std::string& path)
{
    if (path.size() >= kSlotBytes)
        return false;
    for (Slot& s : slots) {
        bool expected = false;
        // Claim a free slot: fill the path, then publish it.
        if (s.used.load() || !s.used.compare_exchange_strong(expected, true))
            continue;
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        return true;
    }
    return false;
}

void unregisterTemporary(const std::string& path)
{
    for (Slot& s : slots)
        if (s.used.load() && path == s.path) {
            s.used.store(false);
            return;
        }
}

bool registerWorkingFolder(const std::string& dir)
{
    const size_t slash = dir.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    if (name.empty() || name.size() > kMaxNameBytes)
        return false;
    const int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return false;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        close(parentFd);
        return false;
    }
    unregisterWorkingFolder();
    std::memcpy(workingFolderName, name.c_str(), name.size() + 1);
    workingParentFd.store(parentFd);
    workingFolderFd.store(fd);
    return true;
}

void unregisterWorkingFolder()
{
    const int fd = workingFolderFd.exchange(-1);
    const int parentFd = workingParentFd.exchange(-1);
    if (fd >= 0)
        close(fd);
    if (parentFd >= 0)
        close(parentFd);
}

void registerCreatedFolder(const std::string& dir)
{
    haveCreatedFolder.store(false);
    if (dir.empty() || dir.size() >= kSlotBytes)
        return;
    std::memcpy(createdFolder, dir.c_str(), dir.size() + 1);
    haveCreatedFolder.store(true);
}

namespace {

void removeWorkingFolder();

}  // namespace

void removeRegisteredTemporaries()
{
    for (Slot& s : slots)
        if (s.used.load())
            unlink(s.path);
    removeWorkingFolder();
    if (haveCreatedFolder.load())
        rmdir(createdFolder);
}

namespace {

void removeWorkingFolder()
{
    const int fd = workingFolderFd.load();
    const int parentFd = workingParentFd.load();
    if (fd < 0 || parentFd < 0)
        return;
    // Read the folder with the raw system call: readdir may allocate.
    alignas(8) char buffer[8192];
    for (;;) {
        lseek(fd, 0, SEEK_SET);
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        int removed = 0;
        for (long offset = 0; offset < n;) {
            struct Entry {
                unsigned long long ino;
                long long off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const Entry* e = reinterpret_cast<const Entry*>(buffer + offset);
            offset += e->reclen;
            if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0)
                continue;
            if (unlinkat(fd, e->name, 0) == 0)
                removed++;
        }
        if (removed == 0)
            break;
    }
    unlinkat(parentFd, workingFolderName, AT_REMOVEDIR);
}

}  // namespace

}  // namespace velmora::host
