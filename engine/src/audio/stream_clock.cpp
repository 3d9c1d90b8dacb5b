#include "audio/stream_clock.hpp"

#include <algorithm>
#include <cmath>

namespace zinth::engine::audio {

namespace {

using std::chrono::nanoseconds;

// How fast the anchor may creep up, as a share of the time that passes: above the drift of any
// sound card's crystal against the monotonic clock.
constexpr std::int64_t CREEP_PER_MILLION = 200;
// A buffer this much later than its frames allow is taken as a gap in the stream.
constexpr nanoseconds MAX_LAG = std::chrono::milliseconds(200);

}  // namespace

StreamClock::StreamClock(float sample_rate)
    : rate_(static_cast<std::uint64_t>(std::max(std::lround(sample_rate), 1L))) {}

nanoseconds StreamClock::span(std::uint64_t frames) const {
    // Whole seconds apart from the remainder, so that the product cannot overflow.
    return nanoseconds(static_cast<std::int64_t>(frames / rate_ * 1'000'000'000 +
                                                 frames % rate_ * 1'000'000'000 / rate_));
}

void StreamClock::arrive(TimePoint arrival, std::uint64_t frames) {
    buffer_start_ = next_frame_;
    next_frame_ += frames;
    const TimePoint candidate = arrival - span(buffer_start_);
    if (!anchor_ || candidate < *anchor_ || candidate > *anchor_ + MAX_LAG) {
        anchor_ = candidate;
        return;
    }
    const nanoseconds creep = span(frames) * CREEP_PER_MILLION / 1'000'000;
    anchor_ = std::min(*anchor_ + creep, candidate);
}

StreamClock::TimePoint StreamClock::time_of(std::uint64_t frame) const {
    return anchor_.value_or(TimePoint{}) + span(frame);
}

}  // namespace zinth::engine::audio
