#pragma once

// Hooks through which a profiler (the frame benchmark) watches the renderer. The renderer has
// none unless one is set, and then only calls these.

#include "gpu/gpu.hpp"

namespace zinth::engine::renderer {

class FrameProfiler {
public:
    virtual ~FrameProfiler() = default;
    // Before each pass begins; may add timestamp writes to it.
    virtual void begin_pass(gpu::RenderPassDescriptor& pass) = 0;
    // At the start of each frame's recording.
    virtual void begin_frame() = 0;
    // The render thread's time in one call of the preview (collect, capture, start a mapping).
    virtual void preview_call(double milliseconds) = 0;
    // False to draw frames as without a preview: no captures and no collection.
    virtual bool preview_enabled() const = 0;
};

}  // namespace zinth::engine::renderer
