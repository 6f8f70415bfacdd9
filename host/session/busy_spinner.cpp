// The busy spinner.
#include "host/session/busy_spinner.h"

#include <cstdio>

namespace velmora::cli {

void BusySpinner::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_ || running_)
        return;
    running_ = true;
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { loop(); });
}

void BusySpinner::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_)
            return;
        running_ = false;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLine();
}

void BusySpinner::around(const std::function<void()>& print)
{
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLine();
    print();
}

void BusySpinner::eraseLine()
{
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}

void BusySpinner::loop()
{
    static const char frames[] = "|/-\\";
    std::unique_lock<std::mutex> lock(mutex_);
    for (unsigned tick = 0; running_; tick++) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        std::fprintf(stderr, "\r%c estimating ... %.1f s\033[K", frames[tick % 4], seconds);
        std::fflush(stderr);
        drawn_ = true;
        wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !running_; });
    }
}

}  // namespace velmora::cli
