#pragma once

#include <chrono>
#include <thread>

namespace zinth::test {

// Polls `done` until it holds or the generous limit passes; gives the last answer. The limit is
// only there so that a broken build fails instead of hanging: nothing is asserted about time.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zinth::test
