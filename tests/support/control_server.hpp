#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "server/server.hpp"
#include "state/shared_state.hpp"
#include "temp_dir.hpp"

namespace zinth::test {

// A control server on 127.0.0.1 at a free port, over a fresh shared state with a private data
// directory and a control-surface directory of its own (`ui_dir`, empty until a test fills it).
// The server is stopped when the object goes.
class ControlServer {
public:
    ControlServer();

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

}  // namespace zinth::test
