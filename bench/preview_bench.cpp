// Preview encoder benchmark: time per frame of the encoder thread (scale to at most 720 wide,
// JPEG at quality 78, swap into the shared preview) for output-sized frames. Each iteration
// sends one frame and waits until the preview's sequence rises. 720 x 405 is not scaled, so it
// is the JPEG encoding alone at the preview size; the larger sizes add the scaling.

#include "core/channel.hpp"
#include "renderer/preview_encoder.hpp"
#include "shared_state_setup.hpp"
#include "state/shared_state.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <utility>

namespace fs = std::filesystem;
using namespace zinth;
using namespace zinth::engine;

namespace {

// Smooth gradients, rings and a little noise: closer to a rendered frame than a flat colour,
// which would encode in next to no time.
renderer::CapturedFrame test_frame(std::uint32_t width, std::uint32_t height) {
    renderer::CapturedFrame frame{std::vector<std::uint8_t>(std::size_t{4} * width * height), width, height};
    std::uint32_t noise = 0x9e3779b9u;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            const double u = static_cast<double>(x) / width - 0.5;
            const double v = static_cast<double>(y) / height - 0.5;
            const double ring = 0.5 + 0.5 * std::sin(40.0 * std::sqrt(u * u + v * v));
            const int grain = static_cast<int>(noise & 15u) - 8;
            auto channel = [&](double value) {
                return static_cast<std::uint8_t>(std::clamp(static_cast<int>(value * 255.0) + grain, 0, 255));
            };
            std::uint8_t* p = frame.rgba.data() + (std::size_t{y} * width + x) * 4;
            p[0] = channel(ring * (u + 0.5));
            p[1] = channel(0.3 + 0.4 * (v + 0.5));
            p[2] = channel(1.0 - ring);
            p[3] = 255;
        }
    }
    return frame;
}

void BM_EncodePreviewFrame(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const zinth::test::TempDir data;
    const state::SharedState shared =
        zinth::test::make_shared_state(data.path(), {.initial = protocol::ControlState{}});
    auto sequence = [&] { return shared.preview->read([](const state::PreviewFrame& p) { return p.sequence; }); };

    auto [sender, receiver] = channel::bounded<renderer::CapturedFrame>(1);
    std::thread encoder(
        [frames = std::move(receiver), shared]() mutable { renderer::encode_preview_frames(std::move(frames), shared); });

    const renderer::CapturedFrame source = test_frame(width, height);
    std::size_t jpeg_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        renderer::CapturedFrame frame = source;  // the copy is the render thread's work, not the encoder's
        const std::uint64_t before = sequence();
        state.ResumeTiming();
        if (!sender.try_send(std::move(frame))) {
            state.SkipWithError("the encoder did not take the frame");
            break;
        }
        while (sequence() == before) std::this_thread::yield();
    }
    jpeg_bytes = shared.preview->read([](const state::PreviewFrame& p) { return p.jpeg->size(); });

    sender = {};  // the encoder thread ends with its channel
    encoder.join();

    const renderer::PreviewSize out = renderer::preview_size(width, height);
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["jpeg_kib"] = static_cast<double>(jpeg_bytes) / 1024.0;
    state.SetLabel(std::to_string(out.width) + "x" + std::to_string(out.height) + " JPEG");
}

}  // namespace

BENCHMARK(BM_EncodePreviewFrame)
    ->Args({720, 405})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
