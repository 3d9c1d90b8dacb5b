#pragma once

#include "demo/director.hpp"
#include "renderer/frame_clock.hpp"
#include "state/shared_state.hpp"

namespace zinth::engine::renderer {
class Renderer;
enum class FrameOutcome;
}  // namespace zinth::engine::renderer

namespace zinth::engine::app {

// The window's frame step, on the main thread: the frame's start (frame step, first copy of the
// live state, audio, tempo and clock), then the demo director, whose commands change the live
// state with persistence off, then the renderer, which copies the live state again and draws
// what the director has just set.
class FrameRunner {
public:
    // `start` is when the renderer was created; the first frame's step counts from it.
    FrameRunner(state::SharedState shared, renderer::Clock::time_point start);

    renderer::FrameOutcome run(renderer::Renderer& renderer);

private:
    state::SharedState shared_;
    renderer::FrameClock clock_;
    demo::DemoDirector director_;
};

}  // namespace zinth::engine::app
