// Control sessions on loopback, with the server in this process.
//
// latency: 50 sessions, one of them sending set_bpm commands. Reports the time from sending a
// command to the last session receiving its "controls" message (median and 99th percentile,
// one command at a time), and the commands per second sustained when the sender does not
// wait, with the number of sessions that fell behind.
//
// soak: 200 sessions, each sending one command a second (spread over the second) for 60 s.
// Reports how many of the echoes every session should see arrived, the command to last
// session times, and the sessions that fell behind.
//
// Usage: bench_server_sessions [latency|soak] (both without an argument).

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "project/autosave.hpp"
#include "server/server.hpp"
#include "shared_state_setup.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Per revision: how many sessions have seen it, and when the last one did.
struct Arrivals {
    Arrivals(std::size_t revisions, int sessions)
        : sessions(sessions), seen(revisions), last(revisions), since_send(revisions), sent_by_tempo(301) {}
    const int sessions;
    std::vector<std::atomic<int>> seen;
    std::vector<std::atomic<Clock::rep>> last;
    // Soak: when the command that set each tempo was last sent, and per revision the time from
    // that send to the last arrival.
    std::vector<std::atomic<Clock::rep>> since_send;
    std::vector<std::atomic<Clock::rep>> sent_by_tempo;
    std::atomic<std::uint64_t> delivered{0};

    void record(std::uint64_t revision, std::uint64_t tempo) {
        if (revision == 0 || revision >= seen.size()) return;
        delivered.fetch_add(1);
        if (seen[revision].fetch_add(1) + 1 == sessions) {
            auto now = Clock::now().time_since_epoch().count();
            if (tempo < sent_by_tempo.size()) since_send[revision].store(now - sent_by_tempo[tempo].load());
            last[revision].store(now);
        }
    }
    // Once the last arrival's time is stored: the count alone reaches the number of sessions
    // before it is, and a time read then is zero.
    bool complete(std::uint64_t revision) const { return last[revision].load() != 0; }
    Clock::time_point last_arrival(std::uint64_t revision) const {
        return Clock::time_point(Clock::duration(last[revision].load()));
    }
};

// The whole number after `"name":` (0 when absent).
std::uint64_t number_after(std::string_view text, std::string_view name) {
    auto at = text.find(name);
    if (at == std::string_view::npos) return 0;
    std::uint64_t value = 0;
    for (auto i = at + name.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    return value;
}

bool is_controls(std::string_view text) { return text.starts_with(R"({"type":"controls")"); }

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
            if (is_controls(text))
                self->arrivals_.record(number_after(text, "\"revision\":"), number_after(text, "\"bpm\":"));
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

std::string set_bpm(int value) {
    return R"({"type":"command","command":{"type":"set_bpm","value":)" + std::to_string(value) + "}}";
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The sessions, connected and each past its snapshot, with four threads reading for them.
class Sessions {
    asio::io_context io_;  // declared first: the clients' streams must go before it

public:
    Sessions(std::uint16_t port, int count, Arrivals& arrivals) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_shared<Client>(io_, arrivals));
            clients.back()->connect(port);
            clients.back()->start();
        }
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Sessions() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::vector<std::shared_ptr<Client>> clients;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

void latency_run(std::uint16_t port, std::uint64_t& revision, const std::atomic<int>& lagged) {
    constexpr int SESSIONS = 50;
    constexpr int COMMANDS = 2000;
    const int lagged_before = lagged.load();
    Arrivals arrivals(revision + 2 * COMMANDS + 2, SESSIONS);
    Sessions open(port, SESSIONS, arrivals);
    auto& sender = open.clients[0];

    std::vector<double> latencies_ms;
    for (int i = 1; i <= COMMANDS; ++i) {
        auto sent = Clock::now();
        sender->send(set_bpm(60 + i % 100));
        ++revision;
        while (!arrivals.complete(revision)) std::this_thread::yield();
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(arrivals.last_arrival(revision) - sent).count());
    }

    auto start = Clock::now();
    for (int i = 1; i <= COMMANDS; ++i) sender->send(set_bpm(60 + i % 100));
    revision += COMMANDS;
    while (!arrivals.complete(revision) && Clock::now() - start < std::chrono::seconds(60)) std::this_thread::yield();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("latency: sessions %d, commands %d\n", SESSIONS, COMMANDS);
    std::printf("command to last session: median %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(latencies_ms, 0.5),
                percentile(latencies_ms, 0.99), percentile(latencies_ms, 1.0));
    std::printf("sustained: %.0f commands/s (%d commands in %.3f s, all delivered: %s)\n", COMMANDS / seconds, COMMANDS,
                seconds, arrivals.complete(revision) ? "yes" : "no");
    std::printf("sessions lagging: %d\n", lagged.load() - lagged_before);
}

void soak_run(std::uint16_t port, std::uint64_t& revision, const std::atomic<int>& lagged) {
    constexpr int SESSIONS = 200;
    constexpr int SECONDS = 60;
    constexpr std::uint64_t COMMANDS = std::uint64_t{SESSIONS} * SECONDS;
    const int lagged_before = lagged.load();
    const std::uint64_t first = revision + 1;
    Arrivals arrivals(revision + COMMANDS + 2, SESSIONS);
    Sessions open(port, SESSIONS, arrivals);

    // Client i sends tempo 60 + i at i/200 of every second, so a revision's tempo tells which
    // send it answers.
    const auto start = Clock::now();
    for (int second = 0; second < SECONDS; ++second) {
        for (int i = 0; i < SESSIONS; ++i) {
            std::this_thread::sleep_until(start + std::chrono::seconds(second) + std::chrono::microseconds(5000 * i));
            arrivals.sent_by_tempo[static_cast<std::size_t>(60 + i)].store(Clock::now().time_since_epoch().count());
            open.clients[static_cast<std::size_t>(i)]->send(set_bpm(60 + i));
        }
    }
    revision += COMMANDS;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!arrivals.complete(revision) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<double> latencies_ms;
    for (std::uint64_t r = first; r <= revision; ++r) {
        if (arrivals.complete(r))
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::duration(arrivals.since_send[r].load())).count());
    }
    const std::uint64_t expected = COMMANDS * SESSIONS;
    std::printf("soak: sessions %d, one command a second each for %d s\n", SESSIONS, SECONDS);
    std::printf("echoes delivered: %llu of %llu (%.2f %%)\n", static_cast<unsigned long long>(arrivals.delivered.load()),
                static_cast<unsigned long long>(expected), 100.0 * static_cast<double>(arrivals.delivered.load()) / static_cast<double>(expected));
    if (!latencies_ms.empty())
        std::printf("command to last session: median %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(latencies_ms, 0.5),
                    percentile(latencies_ms, 0.99), percentile(latencies_ms, 1.0));
    std::printf("sessions lagging: %d\n", lagged.load() - lagged_before);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zinth;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!mode.empty() && mode != "latency" && mode != "soak")
        return std::fprintf(stderr, "usage: %s [latency|soak]\n", argv[0]), 2;
    std::atomic<int> lagged{0};
    log::set_test_sink([&](const log::Event& e) {
        if (e.message == "control client lagged behind") ++lagged;
    });

    auto dir = std::filesystem::temp_directory_path() / ("zinth-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto state = test::make_shared_state(dir, {.autosave_debounce = engine::project::AUTOSAVE_DEBOUNCE});
    auto server = engine::server::ControlServer::spawn(state, dir / "ui", 0);
    if (!server || !server->port()) return std::fprintf(stderr, "control server did not listen\n"), 1;
    const std::uint16_t port = *server->port();

    std::uint64_t revision = 0;
    if (mode != "soak") latency_run(port, revision, lagged);
    if (mode != "latency") soak_run(port, revision, lagged);

    server->stop();
    log::set_test_sink({});
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
