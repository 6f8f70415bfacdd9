// A spinner with the elapsed time on a terminal while the host's busy
// cursor is on, and a bar of the runs the estimation has reached.
#ifndef VELMORA_HOST_CLI_BUSY_SPINNER_H
#define VELMORA_HOST_CLI_BUSY_SPINNER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::cli {

/// The spinner's line: frame character, then a bar of `done` of `total`
/// runs (no bar when total is 0) and the elapsed seconds.
std::string spinnerLine(char frame, int done, int total, double seconds);

class BusySpinner {
public:
    /// `enabled`: draw at all (standard error is a terminal).
    explicit BusySpinner(bool enabled) : enabled_(enabled) {}
    ~BusySpinner() { stop(); }
    BusySpinner(const BusySpinner&) = delete;
    BusySpinner& operator=(const BusySpinner&) = delete;

    /// Starts drawing (no effect when already running or disabled).
    void start();
    /// Stops and erases the spinner line.
    void stop();
    /// Runs `print` with the spinner line erased, so that other output does
    /// not mix with it; the spinner is redrawn on its next tick.
    void around(const std::function<void()>& print);
    /// The estimation has started run `current` (1-based) of `total`.
    void setRun(int current, int total);

private:
    void loop();
    /// Erases the spinner line if it is drawn; the caller holds mutex_.
    void eraseLine();

    bool enabled_;
    bool running_ = false;
    bool drawn_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    std::chrono::steady_clock::time_point started_;
    int runsDone_ = 0, runsTotal_ = 0;
};

}  // namespace velmora::cli

#endif
