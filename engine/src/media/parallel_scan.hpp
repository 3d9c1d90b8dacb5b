#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>

// Running the start-up scan's work on every core, with a progress line while it lasts.
namespace zinth::engine::media {

// Files finished out of all, logged as "scanning media library" with `done` and `total` each
// time 2 s have passed since the scan began or since the last line; a short scan logs nothing.
class ScanProgress {
public:
    static constexpr std::chrono::seconds INTERVAL{2};

    explicit ScanProgress(std::size_t total);

    void file_done(std::size_t count = 1) { done_.fetch_add(count, std::memory_order_relaxed); }
    std::chrono::steady_clock::time_point next_line() const { return last_line_ + INTERVAL; }
    void log_line();

private:
    std::size_t total_;
    std::atomic<std::size_t> done_{0};
    std::chrono::steady_clock::time_point last_line_;
};

// Runs work(i) for every i below `count` on as many threads as there are cores (at most one per
// item), while the calling thread waits and logs the progress. Work items must not throw. With
// no thread to be had, the calling thread does the work itself. Once a stop is requested on
// `stop`, no item is begun: the call returns when the items in hand have ended.
void for_each_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work, ScanProgress& progress,
                          const std::stop_token& stop = {});

}  // namespace zinth::engine::media
