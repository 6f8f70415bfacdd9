// The busy spinner.
#include "host/session/busy_spinner.h"

#include <algorithm>
#include <cstdio>

namespace velmora::cli {

std::string spinnerLine(char frame, int done, int total, double seconds)
{
    char text[128];
    if (total <= 0) {
        std::snprintf(text, sizeof text, "%c estimating ... %.1f s", frame, seconds);
        return text;
    }
    constexpr int kWidth = 20;
    // Keeps both bar lengths from going negative. With 3 of 8 done, 3 * 20 / 8 gives 7 '#' and 13
    // '-', and the text says run 4 of 8.
    done = std::clamp(done, 0, total);
    const int filled = done * kWidth / total;
    const std::string bar = std::string(size_t(filled), '#') + std::string(size_t(kWidth - filled), '-');
    std::snprintf(text, sizeof text, "%c estimating [%s] run %d of %d ... %.1f s", frame, bar.c_str(),
                  std::min(done + 1, total), total, seconds);
    return text;
}

void BusySpinner::setRun(int current, int total)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Run `current` is still under way, so run 1 means 0 done.
    runsDone_ = current - 1;
    runsTotal_ = total;
}

void BusySpinner::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_ || running_)
        return;
    // Set before the thread exists, since loop() ends as soon as it sees false.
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
    // Joined with the mutex released: loop() must take it again to leave its wait, so holding it
    // here would deadlock.
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLine();
}

void BusySpinner::around(const std::function<void()>& print)
{
    // Held while `print` runs so that no frame is drawn in between. `print` must not call this
    // spinner's locking methods, as the mutex is not recursive.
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
        std::fprintf(stderr, "\r%s\033[K", spinnerLine(frames[tick % 4], runsDone_, runsTotal_, seconds).c_str());
        std::fflush(stderr);
        drawn_ = true;
        // Gives up the mutex while waiting, which lets setRun() and around() in between frames;
        // stop() ends the wait early.
        wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !running_; });
    }
}

}  // namespace velmora::cli
