// Fuzz target: the fixed-width text vector reader.
//
// The first four bytes choose the layout (value count, header lines, integer
// and fraction digits, bounded so that every value stays a finite float);
// the rest is the file's content. Checks: the file opens (result 1), no value
// is written past valueCount, and every value is finite.
#include "curvefiles/curvefiles.h"
#include "tests/fuzz/fuzz_input.h"

#include <cmath>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using velmora::fuzz::FuzzInput;
    using velmora::fuzz::ScratchFile;
    static ScratchFile file(".txt");

    FuzzInput in(data, size);
    const int valueCount = in.intInRange(0, 63);
    const int headerLines = in.intInRange(0, 7);
    // Up to 12 integer digits: 10^11 * ('\xff' - '0') stays far below FLT_MAX.
    const int integerDigits = in.intInRange(-2, 12);
    const int fractionDigits = in.intInRange(-2, 12);
    file.write(in.rest());

    constexpr float kGuard = -12345.0f;
    std::vector<float> out(static_cast<size_t>(valueCount) + 1, kGuard);
    const int rc = ReadFloatVectorFromTxt(const_cast<char*>(file.path().c_str()), out.data(), valueCount, headerLines,
                                          integerDigits, fractionDigits);
    if (rc != 1)
        std::abort();
    if (out[static_cast<size_t>(valueCount)] != kGuard)
        std::abort();
    for (int i = 0; i < valueCount; i++)
        if (!std::isfinite(out[static_cast<size_t>(i)]))
            std::abort();
    return 0;
}
