/*
 * Runs the control server on its own thread and lets the owning handle query and stop it. spawn()
 * starts a thread that builds a Runtime, binds a loopback listener and then waits. The thread
 * publishes its progress through the shared Service (phase, bound port, listener failure) under
 * one mutex and condition variable. port() blocks on that phase, and stop() requests the thread's
 * stop token and joins it, which tears the runtime down before the phase becomes Stopped.
 */
#include "server/server.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "server/api.hpp"
#include "server/beast.hpp"
#include "server/listener.hpp"
#include "server/log_target.hpp"
#include "server/runtime.hpp"

namespace zinth::engine::server {

using namespace detail;

// What the handle and its thread share.
struct ControlServer::Service {
    // Starting lasts until the listener is bound or setup fails; only Listening carries a port.
    enum class Phase { Starting, Listening, Stopped };

    std::mutex mutex;
    std::condition_variable_any changed;
    Phase phase = Phase::Starting;
    std::uint16_t port = 0;
    // Set by the listener's callback on a runtime thread; having a value ends serve()'s wait.
    std::optional<beast::error_code> serving_failed;
    std::jthread thread;

    // Waiters are notified after the lock is released, so a woken waiter can take it at once.
    void enter(Phase next, std::uint16_t bound = 0) {
        {
            std::lock_guard lock(mutex);
            phase = next;
            port = bound;
        }
        changed.notify_all();
    }

    void listener_failed(beast::error_code ec) {
        {
            std::lock_guard lock(mutex);
            serving_failed = ec;
        }
        changed.notify_all();
    }

    // Serves until asked to stop or until the listener fails; the error of a failure.
    Result<void> serve(Runtime& runtime, SharedState state, std::filesystem::path ui_dir, std::uint16_t requested,
                       const ServerLimits& limits, const std::stop_token& stop) {
        // Thumbnails are served from ".thumbnails" under the media root.
        auto context = std::make_shared<const ServerContext>(
            state, std::move(ui_dir), state.media.root() / ".thumbnails", *runtime.blocking, runtime.wakeups, limits);

        beast::error_code ec;
        tcp::acceptor acceptor(runtime.io);
        // Each setup step runs only when the one before it succeeded, so the code reported is that
        // of the first failure.
        tcp::endpoint endpoint(asio::ip::address_v4::loopback(), requested);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(io_error_text(ec));
        // When port 0 was requested, this is where the chosen port is learned.
        const std::uint16_t bound = acceptor.local_endpoint(ec).port();

        log::info(LOG_TARGET, "control server listening", {{"port", bound}});
        enter(Phase::Listening, bound);
        accept_connections(runtime.io, std::move(acceptor), context,
                           [this](beast::error_code e) { listener_failed(e); });

        // Returns when stop() requests the stop token or the listener reports a failure. The lock
        // is released when serve() returns, before run() resets the runtime, because the
        // listener's callback takes this mutex.
        std::unique_lock lock(mutex);
        changed.wait(lock, stop, [&] { return serving_failed.has_value(); });
        if (serving_failed) return fail(io_error_text(*serving_failed));
        return ok();
    }

    void run(SharedState state, std::filesystem::path ui_dir, std::uint16_t requested, const ServerLimits& limits,
             const std::stop_token& stop) {
        auto started = Runtime::start();
        if (!started) {
            report_thread_failure(std::move(started.error()).context("create control-server runtime"));
            // Waiters in port() are released with no port even when the runtime never started.
            return enter(Phase::Stopped);
        }
        std::unique_ptr<Runtime> runtime = std::move(*started);
        auto served = serve(*runtime, std::move(state), std::move(ui_dir), requested, limits, stop);
        if (!served) log::error(LOG_TARGET, "control server stopped", {{"error", served.error().what()}});
        // Reset before Stopped is entered, so that Stopped is reached only after every worker and
        // pool thread has been joined.
        runtime.reset();
        enter(Phase::Stopped);
    }
};

Result<ControlServer> ControlServer::spawn(SharedState state, std::filesystem::path ui_dir, std::uint16_t port,
                                           ServerLimits limits) {
    auto service = std::make_unique<Service>();
    // The thread holds a raw Service pointer: the handle owns the Service, and stop() joins the
    // thread before the Service can be destroyed.
    auto body = [s = service.get(), state = std::move(state), ui_dir = std::move(ui_dir), port,
                 limits](std::stop_token stop) mutable {
        s->run(std::move(state), std::move(ui_dir), port, limits, stop);
    };
    ZINTH_TRY_ASSIGN(service->thread, spawn_named("zinth-control-server", std::move(body)));
    return ControlServer(std::move(service));
}

ControlServer::ControlServer(std::unique_ptr<Service> service) : service_(std::move(service)) {}
ControlServer::ControlServer(ControlServer&&) noexcept = default;

// The current server is stopped and joined before it is replaced; the moved-from handle is left
// empty, so its stop() and port() do nothing.
ControlServer& ControlServer::operator=(ControlServer&& other) noexcept {
    if (this != &other) {
        stop();
        service_ = std::move(other.service_);
    }
    return *this;
}

ControlServer::~ControlServer() { stop(); }

std::optional<std::uint16_t> ControlServer::port() const {
    if (!service_) return std::nullopt;
    std::unique_lock lock(service_->mutex);
    // The caller blocks until the thread leaves Starting, which happens after a successful bind
    // and also after a failed start or bind.
    service_->changed.wait(lock, [&] { return service_->phase != Service::Phase::Starting; });
    if (service_->phase != Service::Phase::Listening) return std::nullopt;
    return service_->port;
}

void ControlServer::stop() {
    if (!service_) return;
    service_->thread.request_stop();
    // A second call finds the thread already joined and does nothing.
    if (service_->thread.joinable()) service_->thread.join();
}

}  // namespace zinth::engine::server
