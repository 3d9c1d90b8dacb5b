/*
 * Exercises BandAnalyzer through its public calls on synthetic audio: each test builds interleaved
 * float buffers, feeds them with analyze_buffer under a clock the test sets by hand, and reads the
 * figures back with metrics() or from the publish callback. The expectations pin the per-buffer
 * smoothing of rms, peak and beat pulse, the low, mid and high split, the 40 ms publication
 * spacing, short last frames and non-finite samples. They also pin the beat detector's tempo
 * folding, median tracking, refractory time, gate and confidence decay. The last test runs whole
 * simulated tracks with late callbacks to check the tempo estimate end to end.
 */
#include "audio/band_analyzer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <numbers>
#include <random>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zinth::engine::audio::AudioControls;
using zinth::engine::audio::BandAnalyzer;
using zinth::engine::audio::TimePoint;
using zinth::protocol::AudioMetrics;

// Sample rate used by the generators below and by every Rig analyzer; the tempo test at the end
// passes its own rates instead.
constexpr float RATE = 48000.0f;
constexpr std::size_t FRAMES = 480;  // 10 ms at 48 HZ
// Gain 1 and gate 0.015, in the field order of AudioControls; later tests read the gate back as
// DEFAULTS.gate and pass other gains and gates in the same order.
constexpr AudioControls DEFAULTS{1.0f, 0.015f};

// Interleaved square wave: each frame writes the same value to every channel, positive in the
// first half of each period and negative in the second. At the default 100 Hz the period is 48000
// / 100 = 480 frames, so one FRAMES buffer is exactly one cycle: 240 frames at +amplitude, then
// 240 at -amplitude.
std::vector<float> square(std::size_t frames, std::size_t channels, float amplitude, float hz = 100.0f) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) {
        const float phase = std::fmod(static_cast<float>(i) * hz / RATE, 1.0f);
        out.insert(out.end(), channels, phase < 0.5f ? amplitude : -amplitude);
    }
    return out;
}

// Mono sine starting at phase zero, one sample per frame, for the single-channel Rigs that take
// it.
std::vector<float> sine(std::size_t frames, float hz, float amplitude) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) / RATE);
    return out;
}

// An analyzer on a clock that only moves when the test moves it, recording what it publishes.
struct Rig {
    // Offsets given to beats_at are measured from this point; clock starts here and changes only
    // when a test assigns it.
    TimePoint start{std::chrono::seconds(1000)};
    TimePoint clock = start;
    std::vector<AudioMetrics> published;
    // Declared after clock and published, so both are constructed before the analyzer whose
    // callbacks refer to them.
    BandAnalyzer analyzer;

    // Both callbacks capture this, so a Rig must stay where it was built: a copy or move would
    // leave the analyzer publishing into, and reading the clock of, the old object.
    explicit Rig(std::uint16_t channels = 1)
        : analyzer("Test Mic", channels, RATE, [this](AudioMetrics m) { published.push_back(std::move(m)); },
                   [this] { return clock; }) {}

    // Analyzes one buffer at whatever time clock holds now; tests advance clock first when the
    // buffer should count as time passing.
    void feed(const std::vector<float>& samples, AudioControls controls = DEFAULTS) {
        analyzer.analyze_buffer(samples, controls);
    }

    // A loud 10 ms buffer at each of the given times (from `start`), silent 10 ms buffers between.
    void beats_at(const std::vector<std::chrono::nanoseconds>& times, AudioControls controls = DEFAULTS) {
        // Static, so built once and shared by every call and every Rig; loud is one full cycle of
        // the unit square wave at 100 Hz.
        static const auto loud = square(FRAMES, 1, 1.0f);
        static const std::vector<float> quiet(FRAMES, 0.0f);
        for (auto t : times) {
            // Fills the gap before the beat with silent buffers 10 ms apart, stopping while the
            // next step would reach or pass the beat. From start with t = 500 ms this feeds
            // silence at 10, 20, ..., 490 ms (49 buffers), then sets clock to exactly 500 ms for
            // the loud one. A later call carries on from where clock was left, so beats may be
            // spread over several calls.
            while (clock + 10ms < start + t) {
                clock += 10ms;
                feed(quiet, controls);
            }
            clock = start + t;
            feed(loud, controls);
        }
    }
    AudioMetrics now() const { return analyzer.metrics(); }
};

// Beat times 0, period, 2 * period, ...: every(500ms, 3) gives 0, 500 and 1000 ms, so count beats
// make count - 1 intervals.
std::vector<std::chrono::nanoseconds> every(std::chrono::nanoseconds period, int count) {
    std::vector<std::chrono::nanoseconds> out;
    for (int i = 0; i < count; ++i) out.push_back(period * i);
    return out;
}

TEST(BandAnalyzer, CoefficientsOfTheTwoLowPassFilters) {
    Rig rig;
    // Pinned to four decimals, so any change in how the two low-pass filters are set up shows here
    // before it shows in the band tests.
    EXPECT_NEAR(rig.analyzer.low_coeff(), 0.0284f, 1e-4f);
    EXPECT_NEAR(rig.analyzer.high_coeff(), 0.2696f, 1e-4f);
}

TEST(BandAnalyzer, SilenceStaysAtZeroAndIsPublishedEvery40ms) {
    Rig rig(2);
    // Two channels, so a 10 ms buffer holds 2 * FRAMES interleaved samples.
    const std::vector<float> quiet(2 * FRAMES, 0.0f);
    for (int i = 0; i < 100; ++i) {
        rig.clock += 10ms;
        rig.feed(quiet);
    }
    ASSERT_EQ(rig.published.size(), 25u);  // at 40, 80, ..., 1000 ms
    AudioMetrics zero;
    // Silence leaves every figure at its default; only the availability flag and the device name
    // given to the constructor are set.
    zero.available = true;
    zero.device = "Test Mic";
    for (const auto& m : rig.published) EXPECT_EQ(m, zero);
}

TEST(BandAnalyzer, PublishesOnWholeMillisecondsSinceTheLastPublication) {
    Rig rig;
    const std::vector<float> quiet(FRAMES, 0.0f);
    rig.clock += 39999us;  // 39.999 ms counts as 39
    rig.feed(quiet);
    EXPECT_TRUE(rig.published.empty());
    // One more microsecond makes exactly 40 ms since construction, so the first publication
    // happens here.
    rig.clock += 1us;
    rig.feed(quiet);
    EXPECT_EQ(rig.published.size(), 1u);
    rig.clock += 39ms;
    rig.feed(quiet);
    EXPECT_EQ(rig.published.size(), 1u);  // spacing counts from the last publication
}

TEST(BandAnalyzer, EmptyBufferChangesNothingAndPublishesNothing) {
    Rig rig;
    // Fed at clock == start, so the loud buffer changes the figures without publishing.
    rig.feed(square(FRAMES, 1, 1.0f));
    const auto before = rig.now();
    rig.clock += 100ms;
    // An empty buffer neither publishes, though 100 ms have passed, nor moves any figure.
    rig.feed({});
    EXPECT_TRUE(rig.published.empty());
    EXPECT_EQ(rig.now(), before);
}

TEST(BandAnalyzer, SquareWaveDrivesRmsTowardsOneAndPeakDecaysAfterIt) {
    Rig rig(2);
    // At 50 Hz the period is 960 frames, so all 480 frames of each buffer lie in the positive
    // half: every sample is +1 and each buffer's own RMS and peak are 1.
    const auto loud = square(FRAMES, 2, 1.0f, 50.0f);
    for (int k = 1; k <= 10; ++k) {
        rig.clock += 10ms;
        rig.feed(loud);
        // Each buffer moves the smoothed rms 26% of the way to 1: after k buffers it is 1 -
        // 0.74^k, so 0.26, then 0.4524, then 0.5948.
        EXPECT_NEAR(rig.now().rms, 1.0f - std::pow(0.74f, static_cast<float>(k)), 1e-5f) << k;
        EXPECT_EQ(rig.now().peak, 1.0f);
    }
    const std::vector<float> quiet(2 * FRAMES, 0.0f);
    for (int k = 1; k <= 5; ++k) {
        rig.clock += 10ms;
        rig.feed(quiet);
        // Peak holds at 1 while loud, then falls by a factor of 0.91 per silent buffer: 0.91,
        // 0.8281, and so on.
        EXPECT_NEAR(rig.now().peak, std::pow(0.91f, static_cast<float>(k)), 1e-6f);
    }
}

TEST(BandAnalyzer, ShortLastFrameIsAveragedOverItsOwnSamplesAndGainScales) {
    // Frames (0.2, -0.2), (0, 0), (0, 0), (0.1): mono 0, 0, 0, 0.1, then doubled by the gain.
    Rig short_frame(2), whole_frame(2), louder(2);
    short_frame.feed({0.2f, -0.2f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f}, {2.0f, 0.015f});
    // The same last frame given whole, and the same buffer with the gain already applied.
    whole_frame.feed({0.2f, -0.2f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.1f}, {2.0f, 0.015f});
    louder.feed({0.4f, -0.4f, 0.0f, 0.0f, 0.0f, 0.0f, 0.2f, 0.2f}, {1.0f, 0.015f});
    // The last frame's mono value 0.1 is its one sample divided by one, not by the channel count;
    // times gain 2 it gives the peak 0.2, where dividing by two channels would have given 0.1.
    EXPECT_FLOAT_EQ(short_frame.now().peak, 0.2f);
    EXPECT_GT(short_frame.now().rms, 0.0f);
    // Both rigs must match exactly: a whole last frame averages (0.1 + 0.1) / 2 to the same 0.1,
    // and input already doubled with gain 1 gives the same mono values as gain 2.
    for (const Rig* same : {&whole_frame, &louder}) {
        EXPECT_FLOAT_EQ(same->now().peak, short_frame.now().peak);
        EXPECT_FLOAT_EQ(same->now().rms, short_frame.now().rms);
    }
}

// A driver glitch (NaN, an infinity, samples whose sum overflows) counts as silence in that
// place; the analysis goes on exactly as if zeros had come.
TEST(BandAnalyzer, NonFiniteSamplesCountAsZeroAndDoNotPoisonTheFilters) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float huge = std::numeric_limits<float>::max();
    Rig glitched(2), clean(2);
    // The three glitched frames stand where clean has zeros; the fourth frame is the same in both.
    glitched.feed({nan, nan, inf, -inf, huge, huge, 0.5f, 0.5f});
    clean.feed({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.5f});
    const auto tone = square(FRAMES, 2, 0.3f);
    for (int i = 0; i < 20; ++i) {
        glitched.clock += 10ms;
        clean.clock += 10ms;
        glitched.feed(tone);
        clean.feed(tone);
    }
    const AudioMetrics g = glitched.now(), c = clean.now();
    // Exact equality after 20 more buffers shows the glitch left no trace in any figure.
    for (auto figure : {&AudioMetrics::rms, &AudioMetrics::peak, &AudioMetrics::low, &AudioMetrics::mid,
                        &AudioMetrics::high, &AudioMetrics::beat_pulse}) {
        EXPECT_TRUE(std::isfinite(g.*figure));
        EXPECT_EQ(g.*figure, c.*figure);
    }
    // Shows the tone reached the figures, so the equalities above are not between two idle
    // analyzers.
    EXPECT_GT(g.rms, 0.5f);
    EXPECT_EQ(g.beat_count, c.beat_count);
}

TEST(BandAnalyzer, FiltersSplitLowMidAndHighBands) {
    struct Case {
        float hz;
        // Pointer to the band figure that must dominate for this tone.
        float AudioMetrics::*loudest;
    };
    for (auto [hz, loudest] : {Case{60.0f, &AudioMetrics::low}, Case{900.0f, &AudioMetrics::mid},
                               Case{12000.0f, &AudioMetrics::high}}) {
        Rig rig;
        const auto tone = sine(FRAMES, hz, 0.05f);  // quiet enough that no band saturates
        // The clock never moves, so nothing is published; each buffer still updates the figures
        // that metrics() returns.
        for (int i = 0; i < 30; ++i) rig.feed(tone);
        const auto m = rig.now();
        for (auto band : {&AudioMetrics::low, &AudioMetrics::mid, &AudioMetrics::high}) {
            if (band == loudest) continue;
            EXPECT_GT(m.*loudest, 2.0f * m.*band) << hz << " Hz";
        }
    }
}

// The split is first-order, so a band's edges are gentle, and each figure is clamped at 1 after
// its gain: what docs/control.md tells a performer reading the figures.
TEST(BandAnalyzer, FirstOrderSplitAndFiguresClampedAtOneAfterTheirGain) {
    Rig quiet, loud;
    const auto soft = sine(FRAMES, 1000.0f, 0.05f);  // ten whole periods
    const auto half_scale = sine(FRAMES, 1000.0f, 0.5f);  // -6 dBFS
    for (int i = 0; i < 100; ++i) {
        quiet.feed(soft);
        loud.feed(half_scale);
    }
    // A first-order split leaks: the 1 kHz tone still shows in high at about half its mid level.
    EXPECT_NEAR(quiet.now().high / quiet.now().mid, 0.48f, 0.05f);
    // At half scale rms and mid both sit at the clamp of 1, while low stays below half.
    EXPECT_NEAR(loud.now().rms, 1.0f, 1e-4f);
    EXPECT_NEAR(loud.now().mid, 1.0f, 1e-4f);
    EXPECT_LT(loud.now().low, 0.5f);
}

TEST(BandAnalyzer, TempoFromRegularBeatsFoldedIntoRange) {
    struct Case {
        std::chrono::milliseconds period;
        float bpm;
    };
    // Four beats give three equal intervals, folded by factors of two: 60 BPM doubles to 120, 30
    // BPM doubles twice to 120, and 200 BPM halves to 100. The 2000 ms case shows an interval of
    // exactly 2 s still counts towards the tempo, and 0.375 is three intervals at 0.125 each.
    for (auto [period, bpm] : {Case{500ms, 120.0f}, Case{1000ms, 120.0f}, Case{300ms, 100.0f},
                               Case{2000ms, 120.0f}}) {
        Rig rig;
        rig.beats_at(every(period, 4));
        const auto m = rig.now();
        EXPECT_EQ(m.beat_count, 4u) << period.count();
        EXPECT_NEAR(m.detected_bpm, bpm, 1e-3f) << period.count();
        EXPECT_FLOAT_EQ(m.beat_confidence, 0.375f) << period.count();  // three equal values
    }
}

TEST(BandAnalyzer, BeatsEveryHalfSecondBuildConfidence) {
    Rig rig;
    // One loud buffer at start: the beat is counted at once and sets the pulse to its full value.
    rig.beats_at({0ms});
    EXPECT_EQ(rig.now().beat_count, 1u);
    EXPECT_EQ(rig.now().beat_pulse, 1.0f);
    EXPECT_EQ(rig.now().detected_bpm, 0.0f);  // the first beat only starts the clock
    EXPECT_EQ(rig.now().beat_confidence, 0.0f);
    for (int k = 2; k <= 12; ++k) {
        // Carries on from the previous call, adding one beat 500 ms after the last.
        rig.beats_at({500ms * (k - 1)});
        const auto m = rig.now();
        EXPECT_EQ(m.beat_count, static_cast<std::uint64_t>(k));
        EXPECT_EQ(m.detected_bpm, 120.0f);
        // Each counted interval adds 0.125, so confidence reaches its cap of 1 at k = 9, after
        // eight intervals, and stays there.
        EXPECT_EQ(m.beat_confidence, std::min(0.125f * static_cast<float>(k - 1), 1.0f)) << k;
    }
}

TEST(BandAnalyzer, PulseDecaysAfterABeat) {
    Rig rig;
    rig.beats_at({0ms});
    rig.clock += 10ms;
    rig.feed(std::vector<float>(FRAMES, 0.0f));
    // One silent 10 ms buffer after the beat scales the pulse from 1 to 0.78.
    EXPECT_FLOAT_EQ(rig.now().beat_pulse, 0.78f);
}

TEST(BandAnalyzer, IntervalAboveTwoSecondsCountsTheBeatButNotTheTempo) {
    Rig rig;
    rig.beats_at({0ms, 2100ms});
    EXPECT_EQ(rig.now().beat_count, 2u);
    EXPECT_EQ(rig.now().detected_bpm, 0.0f);
    EXPECT_EQ(rig.now().beat_confidence, 0.0f);
    rig.beats_at({2600ms});  // 0.5 s after the uncounted interval: the clock moved on
    EXPECT_EQ(rig.now().detected_bpm, 120.0f);
    // Only the 500 ms interval is a tempo value, so confidence holds a single step of 0.125.
    EXPECT_EQ(rig.now().beat_confidence, 0.125f);
}

TEST(BandAnalyzer, HigherMedianIsTakenAtOnceLowerOneApproached) {
    {
        Rig rig;
        // 120, then 100 twice: the median moves to 100 at the third value.
        rig.beats_at({0ms, 500ms, 1100ms, 1700ms});
        // 113 lies between the old 120 and the new median 100: a falling median pulls the estimate
        // only part of the way at first.
        EXPECT_NEAR(rig.now().detected_bpm, 113.0f, 1e-3f);
    }
    {
        Rig rig;
        const std::chrono::nanoseconds at130 = std::chrono::nanoseconds(461'538'462);  // 60 / 130 s
        // Intervals of 120 then 130 BPM: the rise to 130 is taken in full at once.
        rig.beats_at({0ms, 500ms, 500ms + at130});
        EXPECT_NEAR(rig.now().detected_bpm, 130.0f, 1e-3f);
    }
}

TEST(BandAnalyzer, OnsetWithinTheRefractoryTimeIsNoBeat) {
    Rig rig;
    // The onset 100 ms after the first beat falls inside the refractory time and is dropped.
    rig.beats_at({0ms, 100ms});
    EXPECT_EQ(rig.now().beat_count, 1u);
    rig.beats_at({350ms});  // still armed
    EXPECT_EQ(rig.now().beat_count, 2u);
}

TEST(BandAnalyzer, GateOfZeroPassesOnsetsGateOfOneSilencesThem) {
    Rig open;
    // Gate 0 lets every onset through; gate 1 lets none through.
    open.beats_at(every(500ms, 3), {1.0f, 0.0f});
    EXPECT_EQ(open.now().beat_count, 3u);
    Rig closed;
    closed.beats_at(every(500ms, 3), {1.0f, 1.0f});
    EXPECT_EQ(closed.now().beat_count, 0u);
    EXPECT_GT(closed.now().rms, 0.0f);  // the gate acts on beats, not on the levels
}

TEST(BandAnalyzer, ConfidenceDecaysOnlyMoreThanThreeSecondsAfterTheLastBeat) {
    Rig rig;
    rig.beats_at(every(500ms, 3));  // last beat at 1.0 s
    const float confidence = rig.now().beat_confidence;
    ASSERT_EQ(confidence, 0.25f);
    const std::vector<float> quiet(FRAMES, 0.0f);
    // Silent buffers up to 3.99 s after start, that is 2.99 s after the last beat, so the 3 s hold
    // is never passed here.
    while (rig.clock + 10ms < rig.start + 4s) {
        rig.clock += 10ms;
        rig.feed(quiet);
    }
    EXPECT_EQ(rig.now().beat_confidence, confidence);
    const TimePoint last_beat = rig.start + 1s;
    // Calls the beat clock directly to hit the boundary to the nanosecond, which 10 ms buffers
    // cannot: at exactly 3 s nothing decays, and 1 ns later one step multiplies confidence by
    // 0.985.
    rig.analyzer.update_beat_clock(last_beat + 3s, DEFAULTS.gate);
    EXPECT_EQ(rig.now().beat_confidence, confidence);
    rig.analyzer.update_beat_clock(last_beat + 3s + 1ns, DEFAULTS.gate);
    EXPECT_EQ(rig.now().beat_confidence, confidence * 0.985f);
    EXPECT_EQ(rig.now().detected_bpm, 120.0f);  // the estimate itself never decays
}

// A steady track as the capture callback sees it: 512-frame buffers whose callbacks come late by
// a varying amount, up to 4 ms. Clicks are 3 ms bursts of a 2 kHz tone; kicks a 55 Hz sine with
// a noise attack, decaying over about 150 ms. The median of the estimate from 15 s on must be the
// music's tempo, not the nearest whole number of buffers between beats.
TEST(BandAnalyzer, DetectedTempoIsTheTracksTempoAtEveryRateAndBufferStep) {
    enum class Sound { Click, Kick };
    // At 120 BPM and 48 kHz a beat is 24000 frames, 46.875 buffers, so beats land at a different
    // place in each buffer.
    constexpr std::size_t BUFFER = 512;
    constexpr double SECONDS = 30.0;
    constexpr double SETTLED = 15.0;
    for (double bpm : {90.0, 100.0, 120.0, 128.0, 140.0, 174.0}) {
        for (double rate : {44100.0, 48000.0}) {
            for (Sound sound : {Sound::Click, Sound::Kick}) {
                const char* name = sound == Sound::Click ? "clicks" : "kicks";
                // Seeded from tempo and rate, so each case draws the same lateness and noise on
                // every run.
                std::mt19937 rng(static_cast<unsigned>(bpm * 7 + rate));
                std::uniform_real_distribution<double> late(0.0, 0.004);
                std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
                const TimePoint start{std::chrono::seconds(1000)};
                TimePoint clock = start;
                BandAnalyzer analyzer("Test Mic", 1, static_cast<float>(rate), [](AudioMetrics) {},
                                      [&clock] { return clock; });
                const double period = 60.0 / bpm;
                const auto total = static_cast<std::size_t>(SECONDS * rate);
                std::vector<float> buffer(BUFFER);
                std::vector<float> settled;
                // Only whole buffers are fed; a tail shorter than BUFFER is dropped.
                for (std::size_t first = 0; first + BUFFER <= total; first += BUFFER) {
                    for (std::size_t i = 0; i < BUFFER; ++i) {
                        const double t = static_cast<double>(first + i) / rate;
                        // Time since the most recent beat of the track, which has a beat at t = 0.
                        const double since = std::fmod(t, period);
                        double x = 0.0;
                        if (sound == Sound::Click) {
                            if (since < 0.003) x = 0.8 * std::sin(2.0 * std::numbers::pi * 2000.0 * since);
                        } else if (since < 0.25) {
                            x = 0.8 * std::exp(-since * 20.0) * std::sin(2.0 * std::numbers::pi * 55.0 * since);
                            if (since < 0.01) x += 0.3 * (1.0 - since / 0.01) * noise(rng);
                        }
                        buffer[i] = static_cast<float>(x);
                    }
                    const double end = static_cast<double>(first + BUFFER) / rate;
                    // The analyzer's clock reads the buffer's end time plus 0 to 4 ms of lateness,
                    // as a capture callback's timestamp would.
                    clock = start + std::chrono::nanoseconds(static_cast<std::int64_t>((end + late(rng)) * 1e9));
                    analyzer.analyze_buffer(buffer, DEFAULTS);
                    // Keeps the estimate after every buffer ending at or after 15 s, so the
                    // settling time does not count.
                    if (end >= SETTLED) settled.push_back(analyzer.metrics().detected_bpm);
                }
                std::sort(settled.begin(), settled.end());
                // For an even count this picks the upper of the two middle values.
                const float median = settled[settled.size() / 2];
                EXPECT_NEAR(median, bpm, 0.3) << name << " at " << bpm << " BPM, " << rate << " Hz";
                EXPECT_GT(analyzer.metrics().beat_confidence, 0.5f) << name << " at " << bpm << " BPM, " << rate << " Hz";
            }
        }
    }
}

}  // namespace
