// Region names as parts of file names in the current directory.
#include "common/region_file_name.h"

#include <cstdio>
#include <cstring>

namespace velmora {

std::string safeNamePart(const char* name)
{
    std::string safe = name != nullptr ? name : "";
    for (char& c : safe) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '/' || c == '\\' || c == ':')
            c = '_';
    }
    // ".." must not appear: a run of two or more dots becomes underscores.
    for (std::size_t i = 0; i < safe.size();) {
        if (safe[i] != '.') {
            i++;
            continue;
        }
        std::size_t end = i;
        while (end < safe.size() && safe[end] == '.')
            end++;
        if (end - i >= 2)
            safe.replace(i, end - i, end - i, '_');
        i = end;
    }
    return safe;
}

std::string regionFileName(const char* name, int unit, const std::string& suffix)
{
    const std::size_t limit = kFileNameBuffer - 1;
    std::string part = safeNamePart(name);
    if (part.size() + suffix.size() <= limit)
        return part + suffix;

    char tag[24];
    std::snprintf(tag, sizeof tag, "~%d", unit);
    const std::size_t fixed = suffix.size() + std::strlen(tag);
    std::size_t keep = fixed < limit ? limit - fixed : 0;
    if (keep > part.size())
        keep = part.size();
    // Do not cut a UTF-8 sequence: back off over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(part[keep]) & 0xC0) == 0x80)
        keep--;
    std::string shortened = part.substr(0, keep) + tag + suffix;
    if (shortened.size() > limit)  // only for absurd suffixes; never past the buffer
        shortened.resize(limit);
    return shortened;
}

}  // namespace velmora
