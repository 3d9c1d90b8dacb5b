#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// When the frames of one input stream sounded, on the monotonic clock. A buffer's callback comes
// some time after its frames were captured, late by an amount that varies from buffer to buffer;
// timing a beat by the callback puts that jitter, and the buffer step, into every interval.
// Counting frames gives the stream's own time, which is the music's: frame f sounded at
// anchor + f / rate. The anchor follows the earliest arrivals (callbacks are never early), creeps
// up slowly so that a device clock slower than the monotonic one cannot leave it behind, and
// jumps when a buffer comes far later than its frames allow (frames were lost).
namespace zinth::engine::audio {

class StreamClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit StreamClock(float sample_rate);

    // A buffer of `frames` frames arrived at `arrival`; its first frame is the stream's frame
    // `position()` until the next buffer arrives.
    void arrive(TimePoint arrival, std::uint64_t frames);

    // Frames before the latest buffer.
    std::uint64_t position() const { return buffer_start_; }

    // When stream frame `frame` sounded.
    TimePoint time_of(std::uint64_t frame) const;

private:
    std::chrono::nanoseconds span(std::uint64_t frames) const;

    std::uint64_t rate_;
    std::uint64_t buffer_start_ = 0;
    std::uint64_t next_frame_ = 0;
    std::optional<TimePoint> anchor_;  // when frame 0 sounded
};

}  // namespace zinth::engine::audio
