// Writing an output file so that it is either complete under its final name
// or not there at all.
//
// The bytes go to a registered temporary file beside the final one (see
// temporary_file.h); every write and the close are checked, and only a
// completely written file is renamed into place. Renaming replaces an
// existing file or symbolic link at the final name; it never writes through
// a link. Any failure (no space, a file-size limit, a read-only folder, an
// I/O error) removes the temporary file and throws WriteError, whose
// message is one line naming the final file and the system's reason.
#ifndef VELMORA_HOST_COMMON_OUTPUT_FILE_H
#define VELMORA_HOST_COMMON_OUTPUT_FILE_H

#include <cstddef>
#include <stdexcept>
#include <string>

namespace velmora::host {

/// A file that could not be written: "PATH: cannot write the file (REASON)".
class WriteError : public std::runtime_error {
public:
    WriteError(const std::string& path, int errnoValue);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// One output file being written. Not copyable; the destructor removes the
/// temporary file unless commit() succeeded.
class PendingFile {
public:
    /// Creates the temporary file for `path`; throws WriteError.
    explicit PendingFile(const std::string& path);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    /// Appends `size` bytes; throws WriteError (and removes the temporary).
    void write(const void* data, std::size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }
    /// Closes the file, checks the close and renames it to its final name;
    /// throws WriteError.
    void commit();
    const std::string& path() const { return path_; }

private:
    [[noreturn]] void fail(int errnoValue);
    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

/// Writes `bytes` as `path` through a PendingFile; throws WriteError.
void writeFileChecked(const std::string& path, const std::string& bytes);

/// writeFileChecked that does not throw: false when the file could not be
/// written (nothing left behind), with the one-line reason in `error`.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error = nullptr);

}  // namespace velmora::host

#endif
