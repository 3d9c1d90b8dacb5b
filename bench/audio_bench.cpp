// Cost of the per-buffer audio analysis on the capture thread. A 512-frame stereo buffer at
// 48 HZ lasts 10.67 ms; "ppm_of_real_time" is the cost per buffer in millionths of that (goal:
// below 5000, i.e. 0.5 %; Google Benchmark shows it with the unit "s" of an inverted rate). "allocs_per_publication" counts heap allocations per buffer, divided
// by the publications: only a publication may allocate (the metrics' copy of the device name).
//
// capture_buffer is the capture callback's whole work on a buffer with a real shared state: the
// controls read, the analysis, the metrics published and broadcast every fourth buffer (the
// analyzer's clock steps by one buffer per call), the figures handed to the renderer.
//
// click_to_uniforms runs the analyzer, the frame clock and the planner on one timeline: buffers
// delivered every 10.67 ms, late by up to 3 ms, frames every 16.7 ms, a click every half second. Each
// click's latency runs from the delivery of the buffer it begins in to the first frame whose
// uniforms carry its beat pulse; the counters are its distribution in milliseconds (goal: at most
// one buffer plus one frame, 27.3 ms, plus the delivery's lateness: a click that begins late in a
// buffer may be detected only in the next one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "audio/band_analyzer.hpp"
#include "audio/capture_step.hpp"
#include "renderer/frame_planner.hpp"
#include "shared_state_setup.hpp"
#include "temp_dir.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Counting replacement of the global allocation functions; malloc and free pair up here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using zinth::engine::audio::BandAnalyzer;

constexpr std::size_t FRAMES = 512;
constexpr std::size_t CHANNELS = 2;
constexpr float RATE = 48000.0f;
constexpr double BUFFER_SECONDS = FRAMES / 48000.0;

// Two seconds of a 120 BPM kick over noise and a tone, cut into buffers.
std::vector<std::vector<float>> music() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    const std::size_t total = static_cast<std::size_t>(2 * RATE);
    std::vector<std::vector<float>> buffers;
    std::vector<float> buffer;
    for (std::size_t i = 0; i < total; ++i) {
        const float t = static_cast<float>(i) / RATE;
        const float since_beat = std::fmod(t, 0.5f);
        const float kick = std::exp(-since_beat * 30.0f) * std::sin(2.0f * 3.14159265f * 60.0f * since_beat);
        const float tone = 0.2f * std::sin(2.0f * 3.14159265f * 880.0f * t);
        for (std::size_t c = 0; c < CHANNELS; ++c) buffer.push_back(0.7f * kick + tone + noise(rng));
        if (buffer.size() == FRAMES * CHANNELS) buffers.push_back(std::move(buffer)), buffer.clear();
    }
    return buffers;
}

void analyze_buffer(benchmark::State& state) {
    const auto buffers = music();
    std::uint64_t published = 0;
    BandAnalyzer analyzer("alsa_input.pci-0000_00_1f.3.analog-stereo", CHANNELS, RATE, [&](zinth::protocol::AudioMetrics m) {
        benchmark::DoNotOptimize(m);
        ++published;
    });
    std::size_t next = 0;
    const std::uint64_t allocations_before = allocations.load();
    for (auto _ : state) {
        analyzer.analyze_buffer(buffers[next], {1.0f, 0.015f});
        next = (next + 1) % buffers.size();
    }
    const std::uint64_t allocated = allocations.load() - allocations_before;
    benchmark::DoNotOptimize(analyzer.metrics());
    state.counters["ppm_of_real_time"] = benchmark::Counter(
        BUFFER_SECONDS / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["publications"] = static_cast<double>(published);
    state.counters["allocs_per_publication"] =
        published == 0 ? static_cast<double>(allocated) : static_cast<double>(allocated) / static_cast<double>(published);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * FRAMES));
}
BENCHMARK(analyze_buffer)->Unit(benchmark::kMicrosecond);

using zinth::engine::audio::Clock;
using zinth::engine::audio::TimePoint;
using zinth::engine::state::SharedState;

const auto BUFFER_SPAN = std::chrono::nanoseconds(static_cast<std::int64_t>(BUFFER_SECONDS * 1e9));

// The capture callback's work on one converted buffer.
void capture(BandAnalyzer& analyzer, const SharedState& shared, std::span<const float> samples) {
    zinth::engine::audio::analyze_captured_buffer(analyzer, shared, samples);
}

BandAnalyzer publishing_analyzer(const SharedState& shared, const TimePoint& clock) {
    return BandAnalyzer(
        "alsa_input.pci-0000_00_1f.3.analog-stereo", CHANNELS, RATE,
        [shared](zinth::protocol::AudioMetrics m) { shared.publish_audio(std::move(m)); }, [&clock] { return clock; });
}

void capture_buffer(benchmark::State& state) {
    const auto buffers = music();
    zinth::test::TempDir dir;
    const SharedState shared = zinth::test::make_shared_state(dir.path());
    TimePoint clock = Clock::now();
    BandAnalyzer analyzer = publishing_analyzer(shared, clock);
    std::size_t next = 0;
    for (auto _ : state) {
        clock += BUFFER_SPAN;
        capture(analyzer, shared, buffers[next]);
        next = (next + 1) % buffers.size();
    }
    state.counters["ppm_of_real_time"] = benchmark::Counter(
        BUFFER_SECONDS / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(capture_buffer)->Unit(benchmark::kMicrosecond);

double milliseconds(std::chrono::nanoseconds span) { return std::chrono::duration<double, std::milli>(span).count(); }

void click_to_uniforms(benchmark::State& state) {
    using namespace std::chrono_literals;
    using zinth::engine::renderer::FrameClock;
    using zinth::engine::renderer::FramePlanner;
    constexpr auto FRAME = std::chrono::nanoseconds(16'666'667);
    constexpr int CLICKS = 400;
    std::vector<double> latencies;
    for (auto _ : state) {
        zinth::test::TempDir dir;
        const SharedState shared = zinth::test::make_shared_state(dir.path());
        const TimePoint start = Clock::now();
        TimePoint clock = start;
        BandAnalyzer analyzer = publishing_analyzer(shared, clock);
        FrameClock frame_clock(shared, start);
        const FramePlanner planner(shared);
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> late(0.0, 0.003);
        std::uniform_real_distribution<double> click_jitter(0.0, 0.05);
        std::vector<double> clicks;  // the clicks' first frames, in seconds
        for (int i = 1; i <= CLICKS; ++i) clicks.push_back(0.5 * i + click_jitter(rng));
        const auto frames = static_cast<std::size_t>((clicks.back() + 1.0) * RATE);

        std::vector<float> buffer(FRAMES * CHANNELS);
        std::size_t next_click = 0;       // the next click to be delivered
        std::optional<TimePoint> waiting;  // delivery of a click not yet carried by a frame
        float last_pulse = 0.0f;
        TimePoint next_frame = start + FRAME;
        for (std::size_t first = 0; first + FRAMES <= frames; first += FRAMES) {
            bool has_click = false;
            for (std::size_t i = 0; i < FRAMES; ++i) {
                const double t = static_cast<double>(first + i) / RATE;
                if (next_click < clicks.size() && t >= clicks[next_click]) {
                    has_click = true;
                    ++next_click;
                }
                const double since = next_click == 0 ? 1.0 : t - clicks[next_click - 1];
                const float x = since < 0.003 ? 0.8f * static_cast<float>(std::sin(2.0 * 3.14159265 * 2000.0 * since)) : 0.0f;
                for (std::size_t c = 0; c < CHANNELS; ++c) buffer[i * CHANNELS + c] = x;
            }
            const double end = static_cast<double>(first + FRAMES) / RATE;
            const TimePoint delivered = start + std::chrono::nanoseconds(static_cast<std::int64_t>((end + late(rng)) * 1e9));
            // The frames that run before this buffer is delivered.
            for (; next_frame < delivered; next_frame += FRAME) {
                const auto frame = planner.take_state(frame_clock.advance(next_frame), {});
                const float pulse = planner.plan(frame, {}, 64, 36).uniforms.global_controls.onset_pulse;
                if (waiting && pulse > last_pulse) {
                    latencies.push_back(milliseconds(next_frame - *waiting));
                    waiting.reset();
                }
                last_pulse = pulse;
            }
            clock = delivered;
            capture(analyzer, shared, buffer);
            if (has_click) waiting = delivered;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies.empty() ? -1.0 : latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
    };
    state.counters["clicks_seen"] = static_cast<double>(latencies.size());
    state.counters["min_ms"] = at(0.0);
    state.counters["p25_ms"] = at(0.25);
    state.counters["p50_ms"] = at(0.5);
    state.counters["p75_ms"] = at(0.75);
    state.counters["p95_ms"] = at(0.95);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = at(1.0);
}
BENCHMARK(click_to_uniforms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
