#include "audio/stream_errors.hpp"

#include <thread>
#include <utility>

namespace zinth::engine::audio {

void StreamErrors::report(Severity kind, const std::string& text) {
    if (kind == Severity::Debug) return;
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            if (kind == Severity::Failure && !early_error_) early_error_ = text;
            return;
        }
    }
    error_since_buffer_.store(true, std::memory_order_release);
    if (in_episode_.exchange(true, std::memory_order_acq_rel)) {
        std::this_thread::sleep_for(repeat_pause_);
        return;
    }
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

}  // namespace zinth::engine::audio
