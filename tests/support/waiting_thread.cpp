/*
 * Lets a test see when its worker thread sleeps in the kernel by reading that thread's scheduler
 * state from /proc. The thread records its own tid before it runs the body and sets finished after
 * it, and wait_until_blocked polls both.
 */
#include "waiting_thread.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include "wait.hpp"

namespace zinth::test {
namespace {

// The scheduler's state of a thread of this process: 'R' running, 'S' or 'D' asleep.
char state_of(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold ')' or spaces, so the state is taken two characters
    // past the last ')': "12 (a) b) S 1" gives 'S'.
    const auto end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos || end_of_name + 2 >= line.size()) return '?';
    return line[end_of_name + 2];
}

}  // namespace

WaitingThread::WaitingThread(std::function<void()> body)
    : thread_([this, body = std::move(body)] {
          tid_ = ::gettid();
          body();
          finished_ = true;
      }) {}

bool WaitingThread::wait_until_blocked() {
    auto asleep = [&] {
        // tid_ stays 0 until the thread has started, so an unstarted thread never counts as
        // asleep.
        const pid_t tid = tid_;
        if (tid == 0) return false;
        const char state = state_of(tid);
        return state == 'S' || state == 'D';
    };
    wait_until([&] { return finished_ || asleep(); });
    // Checked again after the wait, so a body that returned in the meantime gives false.
    return !finished_ && asleep();
}

void WaitingThread::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace zinth::test
