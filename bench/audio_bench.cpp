// Cost of the per-buffer audio analysis on the capture thread. A 512-frame stereo buffer at
// 48 HZ lasts 10.67 ms; "ppm_of_real_time" is the cost per buffer in millionths of that (goal:
// below 5000, i.e. 0.5 %; Google Benchmark shows it with the unit "s" of an inverted rate). "allocs_per_publication" counts heap allocations per buffer, divided
// by the publications: only a publication may allocate (the metrics' copy of the device name).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "audio/band_analyzer.hpp"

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

}  // namespace

BENCHMARK_MAIN();
