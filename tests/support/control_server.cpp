/*
 * Test helpers around the engine's control server: a fixture that puts a shared state and a server
 * on a system-chosen port over a private temporary directory, probes that read the kernel's TCP
 * table for one port, and a helper that raises the open-file limit. The fixture's members are
 * built in declaration order, so dir_ exists before ui_dir_ and state_ are derived from it, and
 * state_ exists before server_ is spawned over it.
 */
#include "control_server.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <sys/resource.h>

#include "shared_state_setup.hpp"
#include "wait.hpp"

namespace zinth::test {
namespace {

engine::server::ControlServer start_server(const engine::state::SharedState& state, const std::filesystem::path& ui_dir,
                                           const engine::server::ServerLimits& limits) {
    std::filesystem::create_directories(ui_dir);
    // Port 0: the system picks a free one, which the handle tells.
    auto server = engine::server::ControlServer::spawn(state, ui_dir, 0, limits);
    if (!server) throw std::runtime_error("spawn control server: " + server.error().what());
    return std::move(*server);
}

}  // namespace

ControlServer::ControlServer(const engine::server::ServerLimits& limits)
    : ui_dir_(dir_ / "ui"),
      state_(make_shared_state(dir_ / "data", {.autosave_debounce = engine::project::AUTOSAVE_DEBOUNCE})),
      server_(start_server(state_, ui_dir_, limits)) {
    // An empty port means the server never bound, which is reported here rather than leaving port_
    // at 0.
    auto port = server_.port();
    if (!port) throw std::runtime_error("control server did not listen");
    port_ = *port;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream truncates any old file and is flushed and closed at the end of this
    // statement.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Stretched by the time scale: on a slow machine a prompt client must not look like a slow one.
engine::server::ServerLimits short_deadlines(std::chrono::milliseconds header, std::chrono::milliseconds progress) {
    return {.header_timeout = scaled(header), .progress_timeout = scaled(progress)};
}

namespace {

struct ServerSide {
    std::size_t sockets = 0;
    std::uint64_t unsent = 0;
    std::uint64_t unread = 0;
};

ServerSide established_from(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    ServerSide side;
    while (std::getline(table, line)) {
        unsigned local_port = 0, state = 0;
        unsigned long long tx_queue = 0, rx_queue = 0;
        // "  1: 0100007F:0BB8 0100007F:D2F0 01 00000000:00000000 ..."
        if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %llx:%llx", &local_port, &state, &tx_queue,
                        &rx_queue) != 4)
            continue;
        // State 01 is the established state; listening and closing sockets on the same port are
        // left out.
        if (local_port != port || state != 0x01) continue;
        ++side.sockets;
        side.unsent += tx_queue;
        side.unread += rx_queue;
    }
    return side;
}

}  // namespace

std::size_t open_server_connections(std::uint16_t port) { return established_from(port).sockets; }

std::uint64_t unsent_bytes_from(std::uint16_t port) { return established_from(port).unsent; }

std::uint64_t unread_bytes_at(std::uint16_t port) { return established_from(port).unread; }

bool allow_descriptors(std::size_t needed) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Only the soft limit is raised, and never past the hard one: with soft 1024 and hard 4096,
    // asking for 2000 sets 2000, while asking for 8000 sets 4096.
    if (files.rlim_cur < needed) {
        files.rlim_cur = std::min<rlim_t>(needed, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return files.rlim_cur >= needed;
}

}  // namespace zinth::test
