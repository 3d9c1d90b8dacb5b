/*
 * Before mark_running, a failure counts as an early failure. After it, report marks the buffer in
 * progress stale and begins an episode only if none is open; it counts the episode under the mutex
 * and wakes wait_for_loss. buffer_arrived ends the episode on an intact buffer. wait_for_loss
 * checks an episode again after the grace period and reports a loss when no newer episode began
 * and this one is still open.
 */
#include "audio/stream_errors.hpp"

#include <thread>
#include <utility>

namespace zinth::engine::audio {

void StreamErrors::report(Severity kind, const std::string& text) {
    if (kind == Severity::Debug) return;
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            // Only the first failure is kept, and warnings before running are dropped.
            if (kind == Severity::Failure && !early_error_) early_error_ = text;
            return;
        }
    }
    error_since_buffer_.store(true, std::memory_order_release);
    // Repeats within an open episode only pause, so disconnected_ runs once per episode.
    if (in_episode_.exchange(true, std::memory_order_acq_rel)) {
        std::this_thread::sleep_for(repeat_pause_);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++episodes_;
    }
    episode_begun_.notify_all();
    disconnected_(text);
}

std::optional<std::string> StreamErrors::take_early_error() {
    std::lock_guard lock(mutex_);
    return std::exchange(early_error_, std::nullopt);
}

void StreamErrors::mark_running() {
    std::lock_guard lock(mutex_);
    running_ = true;
}

bool StreamErrors::buffer_arrived() {
    if (error_since_buffer_.exchange(false, std::memory_order_acq_rel)) return false;
    in_episode_.store(false, std::memory_order_release);
    return true;
}


bool StreamErrors::wait_for_loss(std::stop_token stop, std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    std::uint64_t seen = 0;
    while (episode_begun_.wait(lock, stop, [&] { return episodes_ != seen; })) {
        seen = episodes_;
        // The capture callback ends an episode without waking anyone: look again after `grace`.
        episode_begun_.wait_for(lock, stop, grace, [&] { return episodes_ != seen; });
        if (stop.stop_requested()) return false;
        if (episodes_ == seen && in_episode_.load(std::memory_order_acquire)) return true;
    }
    return false;
}

}  // namespace zinth::engine::audio
