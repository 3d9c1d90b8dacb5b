#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "app/frame_runner.hpp"
#include "core/error.hpp"
#include "state/shared_state.hpp"

struct GLFWwindow;

// The output window's event loop and its application handler, on the main thread.
namespace zinth::engine::app {

inline constexpr const char* WINDOW_TITLE = "Zinth — Program Output";
inline constexpr int WINDOW_WIDTH = 1280;
inline constexpr int WINDOW_HEIGHT = 720;
inline constexpr int WINDOW_MIN_WIDTH = 640;
inline constexpr int WINDOW_MIN_HEIGHT = 360;

// The window library's process-wide state. Creating it fails without a display; that failure
// ends start-up ("create native event loop").
class EventLoop {
public:
    static Result<EventLoop> create();
    EventLoop(EventLoop&& other) noexcept;
    EventLoop& operator=(EventLoop&&) = delete;
    ~EventLoop();

private:
    EventLoop() = default;
    bool live_ = true;
};

// Runs the output window: opens it with its renderer, then on every pass of the loop polls
// events and runs a frame (FrameRunner: the frame clock, the demo director, the renderer); a
// close request, or a stop requested on `stop` (a stop signal), flushes the project and ends the
// loop. A stop before the window is open, or while its renderer is being built, does the same
// without opening it.
class ZinthApp {
public:
    ZinthApp(state::SharedState shared, std::stop_token stop);
    ~ZinthApp();
    ZinthApp(const ZinthApp&) = delete;
    ZinthApp& operator=(const ZinthApp&) = delete;

    // Runs the loop until it is ended; the event loop must exist. Fails only with a start-up
    // failure of the renderer's threads ("spawn preview encoder").
    Result<void> run(EventLoop& loop);

    // Opens the window and its renderer on the first call; later calls do nothing. A window or
    // renderer that cannot be created is logged and ends the loop; the error returned is that
    // of a thread that cannot be started.
    Result<void> open_output_window();
    // Renders one frame into the window, once per pass of the loop.
    void render_frame();
    // Window events; those of any window but the renderer's are ignored.
    void redraw_requested(GLFWwindow* window);
    void resized(GLFWwindow* window, int width, int height);  // physical pixels; 0 means minimised
    void close_requested(GLFWwindow* window);

private:
    static ZinthApp* of(GLFWwindow* window);

    bool owns(GLFWwindow* window) const;
    // Saves the project at once and ends the loop.
    void end_performance();

    state::SharedState shared_;
    std::stop_token stop_;
    // Absent until the window has opened; it holds the output window.
    std::unique_ptr<renderer::Renderer> renderer_;
    // Made with the renderer: the frame clock and the demo director.
    std::optional<FrameRunner> frames_;
    bool exiting_ = false;
};

}  // namespace zinth::engine::app
