// Helpers shared by the fuzz targets: a reader that takes bounded
// parameters from the front of the fuzzer's bytes, and a scratch file for
// routines that read from a path.
#ifndef VELMORA_TESTS_FUZZ_FUZZ_INPUT_H
#define VELMORA_TESTS_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace velmora::fuzz {

/// Consumes bytes from the front of the input. Parameters taken past the end
/// of the input read as the smallest value of their range.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    /// An integer in lo..hi (inclusive) from the next byte.
    int intInRange(int lo, int hi)
    {
        const int span = hi - lo + 1;
        const int byte = pos_ < size_ ? data_[pos_++] : 0;
        return lo + byte % span;
    }
    /// The bytes not consumed yet.
    std::string rest() const
    {
        return pos_ < size_ ? std::string(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_) : std::string();
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

/// A file in the temporary directory, private to this process, rewritten
/// for every input and removed at exit.
class ScratchFile {
public:
    /// `suffix` is kept at the end of the name (e.g. ".nii"), for readers
    /// that look at the extension.
    explicit ScratchFile(const std::string& suffix = "")
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora_fuzz_XXXXXX" + suffix;
        const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
        if (fd < 0) {
            std::perror("velmora fuzz: mkstemps");
            std::abort();
        }
        close(fd);
        path_ = pattern;
    }
    ~ScratchFile() { std::remove(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    /// Replaces the file's content with `bytes`.
    void write(const std::string& bytes) const
    {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        if (f == nullptr) {
            std::perror("velmora fuzz: fopen");
            std::abort();
        }
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
            std::abort();
        std::fclose(f);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace velmora::fuzz

#endif
