#pragma once

// Private to the control server's .cpp files: Boost.Beast is heavy, keep it out of every
// header that other modules include.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/answer.hpp"
#include "server/limits.hpp"
#include "server/server.hpp"

namespace zinth::engine::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Lets threads outside the runtime post to it only while it runs: a broadcast wakes a session
// from the sending thread, which may be anywhere in the engine while the server is torn down.
class PostGate {
public:
    template <class Executor, class Handler>
    void post(const Executor& executor, Handler&& handler) {
        std::lock_guard lock(mutex_);
        if (open_) asio::post(executor, std::forward<Handler>(handler));
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    bool open_ = true;
};

// One of the open connections that the cap counts; held from the accept to the end of the
// connection, by the session once the connection is upgraded.
class ConnectionSlot {
public:
    using Count = std::shared_ptr<std::atomic<std::size_t>>;

    // A slot when fewer than `limit` are taken.
    static std::optional<ConnectionSlot> take(const Count& count, std::size_t limit) {
        std::size_t open = count->load();
        do {
            if (open >= limit) return std::nullopt;
        } while (!count->compare_exchange_weak(open, open + 1));
        return ConnectionSlot(count);
    }

    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
        if (this != &other) {
            release();
            count_ = std::move(other.count_);
        }
        return *this;
    }
    ~ConnectionSlot() { release(); }

private:
    explicit ConnectionSlot(Count count) : count_(std::move(count)) {}
    void release() {
        if (count_) count_->fetch_sub(1);
        count_.reset();
    }
    Count count_;
};

// Bytes held against a limit by many holders at once (the sessions' unread frames): each takes
// its share before it holds the bytes and gives it back when they are gone.
class ByteBudget {
public:
    explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}

    // False, taking nothing, when `bytes` more would pass the limit.
    bool reserve(std::uint64_t bytes) {
        std::uint64_t held = held_.load();
        do {
            if (held + bytes > limit_) return false;
        } while (!held_.compare_exchange_weak(held, held + bytes));
        return true;
    }
    void release(std::uint64_t bytes) { held_.fetch_sub(bytes); }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> held_{0};
};

// Lets a warning that any client can provoke through at most once a second; the next one
// tells how many were held back meanwhile.
class LogRateLimit {
public:
    // True when this one may be logged; `held_back` is then the number suppressed before it.
    bool allow(std::uint64_t& held_back) {
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto next = next_.load();
        if (now < next || !next_.compare_exchange_strong(next, now + INTERVAL.count())) {
            held_.fetch_add(1);
            return false;
        }
        held_back = held_.exchange(0);
        return true;
    }

private:
    static constexpr std::chrono::steady_clock::duration INTERVAL = std::chrono::seconds(1);
    std::atomic<std::chrono::steady_clock::rep> next_{0};
    std::atomic<std::uint64_t> held_{0};
};

// What every connection of one server shares: the state it hands to handlers (each request
// copies it), the two static directories, the pool for work that blocks, the server's limits,
// the count of open connections, the budget of the sessions' unread bytes and the limit on
// their receive warnings.
struct ServerContext {
    SharedState state;
    std::filesystem::path ui_dir;
    std::filesystem::path thumbnail_dir;
    asio::thread_pool& blocking;
    std::shared_ptr<PostGate> wakeups;
    ServerLimits limits;
    ConnectionSlot::Count open_connections = std::make_shared<std::atomic<std::size_t>>(0);
    // Shared with each session's frame scanner, which gives its bytes back after the session
    // has let go of the context.
    std::shared_ptr<ByteBudget> unread_bytes = std::make_shared<ByteBudget>(limits.unread_bytes);
    // Session receive errors are the clients' doing: one line a second at most for this server.
    mutable LogRateLimit receive_error_log;
};

// Beast 1.74 has its own string_view.
inline std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
inline beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

using HeaderParser = http::request_parser<http::empty_body>;

// The most a request body may hold (2 GiB).
inline constexpr std::uint64_t BODY_LIMIT = std::uint64_t{1} << 31;

// A declared length over the limit.
inline bool declares_oversized_body(const HeaderParser& parser) {
    return parser.content_length() && *parser.content_length() > BODY_LIMIT;
}

// Called exactly once with the status of the answer that left (101 for an accepted upgrade).
using AnswerSent = std::function<void(unsigned status)>;

// GET /api/ws: checks the handshake and the origin, answers, and on success runs the control
// session on the connection. `already_read` holds the bytes read past the request.
void websocket(beast::tcp_stream stream, ConnectionSlot slot, http::request<http::empty_body> request,
               std::string already_read, std::shared_ptr<const ServerContext> context, AnswerSent sent);

// POST /api/media/import: reads the body through `parser` and hands its answer to `done`,
// on the connection's executor.
void import_media(std::shared_ptr<const ServerContext> context, beast::tcp_stream& stream,
                  beast::flat_buffer& buffer, HeaderParser& parser, std::function<void(Answer)> done);

}  // namespace zinth::engine::server::detail
