// How soon the audio input is back after its sound server restarts.
//
// A private PulseAudio plays a click track into a null sink whose monitor is the default input
// of an engine process. Each round kills the server, waits until the engine's metrics say
// "Disconnected", leaves the server down for 1.3 s times the round's number (so that the
// engine's back-off is caught at a different phase each time), starts it again and plays the
// clicks again, then times, from the
// moment the restarted server answers, until the metrics show the input available and until
// they count beats again. Goal: available within 5 s in every round.
//
// Usage: bench_audio_reconnect_bench [rounds, default 5] [engine program, default this build's]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "audio_metrics.hpp"
#include "engine_process.hpp"
#include "pulse_server.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace {

using namespace zinth;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr auto GOAL = std::chrono::seconds(5);
constexpr auto LIMIT = std::chrono::seconds(30);
constexpr auto DOWN_STEP = std::chrono::milliseconds(1300);

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::filesystem::path program = argc > 2 ? argv[2] : ZINTH_ENGINE_BINARY;

    const test::TempDir dir;
    test::PulseServer pulse(dir / "pulse");
    const auto clicks = dir / "clicks.wav";
    test::write_click_track(clicks, 120.0, 600.0);
    const auto play = [&] {
        pulse.play(clicks);
        return test::wait_until([&] { return pulse.sink_running(); });
    };
    if (!play()) return std::fprintf(stderr, "the null sink does not play\n"), 1;

    std::uint16_t port = 0;
    // The server's info lines stay: start_serving waits for "control server listening".
    test::EngineProcess engine = test::start_serving(dir / "data", [&](std::uint16_t picked) {
        port = picked;
        return test::EngineProcess(dir.path(), dir.path(),
                                   {{"ZINTH_DATA_DIR", (dir / "data").string()},
                                    {"ZINTH_PORT", std::to_string(port)},
                                    {"ZINTH_OSC_BIND", "127.0.0.1:0"},
                                    {"ZINTH_UI_DIR", (dir / "ui").string()},
                                    {"ZINTH_LOG", "warn,zinth_engine::server=info"}},
                                   program);
    });
    const auto metrics_hold = [&](auto condition) {
        return [&, condition] {
            const auto seen = test::audio_metrics(port);
            return seen && condition(*seen);
        };
    };
    const auto available = metrics_hold([](const test::AudioSeen& a) { return a.available; });
    const auto counting = metrics_hold([](const test::AudioSeen& a) { return a.available && a.beat_count > 0; });
    const auto disconnected = metrics_hold([](const test::AudioSeen& a) { return !a.available; });
    if (!test::wait_until(counting, LIMIT)) return std::fprintf(stderr, "the engine hears nothing\n"), 1;

    std::printf("audio reconnect: %s, %d rounds\n", program.c_str(), rounds);
    int within_goal = 0;
    for (int round = 1; round <= rounds; ++round) {
        pulse.kill();
        if (!test::wait_until(disconnected, LIMIT)) return std::fprintf(stderr, "no disconnection seen\n"), 1;
        std::this_thread::sleep_for(DOWN_STEP * round);
        pulse.restart();
        const auto back = Clock::now();
        if (!play()) return std::fprintf(stderr, "the null sink does not play\n"), 1;
        const bool came_back = test::wait_until(available, LIMIT);
        const Seconds to_available = Clock::now() - back;
        const bool beats = came_back && test::wait_until(counting, LIMIT);
        const Seconds to_beats = Clock::now() - back;
        if (came_back && to_available <= GOAL) ++within_goal;
        if (!came_back)
            std::printf("  round %d: not available within %lld s\n", round, static_cast<long long>(LIMIT.count()));
        else if (!beats)
            std::printf("  round %d: available after %.2f s, no beats within %lld s\n", round, to_available.count(),
                        static_cast<long long>(LIMIT.count()));
        else
            std::printf("  round %d: available after %.2f s, beats counted after %.2f s\n", round, to_available.count(),
                        to_beats.count());
    }
    std::printf("available within %lld s: %d of %d\n", static_cast<long long>(GOAL.count()), within_goal, rounds);
    return 0;
}
