/*
 * Runs the engine against a private PulseAudio server that plays a click track and reads what the
 * engine hears through the audio_metrics HTTP helper. The tests cover three cases. In the first,
 * the sound server dies and the loss is reported once. In the second, the engine follows the
 * server through restarts. In the third, there is no sound server at all and the engine keeps
 * serving. Each test waits by polling the metrics and prints the last value it saw on failure.
 */
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <rtaudio/RtAudio.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "audio_metrics.hpp"
#include "engine_process.hpp"
#include "http_client.hpp"
#include "pulse_server.hpp"
#include "temp_dir.hpp"
#include "text.hpp"
#include "wait.hpp"

namespace zinth::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Matches ALSA's error-handler signature and throws every message away, so the device probe below
// prints nothing.
void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}

using Engine = EngineSetup;

TEST(AudioInput, HearsTheTempoOfAClickTrackOnTheDefaultInputAndReportsItsLossOnce) {
    Engine engine;
    PulseServer pulse(engine.dir / "pulse");
    const fs::path clicks = engine.dir / "clicks.wav";
    write_click_track(clicks, 120.0, 90.0);
    pulse.play(clicks);
    // PulseAudio holds back a new recording for a while unless the sink is already playing.
    ASSERT_TRUE(wait_until([&] { return pulse.sink_running(); }));

    EngineProcess process = engine.serve();
    std::optional<AudioSeen> seen;
    const bool heard = wait_until(
        [&] {
            seen = audio_metrics(engine.port);
            // Heard only after at least six beats and a tempo within 10 of 120. For example, 113
            // fails and 125 passes.
            return seen && seen->available && seen->beat_count >= 6 && std::abs(seen->detected_bpm - 120.0) < 10.0;
        },
        40s);
    ASSERT_TRUE(heard) << (seen ? seen->describe() : "no audio metrics") << "\n" << process.out();
    EXPECT_EQ(seen->device, PulseServer::MONITOR_NAME);
    const std::string out = process.out();
    EXPECT_NE(out.find("audio input selected device=\"Monitor of Null Output\" channels=2 sample_rate="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("sample_format=F32"), std::string::npos) << out;
    // The count is remembered so the next wait proves the beats keep rising, not that one stale
    // value was read.
    const auto beats = seen->beat_count;
    EXPECT_TRUE(wait_until([&] {
        seen = audio_metrics(engine.port);
        return seen && seen->beat_count > beats;
    })) << (seen ? seen->describe() : "no audio metrics");

    // The sound server goes away: one report, however often the library repeats the failure.
    pulse.kill();
    EXPECT_TRUE(wait_until([&] {
        seen = audio_metrics(engine.port);
        return seen && !seen->available && seen->device == "Disconnected: Monitor of Null Output";
    })) << (seen ? seen->describe() : "no audio metrics") << "\n" << process.out();
    // A fresh request after the loss: the engine still answers, and its beat count is back to 0.
    seen = audio_metrics(engine.port);
    ASSERT_TRUE(seen);  // and the engine keeps serving
    EXPECT_EQ(seen->device, "Disconnected: Monitor of Null Output");
    EXPECT_EQ(seen->beat_count, 0u);

    // Once the engine has stopped, with its broken stream, every report it made is written.
    EXPECT_EQ(process.stop(), 0) << process.out() << process.err();
    // Exactly one error line, although the stream failed and the library may report it repeatedly.
    EXPECT_EQ(occurrences(process.out(), "audio stream error"), 1u) << process.out();
    EXPECT_NE(process.out().find("device=\"Monitor of Null Output\""), std::string::npos);
}

// A sound server restarts (an interface plugged in, a session that recovers): the input follows
// it back, and the engine stops at once while it waits between tries.
TEST(AudioInput, ComesBackWhenTheSoundServerRestarts) {
    Engine engine;
    PulseServer pulse(engine.dir / "pulse");
    const fs::path clicks = engine.dir / "clicks.wav";
    write_click_track(clicks, 120.0, 90.0);
    // Each new server starts with nothing playing, so playback is started again and the sink is
    // awaited before the engine can hear anything.
    const auto play = [&] {
        pulse.play(clicks);
        return wait_until([&] { return pulse.sink_running(); });
    };
    ASSERT_TRUE(play());
    EngineProcess process = engine.serve();
    std::optional<AudioSeen> seen;
    // The engine must report the monitor device by name and at least two beats, so a stale
    // "available" from before a kill does not pass.
    const auto hearing = [&] {
        seen = audio_metrics(engine.port);
        return seen && seen->available && seen->device == PulseServer::MONITOR_NAME && seen->beat_count >= 2;
    };
    ASSERT_TRUE(wait_until(hearing, 40s)) << (seen ? seen->describe() : "no audio metrics") << "\n" << process.out();

    // Two kill and restart cycles. After cycle n, both the loss line and the recovery line must
    // appear exactly n times, so each cycle reports once.
    for (int restart = 1; restart <= 2; ++restart) {
        pulse.kill();
        ASSERT_TRUE(wait_until([&] {
            seen = audio_metrics(engine.port);
            return seen && !seen->available && seen->device == "Disconnected: Monitor of Null Output";
        })) << (seen ? seen->describe() : "no audio metrics") << "\n" << process.out();

        pulse.restart();
        ASSERT_TRUE(play());
        ASSERT_TRUE(wait_until(hearing, 30s))
            << "restart " << restart << ": " << (seen ? seen->describe() : "no audio metrics") << "\n" << process.out();
        EXPECT_EQ(occurrences(process.out(), "audio input lost; reopening"), static_cast<std::size_t>(restart))
            << process.out();
        EXPECT_EQ(occurrences(process.out(), "audio input available again"), static_cast<std::size_t>(restart))
            << process.out();
    }

    // Stopped while it waits for a server that does not come back.
    pulse.kill();
    ASSERT_TRUE(wait_until([&] {
        seen = audio_metrics(engine.port);
        return seen && !seen->available;
    }));
    // Waiting for a failed retry makes sure the stop below arrives while the engine is between
    // tries.
    ASSERT_TRUE(process.wait_for_output("audio input retry failed")) << process.out();
    EXPECT_EQ(process.stop(), 0) << process.out() << process.err();
    // One stream error per kill: two in the loop and this last one.
    EXPECT_EQ(occurrences(process.out(), "audio stream error"), 3u) << process.out();
}

TEST(AudioInput, WithoutAnySoundServerTheEngineRunsOnAndSaysWhy) {
    Engine engine;
    fs::create_directories(engine.dir / "home");
    // PULSE_SERVER points at a socket that does not exist. HOME and XDG_RUNTIME_DIR point at an
    // empty directory. JACK_NO_START_SERVER=1 keeps a JACK server from being started.
    const EnvChanges no_sound_server{{"PULSE_SERVER", "unix:" + (engine.dir / "no-such-socket").string()},
                                     {"HOME", (engine.dir / "home").string()},
                                     {"XDG_RUNTIME_DIR", (engine.dir / "home").string()},
                                     {"JACK_NO_START_SERVER", "1"}};
    const EnvChanges env = engine.env(no_sound_server);
    {
        // A machine with a sound card has a default input without any server.
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value->c_str(), 1);
        snd_lib_error_set_handler(&ignore_alsa_message);
        // Standard error's buffer is detached while RtAudio is built, which silences its messages,
        // and then restored.
        auto* saved = std::cerr.rdbuf(nullptr);
        RtAudio probe;
        std::cerr.rdbuf(saved);
        // A real device would give the engine a default input, so this case cannot happen here.
        if (probe.getDeviceCount() != 0) GTEST_SKIP() << "this machine has an audio device of its own";
    }

    EngineProcess process = engine.serve(no_sound_server);
    ASSERT_TRUE(process.wait_for_output("audio input unavailable; visuals continue without audio reactivity"))
        << process.out();
    EXPECT_NE(process.out().find("error=\"no default audio input device\""), std::string::npos) << process.out();
    std::optional<AudioSeen> seen;
    ASSERT_TRUE(wait_until([&] {
        seen = audio_metrics(engine.port);
        return seen && seen->device == "Unavailable: no default audio input device";
    })) << (seen ? seen->describe() : "no audio metrics") << "\n" << process.out();
    EXPECT_FALSE(seen->available);
    EXPECT_EQ(seen->beat_count, 0u);
    // The engine still answers HTTP after giving up on audio.
    EXPECT_EQ(http_request(engine.port, "GET", "/api/health").status, 200u);  // the engine goes on
}

}  // namespace
}  // namespace zinth::test
