/*
 * Tracks tries to reopen the audio input. failed() counts tries, logs the first failure and
 * afterwards at most one retry per LOG_SPACING, and publishes an "Unavailable" device text only
 * when that text changes. lost() publishes "Disconnected" and resets the counters, and running()
 * logs the recovery and resets them too. next_wait() hands out the back-off.
 */
#include "audio/reopening.hpp"

#include <algorithm>
#include <utility>

#include "audio/log_target.hpp"
#include "core/log.hpp"

namespace zinth::engine::audio {

protocol::AudioMetrics without_input(std::string device) {
    protocol::AudioMetrics metrics;
    metrics.available = false;
    metrics.device = std::move(device);
    return metrics;
}

Reopening::Reopening(Publish publish, Now now) : publish_(std::move(publish)), now_(std::move(now)) {}

void Reopening::failed(const Error& error) {
    ++failed_tries_;
    const TimePoint now = now_();
    // The first failure with no loss before it is logged as the start-up warning. After a loss,
    // this branch is skipped, and the first failed try logs at once in the next branch because
    // start_over cleared last_logged_.
    if (!reported_unavailable_ && !lost_device_) {
        reported_unavailable_ = true;
        last_logged_ = now;
        log::warn(LOG_TARGET, "audio input unavailable; visuals continue without audio reactivity",
                  {{"error", error.what()}});
    } else if (!last_logged_ || now - *last_logged_ >= LOG_SPACING) {
        last_logged_ = now;
        log::warn(LOG_TARGET, "audio input retry failed", {{"error", error.what()}, {"tries", failed_tries_}});
    }
    if (lost_device_) return;
    std::string shown = "Unavailable: " + error.what();
    if (shown == shown_) return;
    shown_ = shown;
    publish_(without_input(std::move(shown)));
}

void Reopening::lost(const std::string& device) {
    log::warn(LOG_TARGET, "audio input lost; reopening", {{"device", device}});
    start_over();
    lost_device_ = device;
    shown_ = "Disconnected: " + device;
    publish_(without_input(shown_));
}

void Reopening::running(const std::string& device) {
    if (lost_device_ || failed_tries_ > 0)
        log::info(LOG_TARGET, "audio input available again", {{"device", device}, {"tries", failed_tries_ + 1}});
    start_over();
}

bool Reopening::selection_changed(std::string selection) {
    if (selection == selection_) return false;
    selection_ = std::move(selection);
    return true;
}

std::chrono::milliseconds Reopening::next_wait() {
    // Returns the current wait and stores the doubled one, capped at LONGEST_WAIT, so successive
    // calls give 500, 1000, 2000 and then 2000 ms again.
    return std::exchange(wait_, std::min(wait_ * 2, LONGEST_WAIT));
}

void Reopening::start_over() {
    wait_ = FIRST_WAIT;
    failed_tries_ = 0;
    lost_device_.reset();
    shown_.clear();
    last_logged_.reset();
}

}  // namespace zinth::engine::audio
