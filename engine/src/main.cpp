#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "app/log_target.hpp"
#include "app/startup.hpp"
#include "app/zinth_app.hpp"
#include "audio/input.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "media/library.hpp"
#include "osc/input.hpp"
#include "project/autosave.hpp"
#include "project/project.hpp"
#include "server/server.hpp"
#include "state/shared_state.hpp"

namespace {

using namespace zinth;
using namespace zinth::engine;

Result<void> run() {
    const std::filesystem::path project_file = project::default_data_dir() / project::PROJECT_FILE_NAME;
    protocol::ControlState controls = app::restore_controls(project_file);

    auto library = media::MediaLibrary::open(project::default_data_dir());
    if (!library) return fail(std::move(library.error()));
    app::clear_missing_media(*library, controls);

    auto autosave = project::Autosave::spawn(project_file);
    if (!autosave) return fail(std::move(autosave.error()));
    // Rewrites the project file shortly after every start, before any other thread can change
    // the state.
    autosave->request(controls);

    state::SharedState shared = state::SharedState::create(std::move(controls), std::move(*autosave),
                                                           std::move(*library));

    // The input threads start here, each with its own copy.
    if (auto audio_input = audio::spawn(shared); !audio_input) {
        return fail(std::move(audio_input.error()).context("spawn audio-input thread"));
    }
    if (auto osc_input = osc::spawn(shared); !osc_input) {
        return fail(std::move(osc_input.error()).context("spawn OSC input thread"));
    }

    const std::uint16_t port = app::control_port();
    const std::filesystem::path ui_dir = app::control_surface_dir();
    // Started before the log line that names the address, without waiting for the listener.
    if (auto started = server::spawn(shared, ui_dir, port); !started)
        return fail(std::move(started.error()).context("spawn control-server thread"));
    log::info(app::LOG_TARGET, "Zinth control surface: http://127.0.0.1:" + std::to_string(port));

    auto loop = app::EventLoop::create();
    if (!loop) return fail(std::move(loop.error()));
    {
        app::ZinthApp handler(std::move(shared));
        handler.run(*loop);
    }
    return ok();
}

}  // namespace

int main() {
    // A write to a pipe or socket whose reader has gone (a child tool, a display connection)
    // must come back as an error, not end the performance.
    std::signal(SIGPIPE, SIG_IGN);
    zinth::log::init_from_env();
    auto outcome = run();
    if (!outcome) zinth::report_startup_failure(outcome.error());
    // The autosave, audio, OSC and server threads are detached and still running: leave without
    // running static destructors underneath them.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(outcome ? 0 : 1);
}
