// The lock on OUTPUT_DIR, the folders below it, a participant's old outputs.
#include "host/bids/output_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "host/common/input_error.h"

namespace velmora::bids {

namespace fs = std::filesystem;

namespace {

/// True when `path` is `root` or lies below it (both canonical).
bool within(const fs::path& path, const fs::path& root)
{
    const std::string p = path.string(), r = root.string();
    if (p == r || r == "/")
        return true;
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

/// The entities a stem itself may end with: an output whose name adds one
/// of them after `stem` belongs to a longer stem (another space, resolution,
/// run selection ...), not to this one.
const std::set<std::string> kStemEntities = {"ses", "task", "acq",   "ce",  "rec", "dir",
                                             "run", "echo", "space", "res", "den", "cohort"};

}  // namespace

OutputLock::OutputLock(const std::string& outputDir, Mode mode)
{
    const char* inherited = std::getenv(kOutputLockVariable);
    const std::string passed = inherited ? inherited : "";
    if (!passed.empty() && passed.find_first_not_of("0123456789") == std::string::npos && passed.size() < 8) {
        struct stat held {
        }, folder{};
        if (fstat(std::atoi(passed.c_str()), &held) == 0 && stat(outputDir.c_str(), &folder) == 0 &&
            S_ISDIR(held.st_mode) && held.st_dev == folder.st_dev && held.st_ino == folder.st_ino)
            return;  // the parent holds the lock for this process
    }
    if (passed == "shared")
        mode = Mode::Shared;
    fd_ = open(outputDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        return;  // the folder's own checks report it
    if (flock(fd_, (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0)
        return;
    const int error = errno;
    close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK)
        throw cli::InputError(outputDir, "another velmora bids is writing into this folder (it holds its lock); "
                                         "wait until it has ended, or give another OUTPUT_DIR");
    // No locks on this file system: go on without one.
}

OutputLock::~OutputLock()
{
    if (fd_ >= 0)
        close(fd_);
}

void OutputLock::passOn()
{
    if (fd_ < 0)
        return;  // inherited (the variable is set already) or none to pass
    fcntl(fd_, F_SETFD, 0);
    setenv(kOutputLockVariable, std::to_string(fd_).c_str(), 1);
}

void OutputLock::share()
{
    if (fd_ >= 0)
        flock(fd_, LOCK_SH | LOCK_NB);
}

void requireInside(const std::string& outputDir, const std::vector<std::string>& folders)
{
    std::error_code ec;
    const fs::path root = fs::canonical(outputDir, ec);
    if (ec)
        return;  // not there yet: every folder below it is made by this run
    for (const std::string& folder : folders) {
        fs::path p = outputDir;
        for (const fs::path& part : fs::path(folder)) {
            p /= part;
            const fs::file_status status = fs::symlink_status(p, ec);
            if (ec || !fs::exists(status))
                break;  // made by this run, as a folder
            if (!fs::is_symlink(status))
                continue;
            const fs::path target = fs::canonical(p, ec);
            if (ec || !within(target, root))
                throw cli::InputError(p.string(), "a symbolic link that leads out of OUTPUT_DIR; velmora bids "
                                                  "writes nothing outside it (remove the link)");
        }
    }
}

void removeAnalysisOutputs(const std::string& folder, const std::string& stem, const std::string& page,
                           const std::string& keep)
{
    std::error_code ec;
    std::vector<fs::path> old;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0)
            continue;
        if (name == keep)
            continue;
        const std::string rest = name.substr(stem.size());
        if (rest[0] == '_') {
            const std::string entity = rest.substr(1, rest.find_first_of("_.", 1) - 1);
            const size_t dash = entity.find('-');
            if (dash != std::string::npos && kStemEntities.count(entity.substr(0, dash)) > 0)
                continue;  // a longer stem's
        } else if (rest[0] != '.') {
            continue;  // another name that starts alike
        }
        old.push_back(it->path());
    }
    for (const fs::path& p : old)
        fs::remove_all(p, ec);
    fs::remove(page, ec);
}

void removeEmptyFolders(const std::string& outputDir, const std::string& folder)
{
    std::error_code ec;
    fs::path top = fs::path(outputDir).lexically_normal();
    if (!top.has_filename())
        top = top.parent_path();  // "out/" is "out"
    for (fs::path p = fs::path(folder).lexically_normal(); p.has_relative_path() && p != top && p.string() != "";
         p = p.parent_path()) {
        if (!fs::is_directory(fs::symlink_status(p, ec)) || !fs::is_empty(p, ec) || ec)
            return;
        fs::remove(p, ec);
    }
}

}  // namespace velmora::bids
