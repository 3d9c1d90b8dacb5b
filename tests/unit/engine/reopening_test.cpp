/*
 * Tests the audio-input reopening policy in Reopening: the wait before each retry, the metrics
 * published while no stream runs, the throttled log records about failed tries, and the detection
 * of a changed device choice. A Rig drives it with a settable clock and records every device text
 * that the metrics callback receives. Each test sets `now`, calls failed, running, lost or
 * next_wait in order, and compares the recorded texts and captured log records with what it
 * expects.
 */
#include "audio/reopening.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using zinth::Error;
using zinth::engine::audio::Reopening;
using zinth::engine::audio::TimePoint;

// Gives Reopening a clock that returns whatever `now` the test last set, so the timing of each
// failure is fully controlled; it starts at the TimePoint epoch.
struct Rig {
    TimePoint now{};
    std::vector<std::string> shown;  // device texts published, each with `available` false
    // The metrics callback checks that every published metric reports no audio and no beats, then
    // keeps only the device text for comparison.
    Reopening reopening{[this](zinth::protocol::AudioMetrics m) {
                            EXPECT_FALSE(m.available);
                            EXPECT_EQ(m.beat_count, 0u);
                            shown.push_back(m.device);
                        },
                        [this] { return now; }};
};

// Traced: three waits double from 500 to 1000 to 2000 ms and the fourth stays at the 2000 ms cap;
// running and then lost each put the next wait back to 500 ms.
TEST(Reopening, WaitsDoubleUpTo2sAndStartOverOnceAStreamRunsOrIsLost) {
    Rig rig;
    std::vector<long> waits;
    auto wait = [&] { waits.push_back(static_cast<long>(rig.reopening.next_wait().count())); };
    wait(), wait(), wait(), wait();
    rig.reopening.running("Mic");
    wait(), wait();
    rig.reopening.lost("Mic");
    wait();
    EXPECT_EQ(waits, (std::vector<long>{500, 1000, 2000, 2000, 500, 1000, 500}));
}

// Failures come at 0, 2, 4 and 5 s. Only the first is logged as unavailable, and a repeated error
// text republishes nothing. The retry record comes at 5 s, five seconds after the first report,
// and counts four tries. After lost, the failure at 6 s is logged at once with one try, and the
// metrics keep the Disconnected text.
TEST(Reopening, MetricsSayWhyWhileFailedTriesAreLoggedAtMostEvery5s) {
    zinth::test::LogCapture logs;
    Rig rig;
    const auto fail_at = [&](std::chrono::milliseconds at, const char* error) {
        rig.now = TimePoint{} + at;
        rig.reopening.failed(Error(error));
    };
    // No sound server at start-up: reported once, then tried again quietly.
    fail_at(0s, "no default audio input device");
    fail_at(2s, "no default audio input device");
    fail_at(4s, "start audio input stream");
    fail_at(5s, "start audio input stream");
    rig.reopening.running("Mic");
    // The server goes away and comes back: the metrics say "Disconnected" until it is back.
    rig.reopening.lost("Mic");
    fail_at(6s, "no default audio input device");
    fail_at(8s, "no default audio input device");
    rig.reopening.running("Mic");

    EXPECT_EQ(rig.shown, (std::vector<std::string>{"Unavailable: no default audio input device",
                                                   "Unavailable: start audio input stream", "Disconnected: Mic"}));
    const auto unavailable = logs.with_message("audio input unavailable; visuals continue without audio reactivity");
    ASSERT_EQ(unavailable.size(), 1u);
    EXPECT_EQ(zinth::test::field_text(unavailable[0], "error"), "no default audio input device");
    const auto retries = logs.with_message("audio input retry failed");
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(zinth::test::field_text(retries[0], "tries"), "4");
    EXPECT_EQ(zinth::test::field_text(retries[0], "error"), "start audio input stream");
    EXPECT_EQ(zinth::test::field_text(retries[1], "tries"), "1");
    EXPECT_EQ(logs.count("audio input lost; reopening"), 1u);
    const auto back = logs.with_message("audio input available again");
    ASSERT_EQ(back.size(), 2u);
    // The try count in each recovery record includes the successful try: four failures plus the
    // run give 5, and two failures after the loss plus the run give 3.
    EXPECT_EQ(zinth::test::field_text(back[0], "tries"), "5");
    EXPECT_EQ(zinth::test::field_text(back[1], "tries"), "3");
    EXPECT_EQ(zinth::test::field_text(back[1], "device"), "Mic");
}

// selection_changed is true only when the text differs from the one passed last, so the same
// device, rate and format seen on every retry is logged once.
TEST(Reopening, AChoiceOfDeviceIsLoggedOncePerChangeNotOncePerTry) {
    Rig rig;
    EXPECT_TRUE(rig.reopening.selection_changed("Mic 2 48000 F64"));
    EXPECT_FALSE(rig.reopening.selection_changed("Mic 2 48000 F64"));
    EXPECT_TRUE(rig.reopening.selection_changed("Mic 2 44100 F32"));
}

}  // namespace
