// The decode path: frames per second a decoder delivers for a 1920 × 1080 clip (ffmpeg paces it
// at the clip's own 30 frames per second, so the goal is to keep up with that), what taking
// one frame out of the channel costs the render thread, and what uploading it to the GPU costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <stdexcept>

#include "core/child_process.hpp"
#include "gpu/gpu.hpp"
#include "media/decoder.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const zinth::protocol::MediaClip& hd_clip() {
    static const zinth::test::TempDir dir;  // removed with the clip at exit
    static zinth::protocol::MediaClip clip = [] {
        fs::path path = dir / "hd.mp4";
        zinth::child::Command command{"ffmpeg",
                                      {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "testsrc=size=1920x1080:rate=30", "-t", "2", "-c:v", "mpeg4", "-q:v", "4", "-y",
                                       path.string()},
                                      zinth::child::Stream::Null,
                                      zinth::child::Stream::Null};
        auto made = zinth::child::run(command, std::chrono::minutes(5));
        if (!made || !made->status.success()) throw std::runtime_error("ffmpeg could not generate the clip");
        zinth::protocol::MediaClip c;
        c.id = "clip-bench";
        c.name = "hd.mp4";
        c.path = path.string();
        c.width = 1920;
        c.height = 1080;
        return c;
    }();
    return clip;
}

// Frames delivered over three seconds of playback, after the first one.
void BM_DecodeHd(benchmark::State& state) {
    for (auto _ : state) {
        auto decoder = zinth::engine::media::VideoDecoder::spawn(hd_clip());
        if (!decoder || !decoder->frames.recv_for(10s)) {
            state.SkipWithError("decoder delivered no frame");
            return;
        }
        auto start = std::chrono::steady_clock::now();
        int frames = 0;
        while (std::chrono::steady_clock::now() - start < 3s) {
            if (decoder->frames.recv_for(1s)) ++frames;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["frames_per_second"] = frames / seconds;
        state.counters["goal_fps"] = 30;
    }
}
BENCHMARK(BM_DecodeHd)->Iterations(1)->Unit(benchmark::kSecond);

// The render thread's side of one hand-over: a non-waiting receive of a whole HD frame.
void BM_TakeHdFrame(benchmark::State& state) {
    using zinth::engine::media::DecodedFrame;
    auto [sender, receiver] = zinth::channel::bounded<DecodedFrame>(2);
    for (auto _ : state) {
        state.PauseTiming();
        (void)sender.try_send(DecodedFrame{std::vector<std::uint8_t>(1920 * 1080 * 4), 1920, 1080});
        state.ResumeTiming();
        auto frame = receiver.try_recv();
        benchmark::DoNotOptimize(frame);
        state.PauseTiming();
        frame = {};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TakeHdFrame);

// The render thread's side of uploading one HD frame into a layer's "Live Media Texture" on a
// headless device: the texture write (copied into staging and recorded) and the submission that
// flushes it; waiting for the GPU is not timed. This is the write_texture path that
// upload_media_frames takes for a waiting frame; it is timed directly because a real decoder
// paces its frames at 30 per second and its channel cannot be looked into without taking one.
void BM_UploadHdFrame(benchmark::State& state) {
    namespace gpu = zinth::gpu;
    setenv("LP_NUM_THREADS", "2", 0);
    auto instance = gpu::Instance::create({});
    auto adapter = instance ? instance->request_adapter() : zinth::Result<gpu::Adapter>(zinth::fail("no instance"));
    auto device = adapter ? adapter->request_device({.label = "Bench Device"})
                          : zinth::Result<gpu::Device>(zinth::fail("no adapter"));
    if (!device) {
        state.SkipWithError("no GPU device");
        return;
    }
    const gpu::Queue queue = device->queue();
    constexpr std::uint32_t WIDTH = 1920;
    constexpr std::uint32_t HEIGHT = 1080;
    auto texture = device->create_texture({.label = "Live Media Texture",
                                           .width = WIDTH,
                                           .height = HEIGHT,
                                           .format = gpu::TextureFormat::Rgba8UnormSrgb,
                                           .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
    if (!texture) {
        state.SkipWithError("could not create the texture");
        return;
    }
    const std::vector<std::uint8_t> pixels(std::size_t{WIDTH} * HEIGHT * 4, 0x80);
    std::chrono::steady_clock::duration timed{};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        queue.write_texture(*texture, std::as_bytes(std::span(pixels)), 4 * WIDTH);
        auto encoder = device->create_command_encoder("Media Upload Encoder");
        if (!encoder) {
            state.SkipWithError("could not create a command encoder");
            return;
        }
        queue.submit(encoder->finish());
        timed += std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        device->poll(true);
        state.ResumeTiming();
    }
    const double seconds = std::chrono::duration<double>(timed).count();
    const double frames = static_cast<double>(state.iterations());
    state.counters["ms_per_frame"] = seconds * 1e3 / frames;
    state.counters["MB_per_s"] = static_cast<double>(pixels.size()) * frames / seconds / 1e6;
}
BENCHMARK(BM_UploadHdFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
