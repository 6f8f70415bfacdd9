/*
 * Turns an environment variable's text into a thread count from 1 to kMaxThreads, with the
 * hardware's count as the fallback.
 */
#include "common/thread_count.h"

#include <cstdlib>
#include <thread>

namespace velmora {

namespace {

int hardwareThreads()
{
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0)
        return 1;
    return n > unsigned(kMaxThreads) ? kMaxThreads : int(n);
}

}  // namespace

int threadCountFromText(const char* text)
{
    if (text == nullptr || *text == '\0')
        return hardwareThreads();
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0)
        return hardwareThreads();
    // A number too large for long arrives as LONG_MAX, so it is capped here before the cast to int
    // could lose bits.
    return value > kMaxThreads ? kMaxThreads : int(value);
}

int configuredThreadCount() { return threadCountFromText(std::getenv(kThreadsVariable)); }

}  // namespace velmora
