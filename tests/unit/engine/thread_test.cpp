#include "core/thread.hpp"

#include "core/channel.hpp"
#include "wait.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::string os_name_of_this_thread() {
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    return buffer;
}

TEST(NamedThread, OsNameIsTheFirstFifteenBytesAndTheFullNameIsKept) {
    struct Case {
        std::string name;
        std::string os_name;
    };
    const Case cases[] = {
        {"zinth-autosave", "zinth-autosave"},
        {"zinth-osc-input", "zinth-osc-input"},  // exactly 15 bytes
        {"zinth-control-server", "zinth-control-s"},
        {"zinth-decoder-\xc3\xa9t\xc3\xa9", "zinth-decoder-"},  // never half a UTF-8 sequence
    };
    for (const Case& c : cases) {
        std::string seen_os, seen_full;
        auto thread = zinth::spawn_named(c.name, [&] {
            seen_os = os_name_of_this_thread();
            seen_full = zinth::current_thread_name();
        });
        ASSERT_TRUE(thread) << thread.error().what();
        thread->join();
        EXPECT_EQ(seen_os, c.os_name);
        EXPECT_EQ(seen_full, c.name);
    }
    EXPECT_EQ(zinth::current_thread_name(), "");
}

TEST(NamedThread, IsJoinedWhenItsHandleGoes) {
    auto [tx, rx] = zinth::channel::bounded<std::string>(1);
    std::atomic<bool> finished = false;
    {
        auto started = zinth::spawn_named("zinth-preview-encoder", [&, tx = tx] {
            (void)tx.try_send(os_name_of_this_thread() + "|" + zinth::current_thread_name());
            // Still working when the handle goes: the handle waits for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
        ASSERT_TRUE(started);
        EXPECT_EQ(*rx.recv_for(zinth::test::scaled(zinth::test::WAIT_LIMIT)), "zinth-preview-e|zinth-preview-encoder");
    }
    EXPECT_TRUE(finished);
}

// The one way owners stop their threads: the handle going requests a stop, which wakes a body
// waiting on its token, and joins it.
TEST(NamedThread, ItsHandleStopsABodyThatWaitsOnItsToken) {
    std::atomic<bool> waiting = false;
    std::atomic<bool> stopped = false;
    {
        auto started = zinth::spawn_named("zinth-test-waiter", [&](std::stop_token stop) {
            waiting = true;
            zinth::wait_for_stop(stop);
            stopped = true;
        });
        ASSERT_TRUE(started);
        ASSERT_TRUE(zinth::test::wait_until([&] { return waiting.load(); }));
    }
    EXPECT_TRUE(stopped);
}

// A back-off that waits on the token ends at the stop, not when its time is up.
TEST(NamedThread, ATimedWaitOnTheTokenEndsAtTheStopOrWhenItsTimeIsUp) {
    std::stop_source never;
    EXPECT_FALSE(zinth::wait_for_stop(never.get_token(), std::chrono::milliseconds(1)));
    std::atomic<bool> waiting = false;
    std::atomic<bool> stopped = false;
    {
        auto started = zinth::spawn_named("zinth-test-waiter", [&](std::stop_token stop) {
            waiting = true;
            stopped = zinth::wait_for_stop(stop, std::chrono::hours(1));
        });
        ASSERT_TRUE(started);
        ASSERT_TRUE(zinth::test::wait_until([&] { return waiting.load(); }));
    }
    EXPECT_TRUE(stopped);
}

}  // namespace
