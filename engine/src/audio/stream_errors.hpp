#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zinth::engine::audio {

// How the audio library grades what it reports through the error callback.
enum class Severity { Debug, Warning, Failure };

// The error callback's side of the input stream. Before the stream runs, failures count as
// failures to open or start it. Once it runs, each episode of errors is reported once: an
// episode lasts until a buffer arrives intact, and RtAudio, which hands the capture callback
// its buffer before reading into it, makes the buffer after a failed read a stale one.
class StreamErrors {
public:
    // `disconnected` is called with the library's text once per episode.
    explicit StreamErrors(std::function<void(std::string_view error)> disconnected,
                          std::chrono::milliseconds repeat_pause = std::chrono::milliseconds(10))
        : disconnected_(std::move(disconnected)), repeat_pause_(repeat_pause) {}

    // From the error callback, on whatever thread the library reports from. While the device
    // keeps failing the library retries at once and reports every failure; a repeat within an
    // episode waits `repeat_pause` so that the loop does not take a whole core.
    void report(Severity kind, const std::string& text);

    // The failure reported while opening or starting the stream, if any.
    std::optional<std::string> take_early_error();

    // From here on errors are the running stream's.
    void mark_running();

    // From the capture callback, once per buffer: false when the buffer is stale. An intact
    // buffer ends the current episode.
    bool buffer_arrived();

    // On the thread that owns the stream: blocks until an episode has lasted `grace` without an
    // intact buffer (true) or until `stop` is requested (false).
    bool wait_for_loss(std::stop_token stop, std::chrono::milliseconds grace);

private:
    std::function<void(std::string_view)> disconnected_;
    std::chrono::milliseconds repeat_pause_;
    std::mutex mutex_;
    bool running_ = false;
    std::optional<std::string> early_error_;
    std::uint64_t episodes_ = 0;  // episodes begun while running
    std::condition_variable_any episode_begun_;
    std::atomic<bool> error_since_buffer_{false};
    std::atomic<bool> in_episode_{false};
};

}  // namespace zinth::engine::audio
