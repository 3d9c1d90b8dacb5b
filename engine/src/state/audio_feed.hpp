#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "zinth/protocol/metrics.hpp"

namespace zinth::engine::state {

// The audio figures the visuals run on: the audio metrics without the device text.
struct AudioFigures {
    bool available = false;
    float rms = 0.0f;
    float peak = 0.0f;
    float low = 0.0f;
    float mid = 0.0f;
    float high = 0.0f;
    float detected_bpm = 0.0f;
    float beat_confidence = 0.0f;
    float beat_pulse = 0.0f;
    std::uint64_t beat_count = 0;

    static AudioFigures of(const protocol::AudioMetrics& metrics);
    protocol::AudioMetrics metrics(std::string device) const;
    bool operator==(const AudioFigures&) const = default;
};

// The figures of the latest analysed buffer, for the renderer and the demo director. The capture
// callback stores each buffer's figures here as soon as they are analysed, while the "metrics"
// broadcast carries them at most every 40 ms. The lock guards only the copy of these few numbers
// and is never held with another, so neither the capture callback nor a frame waits for more.
class AudioFeed {
public:
    void store(const AudioFigures& figures) {
        std::lock_guard lock(mutex_);
        figures_ = figures;
    }
    AudioFigures load() const {
        std::lock_guard lock(mutex_);
        return figures_;
    }

private:
    mutable std::mutex mutex_;
    AudioFigures figures_;
};

}  // namespace zinth::engine::state
