// Checked, all-or-nothing output files.
#include "host/common/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/common/display_text.h"
#include "host/common/temporary_file.h"

namespace velmora::host {

// Builds an output file under a temporary name and renames it once complete. A PendingFile is
// constructed, written to any number of times and committed once, and the two free functions run
// that sequence for a single string. An open fd_ means writing is possible, and a non-empty
// temporary_ means there is still a file to remove.
WriteError::WriteError(const std::string& path, int errnoValue)
    : std::runtime_error(displayPath(path) + ": cannot write the file (" + std::strerror(errnoValue) + ")"), path_(path)
{
}

PendingFile::PendingFile(const std::string& path) : path_(path), temporary_(temporaryName(path))
{
    fd_ = createTemporary(temporary_);
    // The destructor does not run after this throw; createTemporary has already unregistered the
    // name.
    if (fd_ < 0)
        throw WriteError(path_, errno);
}

PendingFile::~PendingFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        unregisterTemporary(temporary_);
    }
}

// The reason comes in by value, so the close and unlink below cannot overwrite it through errno.
void PendingFile::fail(int errnoValue)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    ::unlink(temporary_.c_str());
    unregisterTemporary(temporary_);
    // Leaves the destructor nothing to do while the exception unwinds.
    temporary_.clear();
    throw WriteError(path_, errnoValue);
}

void PendingFile::write(const void* data, std::size_t size)
{
    if (fd_ < 0)
        fail(EBADF);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(n < 0 ? errno : EIO);
        // A write may take fewer bytes than asked, so the loop goes on with the rest.
        p += n;
        size -= std::size_t(n);
    }
}

void PendingFile::commit()
{
    if (fd_ < 0)
        fail(EBADF);
    const int fd = fd_;
    // Given up before the close, so that fail() does not close the same descriptor number a second
    // time.
    fd_ = -1;
    if (::close(fd) != 0)
        fail(errno);
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0)
        fail(errno);
    unregisterTemporary(temporary_);
    temporary_.clear();
}

void writeFileChecked(const std::string& path, const std::string& bytes)
{
    PendingFile file(path);
    file.write(bytes);
    file.commit();
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error)
{
    try {
        writeFileChecked(path, bytes);
        return true;
    } catch (const WriteError& e) {
        if (error != nullptr)
            *error = e.what();
        return false;
    }
}

}  // namespace velmora::host
