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
    std::uint32_t warm_up_passes = 0;  // one-pixel first draws of newly built variants
    bool composite_drawn = false;
    bool blit_drawn = false;
    bool preview_captured = false;  // a copy for the preview was recorded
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

// A frame is recorded in two parts so that the scene can be submitted before the surface
// texture is acquired: the device then works while acquisition waits on the window system.

// `post` is the frame's post pipeline (PipelineSet::get of the plan's key), taken once so that
// both parts agree on it.

// Warm-up draws of new variants, the layer passes and the composite: everything up to the HDR
// scene, which needs no surface texture.
FrameStats record_scene(gpu::CommandEncoder& encoder, const FramePlan& plan, const GraphResources& resources,
                        const gpu::RenderPipeline& post, FrameProfiler* profiler);

// The post, which writes into the program texture and a blit that copies it to the surface when
// `keep_program_image` is set (a frame the preview reads back from the program image, where the
// surface cannot be copied from); otherwise the post writes into
// the surface itself. Adds its passes to `stats`.
void record_output(gpu::CommandEncoder& encoder, const GraphResources& resources, const gpu::RenderPipeline& post,
                   const gpu::TextureView& surface, bool keep_program_image, FrameStats& stats,
                   FrameProfiler* profiler);

}  // namespace zinth::engine::renderer
