#include "server/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <unistd.h>
#include <vector>

#include "core/log.hpp"
#include "server/api.hpp"
#include "server/limits.hpp"
#include "server/log_target.hpp"
#include "server/origin.hpp"
#include "server/router.hpp"
#include "server/static_files.hpp"

namespace zinth::engine::server::detail {
namespace {

std::string version_text(unsigned version) {
    switch (version) {
    case 10: return "HTTP/1.0";
    case 11: return "HTTP/1.1";
    default: return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
    }
}

double millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool bodyless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// A static file is sent in pieces of this size, each read on the blocking pool.
constexpr std::size_t FILE_CHUNK = 64 * 1024;

// Every Host field must name a loopback host; a request without one is served.
bool addressed_to_loopback(const http::request_header<>& req) {
    auto [first, last] = req.equal_range(http::field::host);
    return std::all_of(first, last, [](const auto& field) { return trusted_host(sv(field.value())); });
}

// One HTTP/1.1 connection: reads a request header, routes it, answers, and goes on with the
// next request while the connection is kept alive. Runs on its own strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, ConnectionSlot slot, std::shared_ptr<const ServerContext> context)
        : stream_(std::move(socket)), slot_(std::move(slot)), context_(std::move(context)) {}

    void start() { read_header(); }

private:
    // The request's line as the request log tells it.
    struct RequestLine {
        std::string method;
        std::string uri;
        std::string version;
        std::chrono::steady_clock::time_point start;
    };

    void read_header() {
        // From the connection's start or its previous answer: a client that trickles its header
        // byte by byte cannot hold the descriptor for ever.
        stream_.expires_after(context_->limits.header_timeout);
        parser_.emplace();
        // A declared length over the limit is refused after routing, so that the import can
        // answer it in its own terms; bodies of unknown length are counted as they arrive.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        stream_.expires_never();  // what follows has deadlines on its own progress
        if (ec) {
            // A request that breaks HTTP's rules gets a bare refusal before the connection ends;
            // one closed between requests or broken off gets nothing.
            bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
            if (!malformed) return close();
            keep_alive_ = false;
            head_ = false;
            request_seen_ = false;
            return answer(Answer::empty(ec == http::error::header_limit ? 431 : 400));
        }
        request_seen_ = true;
        auto& req = parser_->get();
        line_ = RequestLine{std::string(sv(req.method_string())), std::string(sv(req.target())), version_text(req.version()),
                            std::chrono::steady_clock::now()};
        version_ = req.version();
        head_ = req.method() == http::verb::head;
        keep_alive_ = req.keep_alive();
        log::debug(HTTP_LOG_TARGET, "started processing request",
                   {{"method", line_.method}, {"uri", line_.uri}, {"version", line_.version}});
        if (!addressed_to_loopback(req)) {
            // A page on another host name that resolves here (DNS rebinding) reads nothing.
            keep_alive_ = false;
            return answer(Answer::empty(403));
        }

        std::string_view target = sv(req.target());
        std::string_view path = target.substr(0, target.find('?'));
        std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};
        path_ = std::string(path);
        query_ = std::string(query);
        parser_->body_limit(BODY_LIMIT);
        auto routed = route_request(sv(req.method_string()), path_);
        if (routed.route != Route::MediaImport && declares_oversized_body(*parser_)) {
            keep_alive_ = false;
            return answer(Answer::empty(413));
        }
        if (!routed.method_allowed) {
            Answer a = Answer::empty(405);
            a.headers.emplace_back("Allow", std::string(routed.allow));
            return drain_then_answer(std::move(a));
        }
        switch (routed.route) {
        case Route::Health: return drain_then_answer(health(context_->state));
        case Route::State: return drain_then_answer(get_state(context_->state));
        case Route::Preview: return drain_then_answer(get_preview(context_->state));
        case Route::WebSocket: return upgrade();
        case Route::MediaImport:
            // The import may answer before the body has been read: the connection ends then.
            keep_alive_ = false;
            return detail::import_media(context_, stream_, buffer_, *parser_,
                                        [self = shared_from_this()](Answer a) { self->answer(std::move(a)); });
        case Route::Thumbnails: return serve_directory(context_->thumbnail_dir, routed.service_path);
        case Route::ControlSurface: return serve_directory(context_->ui_dir, routed.service_path);
        }
    }

    void upgrade() {
        // The connection leaves this object; the session answers the handshake itself. Bytes
        // the client sent right behind the request already belong to the session.
        auto line = line_;
        std::string already_read = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        detail::websocket(std::move(stream_), std::move(slot_), parser_->release(), std::move(already_read), context_,
                          [line](unsigned status) { log_finished(line, status); });
    }

    void serve_directory(const std::filesystem::path& root, std::string_view service_path) {
        // The lookup and the read touch the disk: on the blocking pool, then back on the strand.
        drain_body([self = shared_from_this(), root, service = std::string(service_path)]() {
            asio::post(self->context_->blocking, [self, root, service]() {
                StaticRequest request{self->line_.method, service, self->path_, self->query_};
                Answer a = serve_static(root, request);
                asio::post(self->stream_.get_executor(),
                           [self, a = std::move(a)]() mutable { self->answer(std::move(a)); });
            });
        });
    }

    void drain_then_answer(Answer a) {
        drain_body([self = shared_from_this(), a = std::move(a)]() mutable { self->answer(std::move(a)); });
    }

    // Reads and drops a body that nothing here reads, so the next request starts in place.
    void drain_body(std::function<void()> then) {
        if (parser_->is_done()) return then();
        drain_.emplace(std::move(*parser_));
        drain_->body_limit(BODY_LIMIT);
        drain_next(std::move(then));
    }

    void drain_next(std::function<void()> then) {
        if (drain_->is_done()) return then();
        drain_->get().body().data = scratch_.data();
        drain_->get().body().size = scratch_.size();
        stream_.expires_after(context_->limits.progress_timeout);
        http::async_read_some(stream_, buffer_, *drain_,
                              [self = shared_from_this(), then = std::move(then)](beast::error_code ec, std::size_t) mutable {
                                  if (ec == http::error::need_buffer) ec = {};
                                  if (ec == beast::error::timeout) return self->close();
                                  if (ec) {
                                      // A body that breaks off or exceeds the limit ends the connection.
                                      self->keep_alive_ = false;
                                      return self->answer(Answer::empty(ec == http::error::body_limit ? 413 : 400));
                                  }
                                  self->drain_next(std::move(then));
                              });
    }

    void answer(Answer a) {
        answer_ = std::move(a);
        auto res = std::make_unique<http::response<http::span_body<const char>>>();
        res->version(version_);
        res->result(answer_.status);
        for (const auto& [name, value] : answer_.headers) res->insert(name, value);
        res->body() = {answer_.body.data(), answer_.body.size()};
        if (!bodyless_status(answer_.status))
            res->content_length(answer_.length_declared ? answer_.declared_length : answer_.body.size());
        res->keep_alive(keep_alive_);
        response_ = std::move(res);
        serializer_.emplace(*response_);
        const bool header_only = head_ || bodyless_status(answer_.status) || answer_.file >= 0;
        serializer_->split(header_only);
        write_some(header_only);
    }

    // Writes the answer piece by piece, each with its own deadline: a client that takes
    // nothing for that long loses the connection, a slow one that keeps taking does not.
    void write_some(bool header_only) {
        stream_.expires_after(context_->limits.progress_timeout);
        http::async_write_some(stream_, *serializer_, [self = shared_from_this(), header_only](beast::error_code ec, std::size_t) {
            if (ec) return self->on_written(ec);
            if (!(header_only ? self->serializer_->is_header_done() : self->serializer_->is_done()))
                return self->write_some(header_only);
            if (self->answer_.file >= 0 && !self->head_) return self->send_file(0);
            self->on_written({});
        });
    }

    // Streams the body of a file answer from `offset` on, one chunk in memory at a time.
    void send_file(std::size_t offset) {
        if (offset >= answer_.declared_length) return on_written({});
        if (file_chunk_.empty()) file_chunk_.resize(FILE_CHUNK);
        asio::post(context_->blocking, [self = shared_from_this(), offset] {
            std::size_t want = std::min(self->file_chunk_.size(), self->answer_.declared_length - offset);
            ssize_t n;
            do {
                n = ::pread(self->answer_.file, self->file_chunk_.data(), want, static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            asio::post(self->stream_.get_executor(), [self, offset, n] { self->send_chunk(offset, n); });
        });
    }

    void send_chunk(std::size_t offset, ssize_t n) {
        if (n <= 0) {
            // The file shrank or cannot be read: the declared length can no longer be kept.
            log::error(HTTP_LOG_TARGET, "response body failed",
                       {{"method", line_.method}, {"uri", line_.uri}, {"latency_ms", millis_since(line_.start)}});
            keep_alive_ = false;
            return on_written(asio::error::eof);
        }
        stream_.expires_after(context_->limits.progress_timeout);
        asio::async_write(stream_, asio::buffer(file_chunk_.data(), static_cast<std::size_t>(n)),
                          [self = shared_from_this(), offset](beast::error_code ec, std::size_t written) {
                              if (ec) return self->on_written(ec);
                              self->send_file(offset + written);
                          });
    }

    void on_written(beast::error_code ec) {
        if (request_seen_) log_finished(line_, answer_.status);
        serializer_.reset();
        response_.reset();
        answer_ = {};
        drain_.reset();
        file_chunk_ = {};
        if (ec || !keep_alive_) return close();
        read_header();
    }

    static void log_finished(const RequestLine& line, unsigned status) {
        double latency = millis_since(line.start);
        log::debug(HTTP_LOG_TARGET, "finished processing request",
                   {{"method", line.method}, {"uri", line.uri}, {"version", line.version}, {"status", status},
                    {"latency_ms", latency}});
        if (status >= 500)
            log::error(HTTP_LOG_TARGET, "response failed",
                       {{"method", line.method}, {"uri", line.uri}, {"version", line.version}, {"status", status},
                        {"latency_ms", latency}});
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;
    ConnectionSlot slot_;
    std::shared_ptr<const ServerContext> context_;
    beast::flat_buffer buffer_;
    std::optional<HeaderParser> parser_;
    std::optional<http::request_parser<http::buffer_body>> drain_;
    std::array<char, 16384> scratch_{};
    RequestLine line_;
    std::string path_;
    std::string query_;
    unsigned version_ = 11;
    bool request_seen_ = false;  // a request was read and is logged
    bool head_ = false;
    bool keep_alive_ = true;
    Answer answer_;
    std::unique_ptr<http::response<http::span_body<const char>>> response_;
    std::optional<http::response_serializer<http::span_body<const char>>> serializer_;
    std::vector<char> file_chunk_;
};

}  // namespace

void serve_connection(tcp::socket socket, ConnectionSlot slot, std::shared_ptr<const ServerContext> context) {
    std::make_shared<Connection>(std::move(socket), std::move(slot), std::move(context))->start();
}

}  // namespace zinth::engine::server::detail
