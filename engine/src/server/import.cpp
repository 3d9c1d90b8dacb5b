#include <boost/asio/post.hpp>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "media/library.hpp"
#include "media/probe.hpp"
#include "server/api.hpp"
#include "server/beast.hpp"
#include "server/limits.hpp"
#include "server/multipart.hpp"
#include "server/origin.hpp"
#include "zinth/protocol/messages.hpp"

namespace zinth::engine::server {
namespace {

using namespace detail;
namespace fs = std::filesystem;
using Event = MultipartReader::Event;

// How much of the body one socket read takes at most, and how much content gathers before it
// is written. Every read and every write is a round trip through the runtime's threads, which
// costs far more than the copies, so both are large; together they bound the upload's memory.
// Reads start small and grow while they come back full, so that an upload that stalls holds
// little.
constexpr std::size_t FIRST_READ = 16 * 1024;
constexpr std::size_t READ_CHUNK = 1024 * 1024;
constexpr std::size_t WRITE_CHUNK = 1024 * 1024;

std::error_code last_error() { return {errno, std::system_category()}; }

IoResult<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// What the blocking step of an import gives back: one of four outcomes, each answered with its
// own status, so a status struct and not a Result.
struct Processed {
    std::optional<protocol::MediaClip> clip;
    std::optional<std::string> rejection;     // the tools could not read the upload (415)
    std::optional<std::error_code> io_error;  // the upload could not be moved into place (500)
    std::optional<std::string> failure;       // the step broke off with an unexpected failure (500)

    static Processed accepted(protocol::MediaClip clip) { return {std::move(clip), {}, {}, {}}; }
    static Processed rejected(std::string reason) { return {{}, std::move(reason), {}, {}}; }
    static Processed not_moved(std::error_code error) { return {{}, {}, error, {}}; }
    static Processed broken_off(std::string what) { return {{}, {}, {}, std::move(what)}; }
};

// Probes the upload and makes its thumbnail, both within one deadline, then moves it into
// place and enters it into the library. Nothing of a refused upload is left behind.
Processed accept_upload(media::MediaLibrary& media, const media::PendingImport& import, const fs::path& temporary) {
    const auto until = std::chrono::steady_clock::now() + media::probe_deadline();
    auto left = [&] {
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    auto answer = media::ask_ffprobe(temporary, import.name, left());
    auto clip = answer ? media::clip_from_answer(*answer, temporary, import.id, import.name)
                       : Result<protocol::MediaClip>(fail(std::move(answer.error())));
    if (!clip) {
        ::unlink(temporary.c_str());
        return Processed::rejected(clip.error().what());
    }
    media::ThumbnailResult thumbnail = media.ensure_thumbnail(*clip, media::chosen_stream(*answer), left());
    if (thumbnail.outcome == media::ThumbnailResult::Outcome::Failed) {
        ::unlink(temporary.c_str());
        return Processed::rejected("FFmpeg could not generate thumbnail: " + thumbnail.reason);
    }
    if (!thumbnail.exists()) clip->thumbnail_url.clear();
    if (::rename(temporary.c_str(), import.path.c_str()) != 0) {
        const std::error_code failed = last_error();
        ::unlink(temporary.c_str());
        ::unlink((media.thumbnail_dir() / (import.id + ".jpg")).c_str());
        return Processed::not_moved(failed);
    }
    clip->path = unicode::lossy_utf8(import.path.native());
    media.finish_import(*clip);
    return Processed::accepted(std::move(*clip));
}

// One upload: reads the body through the multipart reader and streams the "file" part to a
// temporary file next to its destination. Every step runs on the connection's strand except
// the file work, which goes to the blocking pool while the strand waits for it.
class Import : public std::enable_shared_from_this<Import> {
public:
    Import(std::shared_ptr<const ServerContext> context, beast::tcp_stream& stream, beast::flat_buffer& buffer,
           HeaderParser& header, std::string boundary, std::function<void(Answer)> done)
        : context_(std::move(context)),
          stream_(stream),
          buffer_(buffer),
          parser_(std::move(header)),
          reader_(std::move(boundary)),
          done_(std::move(done)) {}

    void start() { step(); }

private:
    // Runs `work` on the blocking pool, then `then(result)` back on the strand.
    template <class Work, class Then>
    void on_pool(Work work, Then then) {
        asio::post(context_->blocking, [self = shared_from_this(), work = std::move(work), then = std::move(then)]() mutable {
            auto result = work();
            asio::post(self->stream_.get_executor(),
                       [self, result = std::move(result), then = std::move(then)]() mutable { then(std::move(result)); });
        });
    }

    void step() {
        for (;;) {
            switch (reader_.next()) {
            case Event::NeedInput:
                if (pending_.size() >= WRITE_CHUNK) return write_pending([this] { read_body(); });
                return read_body();
            case Event::PartStart:
                if (reader_.part().name == "file") return begin_file();
                break;
            case Event::PartData:
                if (fd_ >= 0) pending_.append(reader_.data());
                break;
            case Event::PartEnd:
                if (fd_ >= 0) return write_pending([this] { close_file(); });
                break;
            case Event::End:
                return answer(api_error(400, "multipart field 'file' missing"));
            case Event::Malformed:
                return fail_body();
            }
        }
    }

    // The socket is read here rather than by http::async_read_some, which reads at most 64 KiB
    // at a time (and only the buffer's spare capacity, 512 bytes after a small header).
    void read_body() {
        if (parser_.is_done()) {
            reader_.end_of_input();
            return step();
        }
        if (buffer_.size() > 0) return parse_body();
        receive();
    }

    void receive() {
        stream_.expires_after(context_->limits.progress_timeout);  // a body that stops coming ends the upload
        stream_.async_read_some(buffer_.prepare(read_size_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    // A client that broke off (the end of the stream never ends a body).
                                    if (ec) return self->fail_body();
                                    self->buffer_.commit(n);
                                    if (n == self->read_size_) self->read_size_ = std::min(2 * n, READ_CHUNK);
                                    self->parse_body();
                                });
    }

    void parse_body() {
        // The body's bytes go to a chunk as large as what has arrived, READ_CHUNK at most.
        const std::size_t wanted = std::min(std::bit_ceil(buffer_.size()), READ_CHUNK);
        if (chunk_.size() < wanted) chunk_.resize(wanted);
        parser_.get().body().data = chunk_.data();
        parser_.get().body().size = chunk_.size();
        beast::error_code ec;
        std::size_t used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more || (!ec && used == 0 && !parser_.is_done())) return receive();
        if (ec == http::error::need_buffer) ec = {};
        // A broken body, or one over the limit.
        if (ec) return fail_body();
        std::size_t got = chunk_.size() - parser_.get().body().size;
        reader_.feed(std::string_view(chunk_.data(), got));
        step();
    }

    void begin_file() {
        const auto& filename = reader_.part().filename;
        if (!filename) return answer(api_error(400, "file name missing"));
        auto prepared = context_->state.media.prepare_import(*filename);
        if (!prepared) return answer(api_error(prepared.error()));
        import_ = std::move(*prepared);
        std::string final_name = import_.path.filename().native();
        if (final_name.empty() || !unicode::is_valid_utf8(final_name))
            return answer(api_error(400, "invalid target file name"));
        temporary_ = import_.path.parent_path() / ("." + final_name + ".upload");

        on_pool(
            [media = context_->state.media, path = temporary_]() -> IoResult<int> {
                if (auto missing = media.create_folders()) return std::unexpected(missing->error);
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                if (fd < 0) return std::unexpected(last_error());
                return fd;
            },
            [this](IoResult<int> opened) {
                if (!opened) return fail_write_phase(api_error(opened.error()));
                fd_ = *opened;
                step();
            });
    }

    template <class Then>
    void write_pending(Then then) {
        if (pending_.empty()) return then();
        on_pool([this] { return write_all(fd_, pending_); },
                [this, then = std::move(then)](IoResult<void> written) mutable {
                    if (!written) return fail_write_phase(api_error(written.error()));
                    pending_.clear();
                    then();
                });
    }

    // Every byte has been handed to the file system by the writes; closing ends the file.
    void close_file() {
        on_pool(
            [fd = std::exchange(fd_, -1)]() -> IoResult<void> {
                if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
                return {};
            },
            [this](IoResult<void> closed) {
                if (!closed) return fail_write_phase(api_error(closed.error()));
                process();
            });
    }

    // The upload is probed and thumbnailed under its temporary name and enters the folder only
    // when both succeeded: a file that a tool cannot read never reaches the next start's scan,
    // and an engine killed meanwhile leaves only an upload that the next start removes.
    void process() {
        on_pool(
            [media = context_->state.media, import = import_, temporary = temporary_]() mutable -> Processed {
                try {
                    return accept_upload(media, import, temporary);
                } catch (const std::exception& e) {
                    return Processed::broken_off(e.what());
                } catch (...) {
                    return Processed::broken_off("import task failed");
                }
            },
            [this](Processed processed) {
                if (processed.failure) return answer(api_error(500, *processed.failure));
                if (processed.io_error) return answer(api_error(*processed.io_error));
                if (processed.rejection) return answer(api_error(415, *processed.rejection));
                const auto& state = context_->state;
                state.events.send(protocol::ServerMessage{protocol::message::Library{state.media.clips()}});
                answer(Answer::json(200, protocol::to_json(*processed.clip)));
            });
    }

    void fail_body() {
        Answer refused = api_error(MultipartError{});
        if (!temporary_.empty()) return fail_write_phase(std::move(refused));
        answer(std::move(refused));
    }

    // Leaves nothing of the upload behind: closes and removes the temporary file, then answers.
    void fail_write_phase(Answer a) {
        on_pool(
            [fd = std::exchange(fd_, -1), path = temporary_]() {
                if (fd >= 0) ::close(fd);
                ::unlink(path.c_str());
                return 0;
            },
            [this, a = std::move(a)](int) mutable { answer(std::move(a)); });
    }

    void answer(Answer a) {
        auto done = std::move(done_);
        done(std::move(a));
    }

    std::shared_ptr<const ServerContext> context_;
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::buffer_body> parser_;
    MultipartReader reader_;
    std::function<void(Answer)> done_;
    std::size_t read_size_ = FIRST_READ;
    std::vector<char> chunk_;
    std::string pending_;  // content of the file part read and not yet written
    media::PendingImport import_;
    fs::path temporary_;
    int fd_ = -1;
};

// An HTTP/1.1 request that waits for "100 Continue" before it sends its body. HTTP/1.0 has no
// interim answers.
bool expects_continue(const http::request_header<>& header) {
    if (header.version() < 11) return false;
    auto it = header.find(http::field::expect);
    return it != header.end() && beast::iequals(it->value(), "100-continue");
}

std::optional<std::string_view> first_origin(const HeaderParser& header) {
    const auto& fields = header.get();
    auto it = fields.find(http::field::origin);
    if (it == fields.end()) return std::nullopt;
    return sv(it->value());
}

}  // namespace

void detail::import_media(std::shared_ptr<const ServerContext> context, beast::tcp_stream& stream,
                          beast::flat_buffer& buffer, HeaderParser& parser, std::function<void(Answer)> done) {
    auto boundary = multipart_boundary(sv(parser.get()[http::field::content_type]));
    if (!boundary)
        return done(Answer::text(400, "text/plain; charset=utf-8", "Invalid `boundary` for `multipart/form-data` request"));
    if (!trusted_origin(first_origin(parser)))
        return done(api_error(403, "media imports are limited to the local control surface"));
    if (declares_oversized_body(parser)) return done(api_error(MultipartError{}));
    const bool send_continue = expects_continue(parser.get());
    auto upload = std::make_shared<Import>(context, stream, buffer, parser, std::move(*boundary), std::move(done));
    if (!send_continue) return upload->start();
    // The client holds the body back until it is told to send it (curl waits a second
    // otherwise). A refusal above has gone out without this.
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(context->limits.progress_timeout);
    asio::async_write(stream, asio::buffer(CONTINUE.data(), CONTINUE.size()),
                      [upload](beast::error_code, std::size_t) {
                          // A connection that broke meanwhile fails the first read of the body.
                          upload->start();
                      });
}

}  // namespace zinth::engine::server
