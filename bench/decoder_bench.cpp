// The decode path: frames per second a decoder delivers for a 1920 × 1080 clip (ffmpeg paces it
// at the clip's own 30 frames per second, so the goal is to keep up with that), and what taking
// one frame out of the channel costs the render thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "core/child_process.hpp"
#include "media/decoder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const zinth::protocol::MediaClip& hd_clip() {
    static zinth::protocol::MediaClip clip = [] {
        fs::path path = fs::temp_directory_path() / ("zinth-bench-hd-" + std::to_string(::getpid()) + ".mp4");
        zinth::child::Spec spec{"ffmpeg",
                                {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                 "testsrc=size=1920x1080:rate=30", "-t", "2", "-c:v", "mpeg4", "-q:v", "4", "-y",
                                 path.string()},
                                zinth::child::Stream::Null,
                                zinth::child::Stream::Null,
                                zinth::child::Stream::Null};
        auto made = zinth::child::run(spec);
        if (!made || !made->status.success()) throw std::runtime_error("ffmpeg could not generate the clip");
        std::atexit([] { fs::remove(fs::temp_directory_path() / ("zinth-bench-hd-" + std::to_string(::getpid()) + ".mp4")); });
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

}  // namespace

BENCHMARK_MAIN();
