// 50 control sessions on loopback, one of them sending set_bpm commands. Reports the time from
// sending a command to the last session receiving its "controls" message (median and 99th
// percentile, one command at a time), and the commands per second sustained when the sender
// does not wait, with the number of sessions that fell behind.

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "server/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int sessions = 50;
constexpr int commands = 2000;

// Per revision: how many sessions have seen it, and when the last one did.
struct Arrivals {
    explicit Arrivals(std::size_t n) : seen(n), last(n) {}
    std::vector<std::atomic<int>> seen;
    std::vector<std::atomic<Clock::rep>> last;

    void record(std::uint64_t revision) {
        if (revision >= seen.size()) return;
        if (seen[revision].fetch_add(1) + 1 == sessions)
            last[revision].store(Clock::now().time_since_epoch().count());
    }
    bool complete(std::uint64_t revision) const { return seen[revision].load() == sessions; }
};

std::uint64_t revision_of(std::string_view text) {
    if (!text.starts_with(R"({"type":"controls")")) return 0;
    auto at = text.find("\"revision\":");
    if (at == std::string_view::npos) return 0;
    std::uint64_t value = 0;
    for (auto i = at + 11; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

class Client : public std::enable_shared_from_this<Client> {
public:
    Client(asio::io_context& io, Arrivals& arrivals) : ws_(asio::make_strand(io)), arrivals_(arrivals) {}

    void connect(std::uint16_t port) {
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/ws");
        ws_.read(buffer_);  // the snapshot
        buffer_.clear();
    }

    void start() { read(); }

    void send(std::string text) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            self->queue_.push_back(std::move(text));
            if (self->queue_.size() == 1) self->write();
        });
    }

private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            auto text = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.clear();
            self->arrivals_.record(revision_of(text));
            self->read();
        });
    }

    void write() {
        ws_.text(true);
        ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->queue_.pop_front();
            if (!self->queue_.empty()) self->write();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    Arrivals& arrivals_;
    std::deque<std::string> queue_;
};

std::string set_bpm(int i) {
    return R"({"type":"command","command":{"type":"set_bpm","value":)" + std::to_string(60 + i % 100) + "}}";
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
    using namespace zinth;
    std::atomic<int> lagged{0};
    std::atomic<int> listening_port{0};
    log::set_test_sink([&](const log::Event& e) {
        if (e.message == "control server listening")
            for (const auto& f : e.fields)
                if (f.name == "port") listening_port = static_cast<int>(std::get<std::uint64_t>(f.value));
        if (e.message == "control client lagged behind") ++lagged;
    });

    auto dir = std::filesystem::temp_directory_path() / ("zinth-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto media = engine::media::MediaLibrary::open(dir);
    auto autosave = engine::project::Autosave::spawn(dir / "Autosave.zinth.json");
    if (!media || !autosave) return std::fprintf(stderr, "set-up failed\n"), 1;
    auto state = engine::state::SharedState::create(protocol::ControlState::default_state(), std::move(*autosave),
                                                    std::move(*media));
    if (!engine::server::spawn(state, dir / "ui", 0)) return 1;
    while (listening_port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto port = static_cast<std::uint16_t>(listening_port.load());

    // Revisions 1..commands for the paced run, then as many again for the sustained one.
    Arrivals arrivals(2 * commands + 2);
    asio::io_context io;
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < sessions; ++i) {
        clients.push_back(std::make_shared<Client>(io, arrivals));
        clients.back()->connect(port);
        clients.back()->start();
    }
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

    std::vector<double> latencies_ms;
    for (int i = 1; i <= commands; ++i) {
        auto sent = Clock::now();
        clients[0]->send(set_bpm(i));
        while (!arrivals.complete(static_cast<std::uint64_t>(i))) std::this_thread::yield();
        auto last = Clock::time_point(Clock::duration(arrivals.last[static_cast<std::size_t>(i)].load()));
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(last - sent).count());
    }

    auto start = Clock::now();
    for (int i = 1; i <= commands; ++i) clients[0]->send(set_bpm(i));
    auto final_revision = static_cast<std::uint64_t>(2 * commands);
    while (!arrivals.complete(final_revision) && Clock::now() - start < std::chrono::seconds(60))
        std::this_thread::yield();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("sessions: %d, commands: %d\n", sessions, commands);
    std::printf("command to last session: median %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(latencies_ms, 0.5),
                percentile(latencies_ms, 0.99), percentile(latencies_ms, 1.0));
    std::printf("sustained: %.0f commands/s (%d commands in %.3f s, all delivered: %s)\n", commands / seconds, commands,
                seconds, arrivals.complete(final_revision) ? "yes" : "no");
    std::printf("sessions lagging: %d\n", lagged.load());

    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    log::set_test_sink({});
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::fflush(stdout);
    std::_Exit(0);  // the server and autosave threads run until the process ends
}
