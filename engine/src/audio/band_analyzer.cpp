/*
 * Turns each captured buffer into smoothed figures. Each frame is averaged to mono and scaled by
 * the gain, then split by the two filters into low, mid and high. Per buffer, each band's RMS is
 * scaled, capped at 1 and smoothed. An onset strength from low and RMS then drives a beat detector
 * with an adaptive threshold, re-arming and a refractory time. The interval between two beats is
 * folded into the tempo range and kept in a 12-entry ring, whose median sets the tempo and whose
 * spread sets the confidence.
 */
#include "audio/band_analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zinth::engine::audio {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// 2π·220 and 2π·2400 as f32.
constexpr float LOW_CORNER_RADIANS = 1382.3008f;
constexpr float HIGH_CORNER_RADIANS = 15079.645f;

// The scales lift typical RMS values toward 1 before the cap: an RMS of 0.1 gives 0.4 for the
// level and 0.6 for the low band.
constexpr float RMS_SCALE = 4.0f;
constexpr float LOW_SCALE = 6.0f;
constexpr float MID_SCALE = 7.5f;
constexpr float HIGH_SCALE = 9.0f;
// Each step moves a figure this fraction of the way to its target per buffer: rms at 0 with target
// 1 becomes 0.26, then 0.4524.
constexpr float RMS_SMOOTHING = 0.26f;
constexpr float BAND_SMOOTHING = 0.22f;
// peak_ falls to 91% of itself each buffer unless the buffer's own peak is higher.
constexpr float PEAK_DECAY = 0.91f;
constexpr milliseconds PUBLISH_SPACING{40};

constexpr float ONSET_RMS_MIX = 0.72f;
constexpr float GATE_KNEE = 0.35f;
constexpr float GATE_KNEE_MIN = 0.006f;
constexpr float ONSET_FOLLOW = 0.018f;
constexpr float PULSE_DECAY = 0.78f;
// From the initial onset_average_ of 0.02 the threshold is 0.02·1.52+0.055 = 0.0854, and re-arming
// needs the onset below 0.0854·0.72 ≈ 0.0615.
constexpr float THRESHOLD_SCALE = 1.52f;
constexpr float THRESHOLD_OFFSET = 0.055f;
constexpr float THRESHOLD_MAX = 0.88f;
constexpr float REARM_FRACTION = 0.72f;
constexpr milliseconds REFRACTORY{250};
// Beat intervals of 0.25 to 2 s, that is 240 to 30 bpm before folding.
constexpr float INTERVAL_MIN = 0.25f;
constexpr float INTERVAL_MAX = 2.0f;
constexpr float TEMPO_MIN = 70.0f;
constexpr float TEMPO_MAX = 180.0f;
constexpr float ESTIMATE_FOLLOW = 0.35f;
constexpr float DEVIATION_TOLERANCE = 0.12f;
// Confidence can reach 1 only once 8 tempo values are held.
constexpr float CONFIDENCE_PER_VALUE = 0.125f;
constexpr float CONFIDENCE_DECAY = 0.985f;
constexpr nanoseconds CONFIDENCE_DECAY_DELAY = std::chrono::seconds(3);

// The one-pole coefficient 1 − e^(−ωc/fs): at 48 kHz the low filter's is about 0.0284.
float low_pass_coeff(float corner_radians, float sample_rate) {
    return 1.0f - std::exp(-(corner_radians / sample_rate));
}

// Seconds as f32, whole seconds and the nanoseconds converted apart so that long spans keep
// their sub-second precision.
float seconds_f32(nanoseconds span) {
    // Negative spans count as zero; 2.5 s splits into 2 + 500000000/1e9.
    auto ns = std::max<std::int64_t>(span.count(), 0);
    return static_cast<float>(ns / 1'000'000'000) + static_cast<float>(ns % 1'000'000'000) / 1e9f;
}

// The filters keep their state from buffer to buffer: one non-finite value let in would stay
// in them for good. Finite samples large enough to overflow their sum count the same.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// fmin/fmax let a NaN operand lose, as "limited to at most 1" intends.
float at_most_one(float v) { return std::fmin(v, 1.0f); }

}  // namespace

// now_ is declared before last_publish_, so it is set when last_publish_ calls it; channels_ is at
// least 1 so the frame loop always advances.
BandAnalyzer::BandAnalyzer(std::string device, std::uint16_t channels, float sample_rate, Publish publish,
                           Now now)
    : device_(std::move(device)),
      publish_(std::move(publish)),
      now_(std::move(now)),
      stream_clock_(sample_rate),
      last_publish_(now_()),
      channels_(std::max<std::size_t>(channels, 1)),
      low_coeff_(low_pass_coeff(LOW_CORNER_RADIANS, sample_rate)),
      high_coeff_(low_pass_coeff(HIGH_CORNER_RADIANS, sample_rate)) {}

void BandAnalyzer::analyze_buffer(std::span<const float> samples, AudioControls controls) {
    const float gain = controls.gain;
    float sum_x = 0.0f, sum_lo = 0.0f, sum_mi = 0.0f, sum_hi = 0.0f;
    float peak_abs = 0.0f;
    std::size_t loudest = 0;  // the first frame at peak_abs
    std::size_t n = 0;
    // A trailing partial frame is averaged over the samples it has: 5 stereo samples give frames
    // of 2, 2 and 1.
    for (std::size_t start = 0; start < samples.size(); start += channels_) {
        auto frame = samples.subspan(start, std::min(channels_, samples.size() - start));
        float sum = 0.0f;
        for (float s : frame) sum += finite_or_zero(s);
        // An infinite gain, or a sum that overflowed, gives a non-finite product, which becomes 0
        // here.
        const float x = finite_or_zero(sum / static_cast<float>(frame.size()) * gain);
        low_state_ += low_coeff_ * (x - low_state_);
        high_state_ += high_coeff_ * (x - high_state_);
        const float lo = low_state_;
        // mi is what lies between the two corners and hi what lies above 2400 Hz, so lo + mi + hi
        // rebuilds x.
        const float mi = high_state_ - low_state_;
        const float hi = x - high_state_;
        sum_x += x * x;
        sum_lo += lo * lo;
        sum_mi += mi * mi;
        sum_hi += hi * hi;
        if (std::fabs(x) > peak_abs) {
            peak_abs = std::fabs(x);
            loudest = n;
        }
        ++n;
    }
    if (n == 0) return;

    const float count = static_cast<float>(n);
    const float rms_target = at_most_one(std::sqrt(sum_x / count) * RMS_SCALE);
    const float low_target = at_most_one(std::sqrt(sum_lo / count) * LOW_SCALE);
    const float mid_target = at_most_one(std::sqrt(sum_mi / count) * MID_SCALE);
    const float high_target = at_most_one(std::sqrt(sum_hi / count) * HIGH_SCALE);
    const float peak_now = at_most_one(peak_abs);

    rms_ += (rms_target - rms_) * RMS_SMOOTHING;
    peak_ = std::fmax(peak_ * PEAK_DECAY, peak_now);
    low_ += (low_target - low_) * BAND_SMOOTHING;
    mid_ += (mid_target - mid_) * BAND_SMOOTHING;
    high_ += (high_target - high_) * BAND_SMOOTHING;

    // A beat sounds at the loudest frame of this buffer, or of the one before when that was louder:
    // an onset that begins late in a buffer may cross the threshold only in the next one.
    stream_clock_.arrive(now_(), n);
    const std::uint64_t loudest_frame = stream_clock_.position() + loudest;
    // Compared on the uncapped peaks: a previous 0.8 against a present 0.5 dates the onset to the
    // previous buffer's loudest frame.
    const std::uint64_t onset_frame = previous_loudest_ > peak_abs ? previous_loudest_frame_ : loudest_frame;
    previous_loudest_frame_ = loudest_frame;
    previous_loudest_ = peak_abs;
    update_beat_clock(stream_clock_.time_of(onset_frame), controls.gate);

    // now_ is read again after publishing, so the 40 ms count from the publication itself.
    if (std::chrono::duration_cast<milliseconds>(now_() - last_publish_) >= PUBLISH_SPACING) {
        publish_(metrics());
        last_publish_ = now_();
    }
}

void BandAnalyzer::update_beat_clock(TimePoint now, float gate) {
    // The larger of the low band and 72% of RMS: low 0.3 and rms 0.5 give 0.36.
    float onset = std::fmax(low_, rms_ * ONSET_RMS_MIX);
    // A gate above float epsilon zeroes onsets up to the gate and eases them in with a smoothstep
    // over the knee: gate 0.2 gives a knee of 0.07, and an onset of 0.235 (t = 0.5) becomes
    // 0.1175.
    if (gate > std::numeric_limits<float>::epsilon()) {
        const float t = std::clamp((onset - gate) / std::fmax(gate * GATE_KNEE, GATE_KNEE_MIN), 0.0f, 1.0f);
        onset = onset * t * t * (3.0f - 2.0f * t);
    }

    // The average follows by 1.8% per buffer, so the threshold adapts slowly to the music's level.
    onset_average_ += (onset - onset_average_) * ONSET_FOLLOW;
    beat_pulse_ *= PULSE_DECAY;
    const float threshold = std::fmin(onset_average_ * THRESHOLD_SCALE + THRESHOLD_OFFSET, THRESHOLD_MAX);
    // The onset must fall below 72% of the threshold to re-arm, so one long loud sound sets off
    // only one beat.
    if (onset < threshold * REARM_FRACTION) armed_ = true;

    // The 250 ms refractory time allows at most four beats a second.
    const bool beat = onset > threshold && armed_ && (!last_beat_ || now - *last_beat_ >= REFRACTORY);
    if (beat) {
        armed_ = false;
        beat_pulse_ = 1.0f;
        // The count saturates rather than wrapping.
        if (beat_count_ != std::numeric_limits<std::uint64_t>::max()) ++beat_count_;
        if (last_beat_) {
            const float interval = seconds_f32(now - *last_beat_);
            // Beats 0.5 s apart record 120 bpm; 3 s apart only moves last_beat_.
            if (interval >= INTERVAL_MIN && interval <= INTERVAL_MAX) record_tempo(60.0f / interval);
        }
        last_beat_ = now;
    } else if (last_beat_ && now - *last_beat_ > CONFIDENCE_DECAY_DELAY) {
        beat_confidence_ *= CONFIDENCE_DECAY;
    }
}

void BandAnalyzer::record_tempo(float bpm) {
    // Fold by octaves into the tempo range.
    while (bpm < TEMPO_MIN) bpm *= 2.0f;
    while (bpm > TEMPO_MAX) bpm *= 0.5f;

    // With the ring full, the oldest value is overwritten and the start moves on.
    if (history_size_ == TEMPO_HISTORY) {
        tempo_history_[history_start_] = bpm;
        history_start_ = (history_start_ + 1) % TEMPO_HISTORY;
    } else {
        tempo_history_[(history_start_ + history_size_) % TEMPO_HISTORY] = bpm;
        ++history_size_;
    }

    std::array<float, TEMPO_HISTORY> sorted{};
    for (std::size_t i = 0; i < history_size_; ++i) sorted[i] = tempo_history_[(history_start_ + i) % TEMPO_HISTORY];
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(history_size_));
    const float m = static_cast<float>(history_size_);
    // For [100, 110, 120, 130] the median is 120.
    const float median = sorted[history_size_ / 2];  // the upper middle value for an even count

    float deviation = 0.0f;
    for (std::size_t i = 0; i < history_size_; ++i)
        deviation += std::fabs(tempo_history_[(history_start_ + i) % TEMPO_HISTORY] - median);
    deviation /= m;

    // A higher median is taken at once; a lower one is approached.
    const float base = std::fmax(detected_bpm_, median);
    // Held at 120 with a median of 100, the estimate becomes 120 − 20·0.35 = 113; a median of 130
    // is taken at once.
    detected_bpm_ = base + (median - base) * ESTIMATE_FOLLOW;
    // With a median of 120, a mean deviation of 7.2 and 4 values: (1 − 0.06/0.12)·0.5 = 0.25.
    beat_confidence_ = std::clamp(1.0f - (deviation / std::fmax(median, 1.0f)) / DEVIATION_TOLERANCE, 0.0f, 1.0f) *
                       std::fmin(m * CONFIDENCE_PER_VALUE, 1.0f);
}

protocol::AudioMetrics BandAnalyzer::metrics() const { return figures().metrics(device_); }

state::AudioFigures BandAnalyzer::figures() const {
    // Always marked available: figures come only from an analyzer that has a stream.
    return state::AudioFigures{.available = true,
                               .rms = rms_,
                               .peak = peak_,
                               .low = low_,
                               .mid = mid_,
                               .high = high_,
                               .detected_bpm = detected_bpm_,
                               .beat_confidence = beat_confidence_,
                               .beat_pulse = beat_pulse_,
                               .beat_count = beat_count_};
}

}  // namespace zinth::engine::audio
