// What one client can cost a running engine, measured from outside: the engine given on the
// command line runs as a child process (under a display) with a private data directory.
//
// ordering: 8 sessions; 10,000 times one of them reconnects and, as soon as its snapshot has
//   arrived, another sends set_bpm. Counts the reconnected sessions that missed the command's
//   "controls" message and the messages any session saw out of revision order.
// memory MIB: one set_bpm command carrying an unknown member of MIB MiB, then 8 sessions
//   sending 8 MiB each at once while /api/health is asked every 10 ms. Reports the engine's
//   peak resident memory above its level before (once that level has settled), the time to
//   send and to apply, the slowest health answer.
// stalled: the engine limited to 1,024 descriptors; 1,100 connections send a header declaring a
//   body and nothing more. Reports how long a new client waits for its answer, whether a
//   command (over OSC) then reaches the project file, and when the last stalled connection was
//   closed.
//
// Usage: bench_server_limits ENGINE ordering [TRIALS]|memory [MIB]|stalled

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine_process.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "/zinth/bpm" with one 32-bit integer, as an OSC datagram.
void send_osc_bpm(std::uint16_t port, std::int32_t bpm) {
    std::string datagram("/zinth/bpm\0\0,i\0\0", 16);
    std::uint32_t value = htonl(static_cast<std::uint32_t>(bpm));
    datagram.append(reinterpret_cast<const char*>(&value), 4);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
}

// The engine binary as a child with its own data directory, port and output file.
class Engine {
public:
    // ZINTH_PORT cannot ask for port 0, so a port that was free a moment ago is given, and picked
    // again when a socket took it before the engine bound it. The OSC input binds port 0, and the
    // kernel's table of the engine's sockets tells which port it got.
    explicit Engine(const std::string& binary) {
        std::filesystem::create_directories(dir_ / "ui");
        out_ = dir_ / "out.txt";
        for (int tries = 0; tries < 20; ++tries) {
            port_ = zinth::test::free_tcp_port();
            start(binary);
            if (read_file(out_).find("Address already in use") == std::string::npos) break;
            stop();
            std::filesystem::remove_all(dir_ / "data");
        }
        auto deadline = Clock::now() + std::chrono::seconds(60);
        auto osc_settled = [&] {
            const std::string out = read_file(out_);
            return out.find("OSC input listening") != std::string::npos ||
                   out.find("could not open OSC input") != std::string::npos;
        };
        while (pid_ > 0 && Clock::now() < deadline && !osc_settled())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto udp = zinth::test::udp_ports_of(pid_);
        if (udp.size() == 1) osc_port_ = udp.front();
    }
    ~Engine() { stop(); }

    bool running() const {
        return pid_ > 0 && read_file(out_).find("control server listening") != std::string::npos && osc_port_ != 0;
    }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    std::uint16_t osc_port() const { return osc_port_; }
    std::filesystem::path project_file() const { return dir_ / "data" / "Autosave.zinth.json"; }

    // From /proc: the peak resident size since the last reset, in MiB; reset sets it to now.
    double peak_mib() const { return status_kib("VmHWM:") / 1024.0; }
    // Waits (15 s at most) until the resident size has held within 2 MiB for a second: the
    // engine builds its pipeline variants after start-up, which takes memory and processors.
    void settle() const {
        auto deadline = Clock::now() + std::chrono::seconds(15);
        long held = status_kib("VmRSS:");
        auto since = Clock::now();
        while (Clock::now() < deadline && Clock::now() - since < std::chrono::seconds(1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            long now = status_kib("VmRSS:");
            if (std::abs(now - held) > 2048) {
                held = now;
                since = Clock::now();
            }
        }
    }
    void reset_peak() const { std::ofstream(std::filesystem::path("/proc") / std::to_string(pid_) / "clear_refs") << "5"; }

private:
    // Waits (60 s at most) until the control server listens or stops.
    void start(const std::string& binary) {
        std::vector<std::string> env_text = {"ZINTH_DATA_DIR=" + (dir_ / "data").string(),
                                             "ZINTH_UI_DIR=" + (dir_ / "ui").string(), "ZINTH_PORT=" + std::to_string(port_),
                                             "ZINTH_OSC_BIND=127.0.0.1:0"};
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string program = binary;
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        auto deadline = Clock::now() + std::chrono::seconds(60);
        auto settled = [&] {
            const std::string out = read_file(out_);
            return out.find("control server listening") != std::string::npos ||
                   out.find("control server stopped") != std::string::npos;
        };
        while (pid_ > 0 && Clock::now() < deadline && !settled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    long status_kib(const std::string& field) const {
        std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid_) / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(field)) return std::stol(line.substr(field.size()));
        return 0;
    }

    zinth::test::TempDir dir_;
    std::filesystem::path out_;
    std::uint16_t port_ = 0;
    std::uint16_t osc_port_ = 0;
    pid_t pid_ = -1;
};

int connect_raw(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One GET /api/health on a fresh connection: the status, 0 when none came within the limit.
unsigned health(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    int fd = connect_raw(port);
    if (fd < 0) return 0;
    std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    pollfd p{fd, POLLIN, 0};
    char head[16] = {};
    unsigned status = 0;
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fd, head, 12) == 12) status = std::atoi(head + 9);
    ::close(fd);
    return status;
}

struct Session {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;

    explicit Session(std::uint16_t port) {
        ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws");
        ws.read_message_max(0);
    }
    std::string read() {
        buffer.clear();
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    // The next message, or nullopt when none came in time (the session is unusable then).
    std::optional<std::string> read_for(std::chrono::milliseconds limit) {
        buffer.clear();
        std::optional<beast::error_code> result;
        ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
        io.restart();
        io.run_for(limit);
        io.restart();
        if (result && !*result) return beast::buffers_to_string(buffer.data());
        beast::error_code ignored;
        ws.next_layer().close(ignored);
        io.run();
        io.restart();
        return std::nullopt;
    }
    void send(const std::string& text) {
        ws.text(true);
        ws.write(asio::buffer(text));
    }
};

std::uint64_t revision_of(const std::string& message) {
    auto at = message.find("\"revision\":");
    return at == std::string::npos ? 0 : std::stoull(message.substr(at + 11));
}
bool is_controls(const std::string& m) { return m.starts_with(R"({"type":"controls")"); }

std::string set_bpm(int bpm) {
    return R"({"type":"command","command":{"type":"set_bpm","value":)" + std::to_string(bpm) + "}}";
}

int ordering(const Engine& engine, int trials) {
    constexpr int SESSIONS = 8;
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<std::uint64_t> last(SESSIONS, 0);
    for (int i = 0; i < SESSIONS; ++i) {
        sessions.push_back(std::make_unique<Session>(engine.port()));
        last[i] = revision_of(sessions.back()->read());
    }
    int missed = 0, out_of_order = 0;
    auto start = Clock::now();
    for (int trial = 0; trial < trials; ++trial) {
        const int fresh = trial % SESSIONS, sender = (trial + 1) % SESSIONS;
        sessions[fresh] = std::make_unique<Session>(engine.port());
        const std::uint64_t snapshot = revision_of(sessions[fresh]->read());
        sessions[sender]->send(set_bpm(60 + trial % 100));
        // Every other session gets the message; the fresh one must get exactly the next one.
        for (int i = 0; i < SESSIONS; ++i) {
            std::uint64_t want = i == fresh ? snapshot + 1 : last[i] + 1;
            std::optional<std::string> m;
            do {
                m = sessions[i]->read_for(std::chrono::seconds(2));
            } while (m && !is_controls(*m));  // metrics messages are not ordered
            if (!m) {
                ++missed;
                sessions[i] = std::make_unique<Session>(engine.port());
                last[i] = revision_of(sessions[i]->read());
                continue;
            }
            std::uint64_t got = revision_of(*m);
            if (got != want) (i == fresh && got > want ? ++missed : ++out_of_order);
            last[i] = got;
        }
    }
    std::printf("ordering: %d trials over %d sessions in %.1f s: missed %d, out of order %d\n", trials, SESSIONS,
                ms_since(start) / 1000.0, missed, out_of_order);
    return 0;
}

// A set_bpm command whose unknown member is an array of small arrays filling `bytes`.
std::string large_command(std::size_t bytes) {
    std::string text = R"({"type":"command","command":{"type":"set_bpm","value":99,"junk":[)";
    const std::string element = "[0,1],";
    text.reserve(bytes + 64);
    while (text.size() + element.size() + 16 < bytes) text += element;
    text += "[0]]}}";
    return text;
}

int memory(const Engine& engine, std::size_t mib) {
    {
        Session one(engine.port());
        one.read();
        const std::string command = large_command(mib << 20);
        engine.settle();
        engine.reset_peak();
        const double before = engine.peak_mib();
        auto start = Clock::now();
        one.send(command);
        const double sent_ms = ms_since(start);
        std::string m = one.read();
        while (!is_controls(m)) m = one.read();
        const double applied_ms = ms_since(start);
        std::printf("memory: one %zu MiB message: peak +%.0f MiB, sent in %.0f ms, applied in %.0f ms\n", mib,
                    engine.peak_mib() - before, sent_ms, applied_ms);
    }

    constexpr int SESSIONS = 8;
    const std::string command = large_command(8u << 20);
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < SESSIONS; ++i) {
        sessions.push_back(std::make_unique<Session>(engine.port()));
        sessions.back()->read();
    }
    engine.settle();
    engine.reset_peak();
    const double before = engine.peak_mib();
    std::atomic<bool> sending{true};
    double slowest_health_ms = 0;
    std::thread prober([&] {
        while (sending) {
            auto asked = Clock::now();
            if (health(engine.port()) != 200) slowest_health_ms = 1e9;
            slowest_health_ms = std::max(slowest_health_ms, ms_since(asked));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto start = Clock::now();
    std::vector<std::thread> senders;
    for (auto& s : sessions) senders.emplace_back([&s, &command] { s->send(command); });
    for (auto& t : senders) t.join();
    // Every session sees all eight commands.
    for (auto& s : sessions) {
        int seen = 0;
        while (seen < SESSIONS) seen += is_controls(s->read());
    }
    const double applied_ms = ms_since(start);
    sending = false;
    prober.join();
    std::printf("memory: %d sessions x 8 MiB: peak +%.0f MiB, all applied in %.0f ms, slowest health %.1f ms\n", SESSIONS,
                engine.peak_mib() - before, applied_ms, slowest_health_ms);
    return 0;
}

int stalled(const Engine& engine) {
    rlimit engine_files{1024, 1024};
    ::prlimit(engine.pid(), RLIMIT_NOFILE, &engine_files, nullptr);
    rlimit own{8192, 8192};
    ::setrlimit(RLIMIT_NOFILE, &own);

    constexpr int STALLED = 1100;
    const std::string header = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n";
    std::vector<int> fds;
    auto opened = Clock::now();
    for (int i = 0; i < STALLED; ++i) {
        int fd = connect_raw(engine.port());
        if (fd < 0) continue;
        (void)!::write(fd, header.data(), header.size());
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    auto asked = Clock::now();
    unsigned status = health(engine.port(), std::chrono::seconds(10));
    const double answer_ms = ms_since(asked);

    // A command over OSC, then the project file must show its tempo.
    bool saved = false;
    send_osc_bpm(engine.osc_port(), 77);
    auto save_deadline = Clock::now() + std::chrono::seconds(10);
    while (!saved && Clock::now() < save_deadline) {
        saved = read_file(engine.project_file()).find("\"bpm\": 77.0") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Closed by the engine: readable with end of stream (or reset).
    std::vector<bool> closed(fds.size(), false);
    std::size_t left = fds.size();
    double last_closed_s = 0;
    auto deadline = opened + std::chrono::seconds(60);
    while (left > 0 && Clock::now() < deadline) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (closed[i]) continue;
            char sink[512];
            ssize_t n = ::recv(fds[i], sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed[i] = true;
                --left;
                last_closed_s = ms_since(opened) / 1000.0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("stalled: %zu connections at a 1024 descriptor limit: new client answered %u in %.0f ms; "
                "command saved: %s; closed %zu of %zu, the last after %.1f s\n",
                fds.size(), status, answer_ms, saved ? "yes" : "no", fds.size() - left, fds.size(), last_closed_s);
    for (int fd : fds) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return std::fprintf(stderr, "usage: %s ENGINE ordering|memory MIB|stalled\n", argv[0]), 2;
    Engine engine(argv[1]);
    if (!engine.running()) return std::fprintf(stderr, "the engine did not start\n"), 1;
    const std::string mode = argv[2];
    if (mode == "ordering") return ordering(engine, argc > 3 ? std::stoi(argv[3]) : 10000);
    if (mode == "memory") return memory(engine, argc > 3 ? std::stoul(argv[3]) : 64);
    if (mode == "stalled") return stalled(engine);
    return std::fprintf(stderr, "unknown mode %s\n", mode.c_str()), 2;
}
