/*
 * Records a frame's passes into a command encoder. Every pass is a single full-screen triangle, or
 * a bare clear, built by one helper. That helper fills the pass descriptor, lets the profiler add
 * timestamp writes, binds one or two groups and draws. record_scene draws at most one warm-up pass
 * for a newly built variant, then each layer pass in plan order, then the composite into the HDR
 * target. record_output then draws the post either into the surface or into the program image,
 * blitting the program image to the surface in the second case. Pass counts are added to
 * FrameStats as they are recorded.
 */
#include "renderer/render_graph.hpp"

namespace zinth::engine::renderer {

namespace {

// A clear colour takes effect only for a pass without a pipeline (see record_pass). Of the passes
// here, only the composite can lack one.
constexpr gpu::Color TRANSPARENT{0, 0, 0, 0};
constexpr gpu::Color BLACK{0, 0, 0, 1};

// When pipeline is set, group_0 must be non-null, because record_pass dereferences it unchecked.
// group_1 may be null and is then left unbound. instance is passed as the draw's first instance.
struct FullScreenDraw {
    const char* label;
    const gpu::TextureView& target;
    gpu::Color clear;
    const gpu::RenderPipeline* pipeline;  // none: the pass only clears
    const gpu::BindGroup* group_0;
    const gpu::BindGroup* group_1;
    std::uint32_t instance;
};

// A pipeline's layout lists its groups in the order of the contract's sets: the frame block (or
// the blit's input) first, then the pass's inputs.
static_assert(FRAME_SET == 0 && BLIT_SET == 0 && INPUT_SET == 1);

void record_pass(gpu::CommandEncoder& encoder, const FullScreenDraw& d, FrameProfiler* profiler) {
    // A draw's covering triangle writes every pixel: only a pass without one needs its clear.
    gpu::RenderPassDescriptor desc{.label = d.label,
                                   .target = d.target,
                                   .clear = d.clear,
                                   .timestamp_writes = {},
                                   .load = d.pipeline ? gpu::LoadOp::DontCare : gpu::LoadOp::Clear};
    // The profiler edits the descriptor before begin_render_pass reads it, so its timestamp writes
    // become part of this pass.
    if (profiler) profiler->begin_pass(desc);
    gpu::RenderPass pass = encoder.begin_render_pass(desc);
    if (d.pipeline) {
        pass.set_pipeline(*d.pipeline);
        pass.set_bind_group(0, *d.group_0);
        if (d.group_1) pass.set_bind_group(1, *d.group_1);
        // Three vertices make the covering triangle. The pass's instance value reaches the shader
        // only as the first-instance index.
        pass.draw(3, 1, 0, d.instance);
    }
    pass.end();
}

}  // namespace

FrameStats record_scene(gpu::CommandEncoder& encoder, const FramePlan& plan, const GraphResources& r,
                        const gpu::RenderPipeline& post, FrameProfiler* profiler) {
    FrameStats stats;
    if (profiler) profiler->begin_frame();
    // The inputs array is indexed by the family's underlying value. Its order (media, layer 0 side
    // A, processed layers, HDR scene) must therefore follow the order of PipelineFamily's
    // enumerators. The pass targets a one-pixel view of the family's output format.
    if (const auto variant = r.pipelines.take_new_variant()) {
        const auto& [family, pipeline] = *variant;
        const gpu::BindGroup* inputs[] = {&r.media, &r.layers[0].bind_group_a, &r.processed_layers, &r.hdr.bind_group};
        record_pass(encoder,
                    {"Zinth Pipeline Warm-up Pass", family == PipelineFamily::Post ? r.warm_up_surface : r.warm_up_hdr,
                     TRANSPARENT, &pipeline, &r.frame, inputs[static_cast<std::size_t>(family)], 0},
                    profiler);
        ++stats.warm_up_passes;
    }
    for (const LayerPass& p : plan.layer_passes) {
        const LayerRenderTarget& target = r.layers[p.layer];
        const gpu::RenderPipeline& pipeline = r.pipelines.get(p.pipeline);
        const bool into_a = p.target == TextureSide::A;
        if (p.family == PipelineFamily::Source) {
            // A source pass writes side A whatever p.target says, and samples only the media
            // group.
            record_pass(encoder, {"Zinth Layer Source Pass", target.view_a, TRANSPARENT, &pipeline, &r.frame, &r.media, p.instance},
                        profiler);
            ++stats.source_passes;
        } else {
            // The effect passes ping-pong between the two sides: writing into A samples B's group,
            // and writing into B samples A's. So an effect's input is always the other side, which
            // the previous pass of that layer left there.
            const gpu::BindGroup& input = into_a ? target.bind_group_b : target.bind_group_a;
            record_pass(encoder,
                        {"Zinth Sequential Effect Pass", into_a ? target.view_a : target.view_b, TRANSPARENT, &pipeline,
                         &r.frame, &input, p.instance},
                        profiler);
            ++stats.effect_passes;
        }
    }
    // With nothing to composite the scene is the pass's clear colour, which the shader's
    // result over no layer equals; the black-scene post, once built, does not read it at all.
    stats.composite_drawn = plan.composite.has_value();
    // The identity test asks whether post is the very object PipelineSet::general returns for the
    // post family. Only then is a composite-less frame still given a clear-only pass that blackens
    // the HDR target.
    if (plan.composite || &post == &r.pipelines.general(PipelineFamily::Post)) {
        record_pass(encoder,
                    {"Zinth Layer Composite Pass", r.hdr.view, BLACK,
                     plan.composite ? &r.pipelines.get(*plan.composite) : nullptr, &r.frame, &r.processed_layers, 0},
                    profiler);
    }
    return stats;
}

void record_output(gpu::CommandEncoder& encoder, const GraphResources& r, const gpu::RenderPipeline& post,
                   const gpu::TextureView& surface, bool keep_program_image, FrameStats& stats,
                   FrameProfiler* profiler) {
    // The program image is the post's target only on a frame whose capture reads it. Every other
    // frame skips the extra blit.
    const gpu::TextureView& post_target = keep_program_image ? r.program.view : surface;
    record_pass(encoder,
                {"Zinth HDR Bloom and Tone Map Pass", post_target, BLACK, &post, &r.frame, &r.hdr.bind_group, 0},
                profiler);
    if (keep_program_image) {
        // The blit's input is the program image's own group at set 0; it has no second group.
        record_pass(encoder,
                    {"Zinth Surface Blit Pass", surface, BLACK, &r.pipelines.blit(), &r.program.bind_group, nullptr, 0},
                    profiler);
        stats.blit_drawn = true;
    }
}

}  // namespace zinth::engine::renderer
