/*
 * Runs numbered work items on worker threads and logs scan progress while they run. Workers take
 * indices from one shared atomic counter until it passes `count` or a stop is requested. The
 * calling thread waits on a condition variable until the count of working threads falls to zero.
 * It wakes at each progress deadline to log a line.
 */
#include "media/parallel_scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "media/log_target.hpp"

namespace zinth::engine::media {

ScanProgress::ScanProgress(std::size_t total) : total_(total), last_line_(std::chrono::steady_clock::now()) {}

void ScanProgress::log_line() {
    last_line_ = std::chrono::steady_clock::now();
    log::info(LOG_TARGET, "scanning media library",
              {{"done", done_.load(std::memory_order_relaxed)}, {"total", total_}});
}

void for_each_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work, ScanProgress& progress,
                          const std::stop_token& stop) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t working = 0;  // threads that have not left the loop
    auto run_items = [&] {
        // Stop is checked before the index is taken, so after a stop no new index is claimed.
        for (std::size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < count;) work(i);
    };
    auto worker = [&] {
        run_items();
        std::lock_guard lock(mutex);
        if (--working == 0) all_done.notify_one();
    };

    // Each item mostly waits for a child process, which runs on a core of its own.
    const std::size_t wanted = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < wanted; ++t) {
        {
            std::lock_guard lock(mutex);
            // Counted before the thread starts, so a worker that finishes at once cannot take
            // `working` below zero or signal early.
            ++working;
        }
        auto started = spawn_named("zinth-media-scan", worker);
        // A failed spawn undoes its count and stops spawning; the threads already started finish
        // all the items.
        if (!started) {
            std::lock_guard lock(mutex);
            --working;
            break;
        }
        threads.push_back(std::move(*started));
    }
    // No worker could start, so this thread runs every item itself and logs no progress.
    if (threads.empty()) return run_items();

    std::unique_lock lock(mutex);
    while (!all_done.wait_until(lock, progress.next_line(), [&] { return working == 0; })) progress.log_line();
}

}  // namespace zinth::engine::media
