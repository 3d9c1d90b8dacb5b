#include "audio/stream_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using zinth::engine::audio::StreamClock;
using TimePoint = StreamClock::TimePoint;

constexpr TimePoint START{std::chrono::seconds(50)};

// How far from `expected` the clock puts a frame, in microseconds.
double off_us(TimePoint got, TimePoint expected) {
    return std::chrono::duration<double, std::micro>(got - expected).count();
}

TEST(StreamClock, LateCallbacksDoNotMoveTheFramesTimes) {
    StreamClock clock(48000.0f);
    // 480-frame buffers (10 ms) whose callbacks come 3, 0, 2 and 1 ms late. Between the earliest
    // arrivals the anchor creeps up by 200 ppm of the time passed.
    const std::chrono::milliseconds late[] = {3ms, 0ms, 2ms, 1ms};
    for (int k = 0; k < 4; ++k) clock.arrive(START + 10ms * k + late[k], 480);
    EXPECT_EQ(clock.position(), 3u * 480u);
    EXPECT_NEAR(off_us(clock.time_of(0), START), 0.0, 5.0);
    EXPECT_NEAR(off_us(clock.time_of(3 * 480 + 240), START + 35ms), 0.0, 5.0);
}

TEST(StreamClock, FollowsASlowerDeviceClockAndJumpsOverLostFrames) {
    StreamClock slow(44100.0f);
    // The device's second lasts 100 ppm longer than the monotonic one: the anchor keeps up.
    for (int k = 0; k < 20000; ++k) {
        const auto sounded = std::chrono::nanoseconds(static_cast<std::int64_t>(k * 441 * 1e9 / 44100.0 * 1.0001));
        slow.arrive(START + sounded, 441);
        EXPECT_LE(START + sounded - slow.time_of(slow.position()), 1ms) << k;
    }

    StreamClock gap(48000.0f);
    gap.arrive(START, 480);
    gap.arrive(START + 10ms, 480);
    gap.arrive(START + 510ms, 480);  // 490 ms of frames never came
    EXPECT_EQ(gap.time_of(gap.position()), START + 510ms);
}

}  // namespace
