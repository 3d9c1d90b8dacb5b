/*
 * Runs the accept loop of the control server. Each accepted socket gets a strand of its own. It is
 * then either handed to serve_connection together with a slot counted against the context's
 * connection cap, or answered 503 by refuse_busy under a rate-limited warning. After any accepted
 * socket the loop arms the next accept. Transient accept errors re-arm it after a 50 ms timer. Any
 * other error ends the loop and goes to the failed callback. The Listener is owned only by the
 * handlers that capture it, so it lives exactly as long as an accept or retry is pending.
 */
#include "server/listener.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <string_view>

#include "core/log.hpp"
#include "server/connection.hpp"
#include "server/limits.hpp"
#include "server/log_target.hpp"

namespace zinth::engine::server::detail {
namespace {

// Reads and throws bytes away until the read fails: the client closes, or the one-second deadline
// set in refuse_busy expires. The captured shared pointers keep the stream and the buffer alive
// for the whole chain.
void discard_until_closed(std::shared_ptr<beast::tcp_stream> stream, std::shared_ptr<std::array<char, 512>> sink) {
    stream->async_read_some(asio::buffer(*sink), [stream, sink](beast::error_code ec, std::size_t) {
        if (!ec) discard_until_closed(stream, sink);
    });
}

// Answers a connection over the cap with 503 and closes it, reading what the client sent
// meanwhile so that the answer is not lost to a reset; all of it within a second.
void refuse_busy(tcp::socket socket) {
    // A fixed answer with no body that tells the client the connection will close.
    static constexpr std::string_view BUSY =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    // The deadline is set once and bounds the write and the draining reads together.
    stream->expires_after(std::chrono::seconds(1));
    asio::async_write(*stream, asio::buffer(BUSY.data(), BUSY.size()), [stream](beast::error_code ec, std::size_t) {
        if (ec) return;
        beast::error_code ignored;
        // Half-closes the sending side so that the client sees the end of the answer while its own
        // bytes are still drained.
        stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
        discard_until_closed(stream, std::make_shared<std::array<char, 512>>());
    });
}

// Accept errors that say nothing about the listener itself: the next accept may succeed.
bool transient_accept_error(const beast::error_code& ec) {
    // Any code not listed here is taken as a failure of the listener itself and ends the accept
    // loop.
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == std::errc::too_many_files_open_in_system || ec == std::errc::protocol_error ||
           ec == asio::error::connection_reset || ec == asio::error::interrupted;
}

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<const ServerContext> context,
             std::function<void(beast::error_code)> failed)
        : io_(io), acceptor_(std::move(acceptor)), retry_(io), context_(std::move(context)), failed_(std::move(failed)) {}

    void accept() {
        // The captured self keeps the Listener alive while the accept is pending. Each connection
        // runs on a new strand made from io_.
        acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                beast::error_code ignored;
                // A failure to set no-delay is ignored: the connection works without it.
                socket.set_option(tcp::no_delay(true), ignored);
                const std::size_t limit = self->context_->limits.max_connections;
                // Without a slot under limit, the connection is refused rather than served.
                auto slot = ConnectionSlot::take(self->context_->open_connections, limit);
                if (slot) {
                    serve_connection(std::move(socket), std::move(*slot), self->context_);
                } else {
                    std::uint64_t held_back = 0;
                    // allow sets held_back, which is logged as the number of suppressed warnings,
                    // so a flood of refusals yields few lines.
                    if (self->busy_log_.allow(held_back))
                        log::warn(LOG_TARGET, "too many control connections; refusing new ones",
                                  {{"limit", limit}, {"suppressed", held_back}});
                    refuse_busy(std::move(socket));
                }
                // Re-armed after refusals too, so a burst over the cap does not stop accepting.
                return self->accept();
            }
            // No new accept is started on this path: the loop ends here.
            if (!transient_accept_error(ec)) return self->failed_(ec);
            // Out of descriptors or similar: wait a moment instead of spinning.
            self->retry_.expires_after(std::chrono::milliseconds(50));
            // The wait's error is ignored, so the accept is retried even if the timer is
            // cancelled.
            self->retry_.async_wait([self](beast::error_code) { self->accept(); });
        });
    }

private:
    asio::io_context& io_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    std::shared_ptr<const ServerContext> context_;
    std::function<void(beast::error_code)> failed_;
    LogRateLimit busy_log_;
};

}  // namespace

void accept_connections(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<const ServerContext> context,
                        std::function<void(beast::error_code)> failed) {
    auto listener = std::make_shared<Listener>(io, std::move(acceptor), std::move(context), std::move(failed));
    // Posted, so the first accept starts only once io runs. Until then, the posted handler is the
    // one owner of the listener.
    asio::post(io, [listener] { listener->accept(); });
}

}  // namespace zinth::engine::server::detail
