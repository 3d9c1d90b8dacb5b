#include "control_server.hpp"

#include <fstream>
#include <stdexcept>

namespace zinth::test {
namespace {

engine::state::SharedState make_state(const std::filesystem::path& data_dir) {
    auto media = engine::media::MediaLibrary::open(data_dir);
    if (!media) throw std::runtime_error("open media library: " + media.error().what());
    auto autosave = engine::project::Autosave::spawn(data_dir / "Autosave.zinth.json");
    if (!autosave) throw std::runtime_error("spawn autosave: " + autosave.error().what());
    return engine::state::SharedState::create(protocol::ControlState::default_state(), std::move(*autosave), std::move(*media));
}

engine::server::ControlServer start_server(const engine::state::SharedState& state,
                                           const std::filesystem::path& ui_dir) {
    std::filesystem::create_directories(ui_dir);
    // Port 0: the system picks a free one, which the handle tells.
    auto server = engine::server::ControlServer::spawn(state, ui_dir, 0);
    if (!server) throw std::runtime_error("spawn control server: " + server.error().what());
    return std::move(*server);
}

}  // namespace

ControlServer::ControlServer()
    : ui_dir_(dir_ / "ui"), state_(make_state(dir_ / "data")), server_(start_server(state_, ui_dir_)) {
    auto port = server_.port();
    if (!port) throw std::runtime_error("control server did not listen");
    port_ = *port;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace zinth::test
