#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <rtaudio/RtAudio.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "engine_process.hpp"
#include "pulse_server.hpp"
#include "temp_dir.hpp"
#include "text.hpp"

namespace zinth::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}

struct Engine {
    TempDir dir;
    std::uint16_t port = free_tcp_port();

    EnvChanges env() const {
        return {{"ZINTH_DATA_DIR", (dir / "data").string()},
                {"ZINTH_PORT", std::to_string(port)},
                {"ZINTH_OSC_BIND", "127.0.0.1:0"},
                {"ZINTH_UI_DIR", (dir / "ui").string()}};
    }
};

TEST(AudioInput, RecordsTheDefaultInputAndReportsItsLossOnce) {
    Engine engine;
    PulseServer pulse(engine.dir / "pulse");
    const fs::path clicks = engine.dir / "clicks.wav";
    write_click_track(clicks, 120.0, 30.0);
    pulse.play(clicks);
    // PulseAudio holds back a new recording for a while unless the sink is already playing.
    std::this_thread::sleep_for(2500ms);

    EngineProcess process(engine.dir.path(), engine.dir.path(), engine.env());
    ASSERT_TRUE(process.wait_for_output("audio input selected")) << process.out();
    const std::string out = process.out();
    EXPECT_NE(out.find("audio input selected device=\"Monitor of Null Output\" channels=2 sample_rate="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("sample_format=F32"), std::string::npos) << out;
    EXPECT_EQ(out.find("audio input unavailable"), std::string::npos) << out;

    // The sound server goes away: one report, however often the library repeats the failure.
    std::this_thread::sleep_for(1s);
    pulse.kill();
    ASSERT_TRUE(process.wait_for_output("audio stream error")) << process.out();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(occurrences(process.out(), "audio stream error"), 1u) << process.out();
    EXPECT_NE(process.out().find("device=\"Monitor of Null Output\""), std::string::npos);
}

TEST(AudioInput, WithoutAnySoundServerTheEngineRunsOnAndSaysWhy) {
    Engine engine;
    fs::create_directories(engine.dir / "home");
    EnvChanges env = engine.env();
    env.insert(env.end(), {{"PULSE_SERVER", "unix:" + (engine.dir / "no-such-socket").string()},
                           {"HOME", (engine.dir / "home").string()},
                           {"XDG_RUNTIME_DIR", (engine.dir / "home").string()},
                           {"JACK_NO_START_SERVER", "1"}});
    {
        // A machine with a sound card has a default input without any server.
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value->c_str(), 1);
        snd_lib_error_set_handler(&ignore_alsa_message);
        auto* saved = std::cerr.rdbuf(nullptr);
        RtAudio probe;
        std::cerr.rdbuf(saved);
        if (probe.getDeviceCount() != 0) GTEST_SKIP() << "this machine has an audio device of its own";
    }

    EngineProcess process(engine.dir.path(), engine.dir.path(), env);
    ASSERT_TRUE(process.wait_for_output("audio input unavailable; visuals continue without audio reactivity"))
        << process.out();
    EXPECT_NE(process.out().find("error=\"no default audio input device\""), std::string::npos) << process.out();
    // The engine goes on: its window's event loop still runs.
    EXPECT_FALSE(process.wait_exit(1s).has_value()) << process.out() << process.err();
}

}  // namespace
}  // namespace zinth::test
