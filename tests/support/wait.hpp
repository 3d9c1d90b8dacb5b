#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace zinth::test {

// How much longer than its written limit every wait of the tests may take: ZINTH_TEST_TIME_SCALE,
// a decimal number above 0 such as "3" or "2.5", so that a slow machine gets longer limits
// instead of failures. CTest's timeouts follow the same variable (tests/time_scale.cmake).
inline double time_scale() {
    static const double scale = [] {
        const char* text = std::getenv("ZINTH_TEST_TIME_SCALE");
        if (text == nullptr || *text == '\0') return double(ZINTH_TEST_DEFAULT_TIME_SCALE);
        double whole = 0, unit = 1;
        bool point = false, digits = false, valid = true;
        for (const char c : std::string_view(text)) {
            if (c == '.' && !point) {
                point = true;
            } else if (c >= '0' && c <= '9') {
                digits = true;
                if (point) unit /= 10;
                whole = whole * 10 + (c - '0');
            } else {
                valid = false;
            }
        }
        const double value = whole * unit;
        if (!valid || !digits || !(value > 0)) {
            std::fprintf(stderr, "ZINTH_TEST_TIME_SCALE must be a decimal number above 0, not \"%s\"\n", text);
            std::abort();
        }
        return value;
    }();
    return scale;
}

// The limit of a wait for something that is to happen: a minute, before the time scale, since it
// only ends the wait of a broken build and costs nothing when the wait succeeds.
inline constexpr std::chrono::milliseconds WAIT_LIMIT = std::chrono::seconds(60);

// `limit` stretched by the time scale.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double, std::milli>(limit) * time_scale());
}

// Polls `done` until it holds or the generous limit, scaled, passes; gives the last answer. The
// limit is only there so that a broken build fails instead of hanging: nothing is asserted about
// time. Helpers that take a limit scale it like this; a limit handed to the engine's own waits
// (a channel's recv_for, ...) is wrapped in scaled() by the test.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = WAIT_LIMIT) {
    auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zinth::test
