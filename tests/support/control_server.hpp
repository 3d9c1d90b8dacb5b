#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "server/limits.hpp"
#include "server/server.hpp"
#include "state/shared_state.hpp"
#include "temp_dir.hpp"

namespace zinth::test {

// A control server on 127.0.0.1 at a free port, over a fresh shared state with a private data
// directory and a control-surface directory of its own (`ui_dir`, empty until a test fills it).
// The server is stopped when the object goes.
class ControlServer {
public:
    explicit ControlServer(const engine::server::ServerLimits& limits = {});

    std::uint16_t port() const { return port_; }
    engine::state::SharedState& state() { return state_; }
    const std::filesystem::path& ui_dir() const { return ui_dir_; }
    std::filesystem::path thumbnail_dir() const { return state_.media.root() / ".thumbnails"; }

private:
    TempDir dir_;
    std::filesystem::path ui_dir_;
    engine::state::SharedState state_;
    engine::server::ControlServer server_;
    std::uint16_t port_ = 0;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);

// A control server's limits with shorter deadlines, stretched by the time scale (wait.hpp).
engine::server::ServerLimits short_deadlines(std::chrono::milliseconds header, std::chrono::milliseconds progress);

// From the kernel's table of TCP sockets, those whose local port is `port` (the server's side
// of its connections) and that are still established: how many there are (one the server has
// closed leaves that state even while the peer does not read), and the bytes written on them
// that the peers have not taken (above zero while a sender is stalled), and the bytes that
// have arrived on them and that the server has not read yet.
std::size_t open_server_connections(std::uint16_t port);
std::uint64_t unsent_bytes_from(std::uint16_t port);
std::uint64_t unread_bytes_at(std::uint16_t port);

// Raises this process's descriptor limit to at least `needed`; false when it cannot.
bool allow_descriptors(std::size_t needed);

}  // namespace zinth::test
