#pragma once

// The GPU half of a frame: records a frame plan into the frame's command encoder.

#include "gpu/gpu.hpp"
#include "renderer/frame_plan.hpp"
#include "renderer/pipelines.hpp"
#include "renderer/profiler.hpp"
#include "renderer/targets.hpp"

namespace zinth::engine::renderer {

// The passes the last drawn frame recorded (for tests and the benchmark).
struct FrameStats {
    std::uint32_t source_passes = 0;
    std::uint32_t effect_passes = 0;
    bool composite_drawn = false;
    bool blit_drawn = false;
};

// What the passes draw with; all of the configured size.
struct GraphResources {
    PipelineSet& pipelines;
    const gpu::BindGroup& frame;
    const gpu::BindGroup& media;
    const gpu::BindGroup& processed_layers;
    const LayerTargets& layers;
    const ProgramTarget& hdr;
    const ProgramTarget& program;
    // One-pixel targets for the first draw of new variants: Rgba16Float and the surface format.
    const gpu::TextureView& warm_up_hdr;
    const gpu::TextureView& warm_up_surface;
};

// Layer passes, composite, post. The post writes into the program texture and a blit copies it
// to the surface when `keep_program_image` is set (a frame the preview reads back); otherwise
// the post writes into the surface itself.
FrameStats record_frame(gpu::CommandEncoder& encoder, const FramePlan& plan, const GraphResources& resources,
                        const gpu::TextureView& surface, bool keep_program_image, FrameProfiler* profiler);

}  // namespace zinth::engine::renderer
