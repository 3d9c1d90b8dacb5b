/*
 * Speaks blocking HTTP/1.1 and WebSocket with Boost.Beast to a server on 127.0.0.1. Each
 * connection is opened through connect_to_port and given a receive timeout. http_request and
 * raw_exchange each use one fresh connection that ends with the call. WsClient keeps its
 * io_context, stream and read buffer in a heap Impl, so the client can move while callbacks keep
 * pointers into it. WebSocket reads run the io_context for a bounded time; a read that does not
 * finish closes the socket, leaving the session unusable.
 */
#include "http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "wait.hpp"

namespace zinth::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Header names are compared and stored in lower case, so lookups need not match the server's
// capitals.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void set_receive_timeout(tcp::socket& socket, std::chrono::milliseconds limit) {
    const std::chrono::milliseconds timeout = scaled(limit);
    timeval tv{};
    // Splits milliseconds into a timeval, for example 1500 ms becomes 1 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Connects to 127.0.0.1:`port`. A connect that finds no local port free to come from (a network
// namespace of a handful of ports, the last connection's port not yet released) waits for one.
void connect_to_port(tcp::socket& socket, std::uint16_t port) {
    const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    wait_until([&] {
        // A failed connect leaves the socket open, so each attempt starts on a closed one.
        if (socket.is_open()) socket.close();
        socket.connect(server, ec);
        // Only address_not_available is retried; a refused connection or any other result ends the
        // wait at once.
        return ec != boost::system::errc::address_not_available;
    });
    // Whatever error the last attempt left is thrown.
    if (ec) throw boost::system::system_error(ec, "connect");
}

template <class Response>
HttpReply to_reply(const Response& res, std::string body) {
    HttpReply reply;
    reply.status = res.result_int();
    // Header names are lower-cased into a map, so when the server repeats a header, only its last
    // value is kept.
    for (const auto& field : res) reply.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    reply.body = std::move(body);
    return reply;
}

}  // namespace

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const Headers& headers, const std::string& body) {
    asio::io_context io;
    tcp::socket socket(io);
    connect_to_port(socket, port);
    set_receive_timeout(socket, std::chrono::seconds(30));

    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    // 11 means HTTP/1.1.
    req.version(11);
    // The default Host is set first, so a "Host" among `headers` replaces it, while any other
    // header is added even when it repeats a name.
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) {
        if (lower(name) == "host")
            req.set(http::field::host, value);
        else
            req.insert(name, value);
    }
    req.body() = body;
    // For POST and PUT this sets the length header even for an empty body. Other methods with no
    // body send no length header.
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    http::write(socket, req);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default body size limit, so large replies are read whole.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD reply can announce a Content-Length with no body following, so the parser is told not
    // to wait for one.
    if (method == "HEAD") parser.skip(true);
    // A receive under SO_RCVTIMEO can end with EINTR and nothing lost (the kernel does not restart
    // it, and Asio's blocking read passes it on); the parser keeps its place, so read on.
    for (;;) {
        beast::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec == asio::error::interrupted) continue;
        if (ec) throw beast::system_error(ec);
        break;
    }
    auto res = parser.release();
    return to_reply(res, res.body());
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    connect_to_port(socket, port);
    set_receive_timeout(socket, std::chrono::seconds(30));
    asio::write(socket, asio::buffer(bytes));
    // recv itself, not Asio's read: Asio waits again when the receive timeout passes.
    std::string reply;
    std::array<char, 4096> chunk;
    for (;;) {
        ssize_t n = ::recv(socket.native_handle(), chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // recv gives 0 when the server closes and a negative value when the receive timeout
        // passes. Either ends the exchange with what has arrived so far.
        if (n <= 0) return reply;
        reply.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// Lives on the heap so the control callback's pointer to `pongs` stays valid when a WsClient is
// moved.
struct WsClient::Impl {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
    std::size_t pongs = 0;
};

std::optional<WsClient> WsClient::connect(std::uint16_t port, const Headers& headers, HttpReply* refusal,
                                          const std::string& target) {
    auto impl = std::make_unique<Impl>();
    // Pongs are counted only while a read or the handshake runs the io_context, since control
    // frames are handled there.
    impl->ws.control_callback([pongs = &impl->pongs](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++*pongs;
    });
    auto& socket = impl->ws.next_layer();
    connect_to_port(socket, port);
    set_receive_timeout(socket, std::chrono::seconds(30));
    // set replaces a same-named header that the handshake already carries, instead of adding a
    // second one.
    impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    beast::error_code ec;
    // The asynchronous handshake also hands back a refusal's answer.
    impl->ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), target,
                             [&ec](beast::error_code e) { ec = e; });
    // Runs until the handshake's handler has fired. The restart lets later reads run the
    // io_context again.
    impl->io.run();
    impl->io.restart();
    if (ec) {
        // On a refusal, `res` holds the server's answer, such as its status and body.
        if (refusal) *refusal = to_reply(res, res.body());
        return std::nullopt;
    }
    WsClient client(std::move(impl));
    // Empty when the server chose no subprotocol.
    client.subprotocol_ = std::string(res[http::field::sec_websocket_protocol]);
    return client;
}

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

// One message, or nullopt when none came in time (the connection is closed then: a cut-off
// read leaves the stream unusable). Asio's blocking reads wait on past a receive timeout.
std::optional<beast::error_code> WsClient::read_for(std::chrono::milliseconds timeout) {
    // Cleared so that the buffer holds only the message this read receives.
    impl_->buffer.clear();
    std::optional<beast::error_code> result;
    impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    impl_->io.restart();
    // The read may stop unfinished when the time runs out; `result` is set only if its handler
    // ran.
    impl_->io.run_for(scaled(timeout));
    impl_->io.restart();
    if (result) return result;
    beast::error_code ignored;
    impl_->ws.next_layer().close(ignored);
    // The handler refers to the local `result`, so the aborted read must complete before this
    // function returns.
    impl_->io.run();  // the read ends, aborted
    impl_->io.restart();
    return std::nullopt;
}

std::string WsClient::read(std::chrono::milliseconds timeout) {
    auto ec = read_for(timeout);
    if (!ec) throw std::runtime_error("no message in time");
    if (*ec) throw beast::system_error(*ec);
    // A binary message is treated as an error by read.
    if (!impl_->ws.got_text()) throw std::runtime_error("expected a text message");
    return beast::buffers_to_string(impl_->buffer.data());
}

// Messages that arrive first are read and dropped. Any read error, including the server's normal
// close, counts as closed; only a timeout gives false.
bool WsClient::closed_by_server(std::chrono::milliseconds timeout) {
    for (;;) {
        auto ec = read_for(timeout);
        if (!ec) return false;
        if (*ec) return true;
    }
}

std::size_t WsClient::bytes_waiting() const {
    int n = 0;
    ::ioctl(impl_->ws.next_layer().native_handle(), FIONREAD, &n);
    return static_cast<std::size_t>(n);
}

std::uint16_t WsClient::close_code() const { return impl_->ws.reason().code; }

void WsClient::send_text(const std::string& text) {
    // The message type is a setting of the stream, so it is set before every write.
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(bytes));
}

// Sends a ping with an empty payload. Its pong shows up in pongs only after a later read has run.
void WsClient::ping() { impl_->ws.ping({}); }

std::size_t WsClient::pongs() const { return impl_->pongs; }

// Bypasses WebSocket framing, so the bytes reach the server exactly as given.
void WsClient::send_raw(const std::string& bytes) { asio::write(impl_->ws.next_layer(), asio::buffer(bytes)); }

void WsClient::close() {
    beast::error_code ec;
    // Errors are ignored, so closing an already ended session does not throw.
    impl_->ws.close(websocket::close_code::normal, ec);
}

}  // namespace zinth::test
