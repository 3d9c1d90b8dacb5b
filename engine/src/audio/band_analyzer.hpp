#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "audio/stream_clock.hpp"
#include "state/audio_feed.hpp"
#include "zinth/protocol/metrics.hpp"

// Level, band and beat analysis of the captured audio, run once per captured buffer on the audio
// library's capture thread. Two one-pole low-pass filters split the mono signal at 220 Hz and
// 2400 Hz; every figure is smoothed once per buffer, so the time constants follow the host's
// buffer size, while the refractory time, the tempo interval range, the confidence decay delay
// and the publication spacing are measured on the monotonic clock. Beats are timed by the
// stream's frames (StreamClock), at the loudest frame of the buffer that set them off or of the
// one before it, so that intervals are the music's rather than whole numbers of buffers.
namespace zinth::engine::audio {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The two controls the analysis reads from the live control state, once per buffer.
struct AudioControls {
    float gain = 1.0f;
    float gate = 0.0f;
};

class BandAnalyzer {
public:
    using Publish = std::function<void(protocol::AudioMetrics)>;
    using Now = std::function<TimePoint()>;

    static constexpr std::size_t TEMPO_HISTORY = 12;

    // `publish` receives the metrics at most every 40 ms; `now` is the monotonic clock (tests
    // inject their own). The creation time counts as the last publication.
    BandAnalyzer(std::string device, std::uint16_t channels, float sample_rate, Publish publish,
                 Now now = Clock::now);

    // One captured buffer of interleaved samples already converted to f32. An empty buffer
    // changes nothing.
    void analyze_buffer(std::span<const float> samples, AudioControls controls);

    // The beat detector and tempo estimate, fed by the levels of the latest buffer; `now` is
    // when a beat found in it sounded.
    void update_beat_clock(TimePoint now, float gate);

    // What a publication would carry now, and its figures alone.
    protocol::AudioMetrics metrics() const;
    state::AudioFigures figures() const;

    float low_coeff() const { return low_coeff_; }
    float high_coeff() const { return high_coeff_; }

private:
    void record_tempo(float bpm);

    std::string device_;
    Publish publish_;
    Now now_;
    StreamClock stream_clock_;

    // The loudest frame of the previous buffer: where its beat sounded if it set one off late.
    std::uint64_t previous_loudest_frame_ = 0;
    float previous_loudest_ = 0.0f;

    std::array<float, TEMPO_HISTORY> tempo_history_{};  // ring, oldest at history_start_
    std::size_t history_start_ = 0;
    std::size_t history_size_ = 0;

    TimePoint last_publish_;
    std::optional<TimePoint> last_beat_;
    std::size_t channels_;
    std::uint64_t beat_count_ = 0;
    float low_coeff_;
    float high_coeff_;
    float low_state_ = 0.0f;
    float high_state_ = 0.0f;
    float rms_ = 0.0f;
    float peak_ = 0.0f;
    float low_ = 0.0f;
    float mid_ = 0.0f;
    float high_ = 0.0f;
    float onset_average_ = 0.02f;
    float detected_bpm_ = 0.0f;
    float beat_confidence_ = 0.0f;
    float beat_pulse_ = 0.0f;
    bool armed_ = true;
};

}  // namespace zinth::engine::audio
