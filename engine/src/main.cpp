#include <csignal>
#include <memory>
#include <optional>

#include "app/log_target.hpp"
#include "app/startup.hpp"
#include "app/stop_signals.hpp"
#include "app/zinth_app.hpp"
#include "audio/input.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "media/library.hpp"
#include "osc/input.hpp"
#include "project/autosave.hpp"
#include "project/data_dir_lock.hpp"
#include "project/project.hpp"
#include "server/server.hpp"
#include "state/shared_state.hpp"

namespace {

using namespace zinth;
using namespace zinth::engine;

// Starts, owns and stops every service. The services are started in the order of their members
// and stopped in the reverse order; the window and the renderer live only inside run().
class Engine {
public:
    explicit Engine(app::StopSignals stop_signals) : stop_signals_(std::move(stop_signals)) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() { stop(); }

    // Everything up to the event loop. An error ends start-up; what has started is stopped.
    // A stop signal during the media scan ends it; the services after it are then not started.
    Result<void> start() {
        const std::stop_token stop = stop_signals_.token();

        const std::filesystem::path data_dir = project::default_data_dir();
        // Before anything in the directory is read: a second engine must leave it untouched.
        ZINTH_TRY_ASSIGN(project::DataDirLock data_lock, project::DataDirLock::acquire(data_dir));
        data_lock_ = std::make_shared<project::DataDirLock>(std::move(data_lock));

        const std::filesystem::path project_file = data_dir / project::PROJECT_FILE_NAME;
        protocol::ControlState controls = app::restore_controls(project_file);

        ZINTH_TRY_ASSIGN(media::MediaLibrary library, media::MediaLibrary::open(data_dir, stop));
        app::clear_missing_media(library, controls);

        ZINTH_TRY_ASSIGN(project::Autosave autosave,
                         project::Autosave::spawn(project_file, project::AUTOSAVE_DEBOUNCE, project::AUTOSAVE_MAX_DELAY,
                                                  project::AUTOSAVE_FIRST_RETRY, data_lock_));
        // Rewrites the project file shortly after every start, before any other thread can
        // change the state.
        autosave.request(controls);

        shared_.emplace(state::SharedState::create(std::move(controls), std::move(autosave), std::move(library)));
        if (stop.stop_requested()) return ok();

        ZINTH_TRY_ASSIGN_CONTEXT(audio::AudioInput audio_input, audio::AudioInput::spawn(*shared_),
                                 "spawn audio-input thread");
        audio_.emplace(std::move(audio_input));

        ZINTH_TRY_ASSIGN_CONTEXT(osc::OscInput osc_input, osc::OscInput::spawn(*shared_), "spawn OSC input thread");
        osc_.emplace(std::move(osc_input));

        const std::uint16_t port = app::control_port();
        const std::filesystem::path ui_dir = app::control_surface_dir();
        ZINTH_TRY_ASSIGN_CONTEXT(server_, server::ControlServer::spawn(*shared_, ui_dir, port),
                                 "spawn control-server thread");
        // The address is announced only once it answers; a server that could not listen has
        // logged why.
        if (auto bound = server_->port())
            log::info(app::LOG_TARGET, "Zinth control surface: http://127.0.0.1:" + std::to_string(*bound));
        return ok();
    }

    bool stop_requested() const { return stop_signals_.token().stop_requested(); }

    // The window event loop, until the window closes (after the shutdown flush), a stop signal
    // arrives, or the window or the renderer cannot be created. Fails when the loop cannot be
    // created or the renderer's preview encoder cannot be started.
    Result<void> run() {
        ZINTH_TRY_ASSIGN(app::EventLoop loop, app::EventLoop::create());
        app::ZinthApp handler(*shared_, stop_signals_.token());
        return handler.run(loop);
    }

    void stop() {
        server_.reset();
        osc_.reset();
        audio_.reset();
        // Last: a change that came in after the shutdown flush is written now.
        if (shared_) shared_->autosave.stop();
        shared_.reset();
    }

private:
    // Turns stop signals into a stop request for every stage; ended last.
    app::StopSignals stop_signals_;
    // Before the state, so that it goes after it: held until the autosave has written its last
    // state. The autosave shares it, to take the lock again where it re-creates the directory.
    std::shared_ptr<project::DataDirLock> data_lock_;
    std::optional<state::SharedState> shared_;
    std::optional<audio::AudioInput> audio_;
    std::optional<osc::OscInput> osc_;
    std::optional<server::ControlServer> server_;
};

Result<void> run_engine(app::StopSignals stop_signals) {
    Engine engine(std::move(stop_signals));
    ZINTH_TRY(engine.start());
    // A stop asked for during start-up (a long media scan) ends the engine before a window opens.
    if (engine.stop_requested()) return ok();
    return engine.run();
}

}  // namespace

int main() {
    // A write to a pipe or socket whose reader has gone (a child tool, a display connection)
    // must come back as an error, not end the performance.
    std::signal(SIGPIPE, SIG_IGN);
    // First, so that a stop at any moment of start-up is seen.
    auto stop_signals = zinth::engine::app::StopSignals::install();
    zinth::log::init_from_env();
    zinth::Result<void> outcome = stop_signals ? run_engine(std::move(*stop_signals)) : zinth::fail(stop_signals.error());
    if (!outcome) {
        zinth::report_startup_failure(outcome.error());
        return 1;
    }
    return 0;
}
