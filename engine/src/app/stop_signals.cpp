#include "app/stop_signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

#include "core/thread.hpp"

namespace zinth::engine::app {
namespace {

// Written by the handler, read by the thread; made once per process, before any handler.
int g_signal_fd = -1;

void wake(int fd) {
    const std::uint64_t one = 1;
    // Nothing to do about a failure here; a full counter is still readable.
    [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
}

void on_stop_signal(int) {
    const int saved = errno;
    wake(g_signal_fd);
    errno = saved;
}

void install_handlers() {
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

// Until the thread's own stop: every wake-up that is not that stop is a signal.
void relay_signals(int fd, std::stop_source engine_stop, const std::stop_token& own) {
    std::stop_callback end(own, [fd] { wake(fd); });
    for (;;) {
        std::uint64_t count = 0;
        ssize_t n = ::read(fd, &count, sizeof count);
        if (own.stop_requested()) return;
        if (n == sizeof count) engine_stop.request_stop();
    }
}

}  // namespace

Result<StopSignals> StopSignals::install() {
    if (g_signal_fd < 0) {
        g_signal_fd = ::eventfd(0, EFD_CLOEXEC);
        if (g_signal_fd < 0)
            return fail(Error(std::generic_category().message(errno)).context("create stop-signal descriptor"));
        install_handlers();
    }
    StopSignals signals;
    ZINTH_TRY_ASSIGN_CONTEXT(signals.thread_,
                             spawn_named("zinth-stop-signals",
                                         [fd = g_signal_fd, source = signals.source_](std::stop_token own) {
                                             relay_signals(fd, source, own);
                                         }),
                             "spawn stop-signals thread");
    return signals;
}

}  // namespace zinth::engine::app
