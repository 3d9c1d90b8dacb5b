#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <thread>

namespace zinth::test {

// Runs `body` on a thread of its own and lets the test wait until that thread sleeps inside it
// (on a lock, a condition, a read), so that what the test does next is known to wake a waiter
// rather than to find its result ready. Joined when it goes.
class WaitingThread {
public:
    explicit WaitingThread(std::function<void()> body);
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;

    // True once the thread sleeps in the kernel while the body has not returned; false when the
    // body returned first.
    bool wait_until_blocked();
    bool finished() const { return finished_; }
    void join();

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> finished_{false};
    std::jthread thread_;
};

}  // namespace zinth::test
