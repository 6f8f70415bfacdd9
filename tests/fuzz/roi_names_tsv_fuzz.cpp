// Fuzz target: region names tables (dseg.tsv).
//
// Bad input must end in an InputError. Accepted names must be usable as a
// part of a file name in the output directory: not empty, no path
// separator ('/'; a backslash is an ordinary character here), no control
// character, not "." or "..".
#include <cstdlib>

#include "host/common/input_error.h"
#include "host/inputs/roi_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace velmora::cli;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<int, std::string> names;
    try {
        names = parseRoiNames("dseg.tsv", text);
    } catch (const InputError&) {
        return 0;
    }
    for (const auto& [index, name] : names) {
        if (index < 1 || name.empty() || name == "." || name == "..")
            std::abort();
        for (unsigned char c : name)
            if (c == '/' || c < 0x20 || c == 0x7F)
                std::abort();
    }
    return 0;
}
