#include "control_server.hpp"

#include <fstream>
#include <stdexcept>

#include "log_capture.hpp"
#include "server/server.hpp"
#include "wait.hpp"

namespace zinth::test {
namespace {

engine::state::SharedState make_state(const std::filesystem::path& data_dir) {
    auto media = engine::media::MediaLibrary::open(data_dir);
    if (!media) throw std::runtime_error("open media library: " + media.error().what());
    auto autosave = engine::project::Autosave::spawn(data_dir / "Autosave.zinth.json");
    if (!autosave) throw std::runtime_error("spawn autosave: " + autosave.error().what());
    return engine::state::SharedState::create(protocol::ControlState::default_state(), std::move(*autosave), std::move(*media));
}

}  // namespace

ControlServer::ControlServer() : ui_dir_(dir_ / "ui"), state_(make_state(dir_ / "data")) {
    std::filesystem::create_directories(ui_dir_);
    LogCapture log;
    // Port 0: the system picks a free one, which the listening record tells.
    if (auto spawned = engine::server::spawn(state_, ui_dir_, 0); !spawned)
        throw std::runtime_error("spawn control server: " + spawned.error().what());
    bool listening = wait_until([&] { return log.count("control server listening") > 0; });
    if (!listening) throw std::runtime_error("control server did not listen");
    port_ = static_cast<std::uint16_t>(std::stoul(field_text(log.with_message("control server listening").back(), "port")));
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace zinth::test
