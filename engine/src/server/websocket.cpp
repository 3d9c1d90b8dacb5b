#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <random>

#include "core/broadcast.hpp"
#include "core/log.hpp"
#include <boost/asio/steady_timer.hpp>
#include "server/beast.hpp"
#include "server/limits.hpp"
#include "server/log_target.hpp"
#include "server/origin.hpp"
#include "server/session_messages.hpp"

namespace zinth::engine::server {
namespace {

using namespace detail;
namespace websocket = beast::websocket;

constexpr std::size_t MESSAGE_LIMIT = 64u << 20;  // 64 MiB

// A session keeps a receive buffer this large from one message to the next; a larger one,
// grown for a large message, is given back.
constexpr std::size_t KEPT_BUFFER_CAPACITY = 64u << 10;

// A message this large is read on the blocking pool: reading it takes long enough to hold up
// the requests and sessions that share the runtime's threads.
constexpr std::size_t POOL_READ_SIZE = 64u << 10;

using state::ServerEvent;

// The bytes of one outgoing frame, shared with whatever else holds them.
using JsonText = std::shared_ptr<const std::string>;

// A message written for this session alone.
JsonText written(const broadcast::Message<ServerMessage>& message) {
    return std::make_shared<const std::string>(write_server_message(*message));
}

// A broadcast's JSON, written once for every session: shared, not copied.
JsonText shared_json(broadcast::Message<ServerEvent> event) {
    const std::string& json = event->json();
    return JsonText(std::move(event), &json);
}

// The opening-handshake conditions the WebSocket layer checks, so that a malformed handshake
// is refused by that layer before the origin is looked at.
bool acceptable_handshake(const http::request<http::empty_body>& req) {
    if (req.version() != 11 || req.method() != http::verb::get || req.count(http::field::host) == 0) return false;
    auto has_token = [&](http::field field, std::string_view token) {
        auto it = req.find(field);
        return it != req.end() && http::token_list{it->value()}.exists(bsv(token));
    };
    if (!has_token(http::field::connection, "upgrade") || !has_token(http::field::upgrade, "websocket")) return false;
    auto key = req.find(http::field::sec_websocket_key);
    auto version = req.find(http::field::sec_websocket_version);
    return key != req.end() && key->value().size() <= 24 && version != req.end() && version->value() == "13";
}

// Watches the client's frames as their bytes arrive, so that a frame over the frame limit, or
// one that the server's budget of unread bytes cannot hold, is refused; the WebSocket layer
// itself only bounds whole messages. Data frames hold their length of the budget until the
// session has read their message (`release`) or is gone.
//
// It also mends one gap of the layer: Beast 1.74 echoes every close code from 3000 up, while a
// peer may send at most 4999. Such a code is rewritten to 0, which Beast refuses like every
// other code a peer may not send: it closes with 1002 (protocol error).
class FrameScanner {
public:
    static constexpr std::uint64_t FRAME_LIMIT = 16u << 20;  // 16 MiB

    explicit FrameScanner(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
    FrameScanner(const FrameScanner&) = delete;
    FrameScanner& operator=(const FrameScanner&) = delete;
    ~FrameScanner() { budget_->release(reserved_); }

    void release(std::uint64_t bytes) {
        bytes = std::min(bytes, reserved_);
        reserved_ -= bytes;
        budget_->release(bytes);
    }
    void release_all() { release(reserved_); }

    struct Fed {
        bool refused = false;  // a frame header announces more than the limits allow
        std::size_t taken = 0;  // the rest, one byte, is the first of a close code: feed it again with the second
    };

    Fed feed(unsigned char* data, std::size_t size) {
        const std::size_t total = size;
        while (size > 0) {
            if (close_code_next_) {
                if (size < 2) return {false, total - size};
                close_code_next_ = false;
                const auto code = static_cast<std::uint16_t>(((data[0] ^ mask_[0]) << 8) | (data[1] ^ mask_[1]));
                if (code >= 5000) {
                    data[0] = mask_[0];
                    data[1] = mask_[1];
                }
            }
            if (payload_left_ > 0) {
                auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
                payload_left_ -= skip;
                data += skip;
                size -= skip;
                continue;
            }
            header_[header_size_++] = *data++;
            --size;
            if (header_size_ < 2 || header_size_ < header_length()) continue;
            std::uint64_t length = header_[1] & 0x7f;
            std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (extended > 0) {
                length = 0;
                for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | header_[2 + i];
            }
            if (length > FRAME_LIMIT) return {true, total - size};
            bool data_frame = (header_[0] & 0x08) == 0;
            if (data_frame && !reserve(length)) return {true, total - size};
            close_code_next_ = (header_[0] & 0x0f) == 0x8 && length >= 2;
            mask_ = {};
            if (header_[1] & 0x80) std::copy_n(header_.begin() + (header_size_ - 4), 4, mask_.begin());
            payload_left_ = length;
            header_size_ = 0;
        }
        return {false, total};
    }

private:
    bool reserve(std::uint64_t bytes) {
        if (!budget_->reserve(bytes)) return false;
        reserved_ += bytes;
        return true;
    }

    std::size_t header_length() const {
        std::uint8_t len = header_[1] & 0x7f;
        std::size_t n = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0);
        return n + ((header_[1] & 0x80) ? 4 : 0);
    }

    std::shared_ptr<ByteBudget> budget_;
    std::array<unsigned char, 14> header_{};
    std::size_t header_size_ = 0;
    std::uint64_t payload_left_ = 0;
    std::uint64_t reserved_ = 0;
    bool close_code_next_ = false;  // the payload that follows starts with a close code
    std::array<unsigned char, 4> mask_{};
};

// The connection under the WebSocket layer, with the frame limits applied to what it reads and
// a deadline on every write: a client that takes nothing for that long loses the connection.
// Bytes the HTTP side read past the upgrade request come first, as if read again. A refused
// frame goes on to the WebSocket layer after `refuse_frames` has made that layer refuse it, so
// that the client gets the close frame of a message too big.
class FrameLimitedStream {
public:
    using executor_type = beast::tcp_stream::executor_type;

    FrameLimitedStream(beast::tcp_stream stream, std::string already_read, std::shared_ptr<ByteBudget> unread_bytes,
                       std::chrono::milliseconds write_timeout)
        : next_(std::move(stream)),
          already_read_(std::move(already_read)),
          scanner_(std::move(unread_bytes)),
          write_timeout_(write_timeout),
          write_deadline_(next_.get_executor()) {}

    // `owner` keeps this stream alive: the deadline acts only while it is there.
    void set_owner(std::weak_ptr<void> owner, std::function<void()> refuse_frames) {
        owner_ = std::move(owner);
        refuse_frames_ = std::move(refuse_frames);
    }
    void release(std::uint64_t bytes) { scanner_.release(bytes); }
    // Nothing more is read: the budget held for this connection goes back at once.
    void stop_reading() {
        scanning_done_ = true;
        scanner_.release_all();
    }

    executor_type get_executor() { return next_.get_executor(); }
    beast::tcp_stream& next_layer() { return next_; }
    const beast::tcp_stream& next_layer() const { return next_; }

    // Reads into the first of the buffers only, which a read may always do.
    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                asio::mutable_buffer into = *asio::buffer_sequence_begin(buffers);
                if (!already_read_.empty() && !awaiting_close_code_) return replay(std::move(handler), into);
                // The first byte of a close code, held back, goes ahead of what arrives now.
                std::size_t held = asio::buffer_copy(into, asio::buffer(already_read_));
                already_read_.erase(0, held);
                awaiting_close_code_ = false;
                auto ex = asio::get_associated_executor(handler, next_.get_executor());
                next_.async_read_some(
                    into + held, asio::bind_executor(ex, [this, into, held, handler = std::move(handler)](
                                                             beast::error_code ec, std::size_t n) mutable {
                        n = ec ? 0 : scan(into, held + n);
                        std::move(handler)(ec, n);
                    }));
            },
            handler, buffers);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                write_started_ = Clock::now();
                writing_ = true;
                if (!watching_) watch_writes();
                auto ex = asio::get_associated_executor(handler, next_.get_executor());
                next_.async_write_some(buffers, asio::bind_executor(ex, [this, handler = std::move(handler)](
                                                                            beast::error_code ec, std::size_t n) mutable {
                                           writing_ = false;
                                           std::move(handler)(ec, n);
                                       }));
            },
            handler, buffers);
    }

    // Beast's blocking close path; the server closes asynchronously, so it may go unused.
    [[maybe_unused]] friend void teardown(beast::role_type role, FrameLimitedStream& s, beast::error_code& ec) {
        using beast::websocket::teardown;
        teardown(role, s.next_.socket(), ec);
    }
    template <class Handler>
    friend void async_teardown(beast::role_type role, FrameLimitedStream& s, Handler&& handler) {
        using beast::websocket::async_teardown;
        async_teardown(role, s.next_.socket(), std::forward<Handler>(handler));
    }

private:
    // Completes a read from the bytes held back, never inline: the caller expects its handler
    // to run after the initiating call has returned.
    template <class Handler>
    void replay(Handler handler, asio::mutable_buffer into) {
        std::size_t n = asio::buffer_copy(into, asio::buffer(already_read_));
        already_read_.erase(0, n);
        n = scan(into, n);
        auto ex = asio::get_associated_executor(handler, next_.get_executor());
        asio::post(ex, beast::bind_front_handler(std::move(handler), beast::error_code{}, n));
    }

    // Scans the `n` bytes read into `into` and gives how many of them the WebSocket layer gets:
    // all but the first byte of a close code that the read ends on, which waits for the second.
    std::size_t scan(asio::mutable_buffer into, std::size_t n) {
        if (scanning_done_) return n;
        auto* bytes = static_cast<unsigned char*>(into.data());
        FrameScanner::Fed fed = scanner_.feed(bytes, n);
        if (fed.refused) {
            scanning_done_ = true;
            if (refuse_frames_) refuse_frames_();
            return n;
        }
        if (fed.taken < n) {
            already_read_.insert(0, reinterpret_cast<const char*>(bytes) + fed.taken, n - fed.taken);
            // Alone, it must wait for the socket; followed by more, it goes with that.
            awaiting_close_code_ = already_read_.size() == n - fed.taken;
        }
        return fed.taken;
    }

    // Looks at the write in progress a few times per deadline, rather than arming a timer for
    // every write: a write that has waited longer than the deadline closes the connection.
    void watch_writes() {
        watching_ = true;
        write_deadline_.expires_after(write_timeout_ / 4);
        write_deadline_.async_wait([this, owner = owner_](beast::error_code ec) {
            auto alive = owner.lock();
            if (ec || !alive) return;  // the session is gone
            if (writing_ && Clock::now() - write_started_ >= write_timeout_) {
                beast::error_code ignored;
                next_.socket().close(ignored);
                return;
            }
            watch_writes();
        });
    }

    beast::tcp_stream next_;
    std::string already_read_;
    bool awaiting_close_code_ = false;  // already_read_ is only a close code's first byte
    FrameScanner scanner_;
    bool scanning_done_ = false;
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds write_timeout_;
    asio::steady_timer write_deadline_;
    Clock::time_point write_started_;
    bool writing_ = false;
    bool watching_ = false;
    std::weak_ptr<void> owner_;
    std::function<void()> refuse_frames_;
};

// One control session: the snapshot first, then client messages and broadcasts, one item at
// a time. At most one read and one item from the broadcast are held while the session works.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(beast::tcp_stream stream, ConnectionSlot slot, std::string already_read,
            std::shared_ptr<const ServerContext> context)
        : ws_(std::move(stream), std::move(already_read), context->unread_bytes, context->limits.progress_timeout),
          slot_(std::move(slot)),
          context_(std::move(context)),
          state_(context_->state),
          wakeups_(context_->wakeups),
          rng_(std::random_device{}()) {}

    void accept(http::request<http::empty_body> request, AnswerSent sent) {
        // Beast refuses the frame, with the close code of a message too big, when nothing may
        // follow the message read so far.
        ws_.next_layer().set_owner(weak_from_this(), [this] { ws_.read_message_max(1); });
        ws_.set_option(
            websocket::stream_base::timeout{context_->limits.progress_timeout, websocket::stream_base::none(), false});
        ws_.read_message_max(MESSAGE_LIMIT);
        ws_.auto_fragment(false);  // one message, one frame
        ws_.set_option(websocket::stream_base::decorator(
            [self = this](websocket::response_type& res) { self->handshake_status_ = res.result_int(); }));
        ws_.async_accept(request, [self = shared_from_this(), sent = std::move(sent)](beast::error_code ec) {
            sent(self->handshake_status_);
            if (ec) return;  // the layer has answered with its refusal
            self->start();
        });
    }

private:
    // A message stays in the receive buffer until the session takes it.
    struct Incoming {
        beast::error_code error;
        bool text = false;
    };

    void start() {
        resubscribe_and_send_snapshot([self = shared_from_this()] {
            self->read();
            self->pump();
        });
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->ended_) return;
            self->incoming_ = Incoming{ec, self->ws_.got_text()};
            self->pump();
        });
    }

    // Takes the next item when the session is idle; with both sources ready, either one with
    // even chances. The other stays held for a later round.
    void pump() {
        if (ended_ || busy_ || !events_) return;
        if (!event_) {
            auto next = events_->try_recv();
            if (next || next.error().kind != broadcast::RecvErrorKind::Empty) {
                event_ = std::move(next);
            } else if (!waker_armed_) {
                waker_armed_ = true;
                events_->set_waker([weak = weak_from_this(), ex = ws_.get_executor(), wakeups = wakeups_] {
                    wakeups->post(ex, [weak] {
                        if (auto self = weak.lock()) {
                            self->waker_armed_ = false;
                            self->pump();
                        }
                    });
                });
            }
        }
        if (!incoming_ && !event_) return;
        bool take_socket = incoming_ && (!event_ || std::bernoulli_distribution(0.5)(rng_));
        if (take_socket) {
            Incoming in = std::move(*incoming_);
            incoming_.reset();
            handle_incoming(std::move(in));
        } else {
            auto ev = std::move(*event_);
            event_.reset();
            handle_event(std::move(ev));
        }
    }

    using Taken = std::optional<Result<ClientMessage>>;

    // The message in the receive buffer, read in place (binary frames are not read).
    Taken read_buffered(bool text) const {
        if (!text) return std::nullopt;
        auto bytes = buffer_.data();
        return read_client_message(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    }

    // Empties the receive buffer, giving it back when a large message grew it, and reads on.
    void next_message() {
        const std::size_t size = buffer_.size();
        ws_.next_layer().release(size);
        buffer_.consume(size);
        if (buffer_.capacity() > KEPT_BUFFER_CAPACITY) buffer_.shrink_to_fit();
        read();
    }

    void handle_incoming(Incoming in) {
        if (in.error) {
            // A Close frame or the end of the stream ends the session quietly.
            std::uint64_t held_back = 0;
            if (in.error != websocket::error::closed && in.error != asio::error::eof &&
                in.error != http::error::end_of_stream && in.error != asio::error::operation_aborted &&
                context_->receive_error_log.allow(held_back))
                log::warn(LOG_TARGET, "websocket receive error", {{"error", in.error.message()}, {"suppressed", held_back}});
            return end();
        }
        if (in.text && buffer_.size() >= POOL_READ_SIZE) {
            // Nothing else of this session runs meanwhile: it stays busy until the message
            // has been handled, so its messages keep their order.
            busy_ = true;
            return asio::post(context_->blocking, [self = shared_from_this()] {
                Taken taken = self->read_buffered(true);
                asio::post(self->ws_.get_executor(), [self, taken = std::move(taken)]() mutable {
                    self->busy_ = false;
                    if (self->ended_) return;
                    self->next_message();
                    self->handle_message(std::move(taken));
                });
            });
        }
        Taken taken = read_buffered(in.text);
        next_message();
        handle_message(std::move(taken));
    }

    void handle_message(Taken taken) {
        if (!taken) return pump();  // binary frames are ignored
        auto message = std::move(*taken);
        if (!message)
            return send_json(written(invalid_message(message.error().what())),
                             [self = shared_from_this()] { self->pump(); });
        if (is_snapshot_request(*message)) return send_snapshot([self = shared_from_this()] { self->pump(); });
        // The change reaches every session, this one too, as the broadcast "controls" message.
        apply_client_command(state_, std::move(*message));
        pump();
    }

    void handle_event(std::expected<broadcast::Message<ServerEvent>, broadcast::RecvError> ev) {
        if (ev) {
            if (already_in_snapshot(**ev)) return pump();
            return send_json(shared_json(std::move(*ev)), [self = shared_from_this()] { self->pump(); });
        }
        if (ev.error().kind == broadcast::RecvErrorKind::Lagged) {
            log::warn(LOG_TARGET, "control client lagged behind", {{"skipped", ev.error().skipped}});
            // What the channel still holds is older than the snapshot that follows: drop it.
            return resubscribe_and_send_snapshot([self = shared_from_this()] { self->pump(); });
        }
        end();  // the channel is closed
    }

    // A "controls" message whose state the last snapshot already showed would roll the
    // client back: it was applied before the snapshot was taken.
    bool already_in_snapshot(const ServerMessage& message) const {
        auto* controls = std::get_if<ServerMessage::Controls>(&message.as_variant());
        return controls && controls->controls.revision <= snapshot_revision_;
    }

    void send_snapshot(std::function<void()> then) {
        auto snapshot = state_.snapshot();
        snapshot_revision_ = snapshot.controls.revision;
        send_json(written(snapshot_message(std::move(snapshot))), std::move(then));
    }

    // Subscribing before the snapshot is taken, so that every command applied after it is
    // delivered; those applied before it are in the snapshot and skipped when they come.
    void resubscribe_and_send_snapshot(std::function<void()> then) {
        events_.emplace(state_.events.subscribe());
        event_.reset();
        waker_armed_ = false;
        send_snapshot(std::move(then));
    }

    // Sends one message's JSON as a text frame, holding the bytes until the write is done; a
    // failed send ends the session without a word.
    void send_json(JsonText text, std::function<void()> then) {
        busy_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(*text),
                        [self = shared_from_this(), text, then = std::move(then)](beast::error_code ec, std::size_t) {
                            self->busy_ = false;
                            if (self->ended_) return;
                            if (ec) return self->end();
                            then();
                        });
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        ws_.next_layer().stop_reading();
        events_.reset();
        event_.reset();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    websocket::stream<FrameLimitedStream> ws_;
    ConnectionSlot slot_;
    std::shared_ptr<const ServerContext> context_;
    SharedState state_;
    std::shared_ptr<PostGate> wakeups_;
    unsigned handshake_status_ = 0;
    std::uint64_t snapshot_revision_ = 0;
    beast::flat_buffer buffer_{MESSAGE_LIMIT};  // no larger than one message can be
    std::optional<broadcast::Receiver<ServerEvent>> events_;
    std::optional<Incoming> incoming_;
    std::optional<std::expected<broadcast::Message<ServerEvent>, broadcast::RecvError>> event_;
    bool waker_armed_ = false;
    bool busy_ = false;
    bool ended_ = false;
    std::minstd_rand rng_;
};

}  // namespace

void detail::websocket(beast::tcp_stream stream, ConnectionSlot slot, http::request<http::empty_body> request,
                       std::string already_read, std::shared_ptr<const ServerContext> context, AnswerSent sent) {
    if (acceptable_handshake(request)) {
        auto origin = request.find(http::field::origin);
        std::optional<std::string_view> first_origin;
        if (origin != request.end()) first_origin = sv(origin->value());
        if (!trusted_origin(first_origin)) {
            auto conn = std::make_shared<beast::tcp_stream>(std::move(stream));
            auto res = std::make_shared<http::response<http::empty_body>>(http::status::forbidden, request.version());
            res->content_length(0);
            res->keep_alive(false);
            conn->expires_after(context->limits.progress_timeout);
            auto held = std::make_shared<ConnectionSlot>(std::move(slot));
            http::async_write(*conn, *res, [conn, res, held, sent = std::move(sent)](beast::error_code, std::size_t) {
                sent(403);
                beast::error_code ignored;
                conn->socket().shutdown(tcp::socket::shutdown_send, ignored);
            });
            return;
        }
    }
    std::make_shared<Session>(std::move(stream), std::move(slot), std::move(already_read), std::move(context))
        ->accept(std::move(request), std::move(sent));
}

}  // namespace zinth::engine::server
