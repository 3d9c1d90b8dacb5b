/*
 * Converts between the protocol's audio metrics and the AudioFigures kept in the audio feed. `of`
 * copies every figure and drops the device text. `metrics` rebuilds full metrics with a device the
 * caller supplies.
 */
#include "state/audio_feed.hpp"

#include <utility>

namespace zinth::engine::state {

AudioFigures AudioFigures::of(const protocol::AudioMetrics& m) {
    return AudioFigures{.available = m.available,
                        .rms = m.rms,
                        .peak = m.peak,
                        .low = m.low,
                        .mid = m.mid,
                        .high = m.high,
                        .detected_bpm = m.detected_bpm,
                        .beat_confidence = m.beat_confidence,
                        .beat_pulse = m.beat_pulse,
                        .beat_count = m.beat_count};
}

// The device is taken by value and moved in, so a caller passing a temporary costs no string copy.
protocol::AudioMetrics AudioFigures::metrics(std::string device) const {
    protocol::AudioMetrics m;
    m.available = available;
    m.device = std::move(device);
    m.rms = rms;
    m.peak = peak;
    m.low = low;
    m.mid = mid;
    m.high = high;
    m.detected_bpm = detected_bpm;
    m.beat_confidence = beat_confidence;
    m.beat_pulse = beat_pulse;
    m.beat_count = beat_count;
    return m;
}

}  // namespace zinth::engine::state
