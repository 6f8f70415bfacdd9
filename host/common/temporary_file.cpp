// Writing files under a temporary name, and the table of temporaries that
// an interrupt removes.
#include "host/common/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "host/common/file_identity.h"
#include "host/common/interrupts_blocked.h"

namespace velmora::host {

namespace {

const std::string kPrefix = ".velmora-partial-";

constexpr int kSlots = 64;
constexpr std::size_t kSlotBytes = 4096;

// Signal-safe registry. A slot is claimed, its path written, then
// published; the handler reads only published slots. Threads claim and free
// slots under registryMutex (the handler takes no lock).
enum SlotState : int { kFree, kClaimed, kPublished };
struct Slot {
    std::atomic<int> state{kFree};
    char path[kSlotBytes];
};
Slot slots[kSlots];
std::mutex registryMutex;

// Temporary files are created (registered, then opened) inside a creation
// step that the handler waits for: it sets `stopping`, which refuses new
// steps, waits until no step is under way, then removes what is published.
// So a file made on another thread while an interrupt is handled is either
// removed or never made. The interrupts are blocked on the thread inside a
// step, so the handler never runs inside one and the wait always ends; its
// bound only keeps a stalled thread from holding the exit for ever.
std::atomic<bool> stopping{false};
std::atomic<int> creating{0};
/// Longest wait of the handler for creation steps on other threads.
constexpr long kCreationWaitNs = 5L * 1000 * 1000 * 1000;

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

namespace {

/// Claims a slot for `path` and publishes it; false when the table is full
/// or the path too long.
bool registerTemporary(const std::string& path)
{
    if (path.size() >= kSlotBytes)
        return false;
    const std::lock_guard<std::mutex> lock(registryMutex);
    for (Slot& s : slots) {
        if (s.state.load() != kFree)
            continue;
        s.state.store(kClaimed);
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        s.state.store(kPublished);
        return true;
    }
    return false;
}

}  // namespace

int createTemporary(const std::string& temporary)
{
    const InterruptsBlocked blocked;
    creating++;
    if (stopping.load()) {
        creating--;
        errno = EINTR;
        return -1;
    }
    int fd = -1;
    int reason = ENAMETOOLONG;
    if (registerTemporary(temporary)) {
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) {
            // A leftover of an earlier process with our pid: ours to replace.
            ::unlink(temporary.c_str());
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        }
        reason = errno;
        if (fd < 0)
            unregisterTemporary(temporary);
    }
    creating--;
    if (fd < 0)
        errno = reason;
    return fd;
}

void unregisterTemporary(const std::string& path)
{
    const std::lock_guard<std::mutex> lock(registryMutex);
    for (Slot& s : slots)
        if (s.state.load() == kPublished && path == s.path) {
            s.state.store(kFree);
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
    stopping.store(true);
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (creating.load() > 0) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > kCreationWaitNs)
            break;
    }
    for (Slot& s : slots)
        if (s.state.load() == kPublished)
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
