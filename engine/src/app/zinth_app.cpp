/*
 * Drives the output window with GLFW. EventLoop pairs the library's init with one terminate, and
 * ZinthApp opens one window with its renderer, then alternates polling events and rendering a
 * frame. Window callbacks reach the ZinthApp through the window's user pointer and are dropped
 * unless they come from the renderer's window. exiting_ is the loop's only end condition:
 * end_performance saves the project and then sets it on a close or stop, while a window or
 * renderer that cannot be built sets it directly, with no save.
 */
#include "app/zinth_app.hpp"

#include <GLFW/glfw3.h>

#include <string>

#include "app/log_target.hpp"
#include "core/log.hpp"
#include "renderer/renderer.hpp"

namespace zinth::engine::app {
namespace {

// glfwGetError gives the last error's code and description; without a description the code alone
// is reported.
std::string last_glfw_error() {
    const char* description = nullptr;
    int code = glfwGetError(&description);
    if (description) return description;
    return "window system error " + std::to_string(code);
}

}  // namespace

Result<EventLoop> EventLoop::create() {
    if (glfwInit() != GLFW_TRUE) return fail(Error(last_glfw_error()).context("create native event loop"));
    return EventLoop();
}

// The moved-from loop's live_ becomes false, so glfwTerminate runs only in the last owner.
EventLoop::EventLoop(EventLoop&& other) noexcept : live_(other.live_) { other.live_ = false; }

EventLoop::~EventLoop() {
    if (live_) glfwTerminate();
}

ZinthApp::ZinthApp(state::SharedState shared, std::stop_token stop)
    : shared_(std::move(shared)), stop_(std::move(stop)) {}

ZinthApp::~ZinthApp() = default;

ZinthApp* ZinthApp::of(GLFWwindow* window) { return static_cast<ZinthApp*>(glfwGetWindowUserPointer(window)); }

Result<void> ZinthApp::run(EventLoop&) {
    if (auto opened = open_output_window(); !opened) return opened;
    // A stop is seen at most one poll late; a close handled during polling already sets exiting_,
    // so the second check keeps end_performance from running twice and the third skips the frame.
    while (!exiting_) {
        glfwPollEvents();
        if (!exiting_ && stop_.stop_requested()) end_performance();
        if (exiting_) break;
        render_frame();
    }
    return ok();
}

Result<void> ZinthApp::open_output_window() {
    if (renderer_) return ok();
    if (stop_.stop_requested()) {
        end_performance();
        return ok();
    }
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);  // the surface is Vulkan's
    GLFWwindow* raw = glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE, nullptr, nullptr);
    if (!raw) {
        log::error(LOG_TARGET, "could not create output window", {{"error", last_glfw_error()}});
        exiting_ = true;
        return ok();
    }
    glfwSetWindowSizeLimits(raw, WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT, GLFW_DONT_CARE, GLFW_DONT_CARE);
    // Every callback finds this object through the user pointer, so this ZinthApp must outlive the
    // window.
    glfwSetWindowUserPointer(raw, this);
    glfwSetFramebufferSizeCallback(raw, [](GLFWwindow* w, int width, int height) { of(w)->resized(w, width, height); });
    glfwSetWindowCloseCallback(raw, [](GLFWwindow* w) { of(w)->close_requested(w); });
    glfwSetWindowRefreshCallback(raw, [](GLFWwindow* w) { of(w)->redraw_requested(w); });
    // The renderer takes the window with glfwDestroyWindow as its deleter, so the window's
    // lifetime follows the renderer's.
    auto created = renderer::Renderer::create(std::shared_ptr<GLFWwindow>(raw, glfwDestroyWindow), shared_, stop_);
    if (!created && stop_.stop_requested()) {
        // Not a failure: the performer asked to end while the renderer was being built.
        end_performance();
        return ok();
    }
    if (!created) {
        // The window went with the failed renderer.
        log::error(LOG_TARGET, "could not initialize renderer", {{"error", created.error().what()}});
        exiting_ = true;
        return ok();
    }
    renderer_ = std::move(*created);
    // The frame runner's clock starts only now, so the first frame's step leaves out the time
    // spent building the window and renderer.
    frames_.emplace(shared_, renderer::Clock::now());
    // A failure to start the preview encoder is what run returns, before the loop begins.
    return renderer_->start_preview_encoder();
}

// With no renderer nothing is owned, so events before the build, or after a failed one, are
// ignored.
bool ZinthApp::owns(GLFWwindow* window) const { return renderer_ && renderer_->window() == window; }

void ZinthApp::render_frame() {
    if (renderer_) redraw_requested(renderer_->window());
}

void ZinthApp::redraw_requested(GLFWwindow* window) {
    if (!owns(window)) return;
    // frames_ is set together with renderer_, so it exists whenever owns passes.
    renderer::handle_frame_outcome(*renderer_, frames_->run(*renderer_));
}

void ZinthApp::resized(GLFWwindow* window, int width, int height) {
    if (!owns(window) || width <= 0 || height <= 0) return;  // minimised: keep the last size
    // Only positive sizes reach these casts, so the unsigned conversion never wraps.
    renderer_->resize(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

void ZinthApp::close_requested(GLFWwindow* window) {
    if (!owns(window)) return;
    end_performance();
}

void ZinthApp::end_performance() {
    // The save finishes inside this call, before the loop next checks exiting_ and ends.
    shared_.flush_project();
    exiting_ = true;
}

}  // namespace zinth::engine::app
