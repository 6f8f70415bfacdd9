// Fuzz target: BIDS events files (the TSV reader and the events checks).
//
// Bad input must end in an InputError; any other exception or a crash is a
// fault. Accepted files must give what the run relies on: at least one
// event, onsets finite and not negative, whole-msec onsets that agree with
// the seconds, and conditions that cover every event.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "host/common/input_error.h"
#include "host/inputs/events.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace velmora::cli;
    const std::string text(reinterpret_cast<const char*>(data), size);
    RunEvents run;
    try {
        run = parseEvents("events.tsv", text);
    } catch (const InputError&) {
        return 0;
    }
    if (run.events.empty())
        std::abort();
    for (const Event& e : run.events) {
        if (!std::isfinite(e.onsetS) || e.onsetS < 0)
            std::abort();
        if (std::fabs(double(e.onsetMs) - e.onsetS * 1000.0) > 0.5 + 1e-6 * e.onsetS * 1000.0)
            std::abort();
        if (e.durationS && (!std::isfinite(*e.durationS) || *e.durationS < 0))
            std::abort();
        if (e.trialType.empty())
            std::abort();
    }
    const std::vector<std::string> names = conditionNames({run});
    size_t total = 0;
    for (const std::string& c : names) {
        const std::vector<int32_t> onsets = conditionOnsetsMs(run, c);
        if (onsets.empty() || !std::is_sorted(onsets.begin(), onsets.end()))
            std::abort();
        total += onsets.size();
    }
    if (total != run.events.size())
        std::abort();
    return 0;
}
