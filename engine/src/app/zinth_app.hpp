#pragma once

#include <memory>

#include "core/error.hpp"
#include "state/shared_state.hpp"

struct GLFWwindow;

namespace zinth::engine::renderer {
class Renderer;
}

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

// Handles the loop's notifications: the first resume opens the window, every pass polls events
// and then asks for a redraw, a close request (or a stop signal) flushes the project and ends
// the loop.
class ZinthApp {
public:
    explicit ZinthApp(state::SharedState shared);
    ~ZinthApp();
    ZinthApp(const ZinthApp&) = delete;
    ZinthApp& operator=(const ZinthApp&) = delete;

    // Runs the loop until it is ended; the event loop must exist.
    void run(EventLoop& loop);

    // Opens the window on the first call; later calls do nothing.
    void resumed();
    // Asks for a redraw: one frame per pass of the loop.
    void about_to_wait();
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
    // Absent until the first successful resume; it holds the output window.
    std::unique_ptr<renderer::Renderer> renderer_;
    bool exiting_ = false;
};

}  // namespace zinth::engine::app
