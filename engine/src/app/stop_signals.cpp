#include "app/stop_signals.hpp"

#include <atomic>
#include <csignal>

namespace zinth::engine::app {
namespace {

std::atomic<bool> g_stop_signal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_stop_signal(int) { g_stop_signal.store(true); }

}  // namespace

void install_stop_signals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored by whoever started the engine (a background job, nohup) stays ignored.
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = &on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        // A hang-up often comes twice (from the closed terminal, then passed on by its shell);
        // the second must not cut the flush short.
        if (signal != SIGHUP) action.sa_flags |= SA_RESETHAND;
        ::sigaction(signal, &action, nullptr);
    }
}

bool stop_signal_received() { return g_stop_signal.load(); }

}  // namespace zinth::engine::app
