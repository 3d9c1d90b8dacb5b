#pragma once

// Everything the engine draws with and keeps from frame to frame, and the per-frame render
// graph: layer sources, effect chains, the layer composite, HDR post and the blit to the window.

#include "core/error.hpp"
#include "demo/director.hpp"
#include "gpu/gpu.hpp"
#include "renderer/frame_uniforms.hpp"
#include "renderer/preview.hpp"
#include "renderer/targets.hpp"
#include "state/shared_state.hpp"

#include <memory>
#include <string>
#include <utility>

struct GLFWwindow;

namespace zinth::engine::renderer {

// What a frame tells the window handler to do with the surface.
enum class FrameOutcome { Rendered, Reconfigure, Skipped, Lost };

// The passes the last drawn frame recorded (for tests and the benchmark).
struct FrameStats {
    std::uint32_t source_passes = 0;
    std::uint32_t effect_passes = 0;
};

// The render thread's time in the preview's calls (collecting a mapping, recording the copy,
// starting a mapping), for the frame benchmark.
struct PreviewCallTime {
    double total_ms = 0.0;
    double longest_ms = 0.0;  // of a single call
};

// GPU time of one pass of a frame.
struct PassTiming {
    std::string label;
    double milliseconds = 0.0;
};

class Renderer {
public:
    // Builds the surface, device, pipelines and targets for the window (a shared handle that
    // the renderer keeps). Errors: "create window surface", "find a compatible GPU adapter",
    // "create GPU device", "surface has no supported configuration".
    static Result<std::unique_ptr<Renderer>> create(std::shared_ptr<GLFWwindow> window, state::SharedState shared);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Draws and presents one frame.
    FrameOutcome render();

    // A resize in physical pixels: 0 in either direction is ignored; otherwise the surface is
    // configured at the new size and every size-dependent target is rebuilt.
    void resize(std::uint32_t width, std::uint32_t height);

    // Configures the surface again with the current configuration, unless its size is zero.
    void reconfigure();

    // Profiling for the frame benchmark: from now on every pass writes GPU timestamps, and
    // pass_timings() waits for the GPU and gives those of the last drawn frame.
    Result<void> enable_pass_timing();
    std::vector<PassTiming> pass_timings() const;

    // Profiling for the frame benchmark: drops the preview readback (later frames are drawn
    // without a capture and its encoder thread ends with its channel), or makes a new one with
    // a thread of its own where the surface format allows a preview.
    Result<void> set_preview(bool enabled);

    // Profiling for the frame benchmark: the preview's time since the last call.
    PreviewCallTime take_preview_call_time() { return std::exchange(preview_call_time_, {}); }

    GLFWwindow* window() const { return window_.get(); }
    const gpu::SurfaceConfiguration& config() const { return config_; }
    const std::string& adapter_name() const { return adapter_name_; }
    bool preview_possible() const { return preview_possible_; }
    const PreviewReadback* preview() const { return preview_ ? &*preview_ : nullptr; }
    const FrameStats& last_frame_stats() const { return stats_; }
    const gpu::Device& device() const { return device_; }
    const ProgramTarget& program_target() const { return program_target_; }
    const LayerTargets& layer_targets() const { return layer_targets_; }

private:
    Renderer() = default;
    Result<void> build(state::SharedState shared);
    void record_passes(gpu::CommandEncoder& encoder, const gpu::TextureView& surface_view,
                       const protocol::ControlState& controls);
    gpu::RenderPassDescriptor pass(const char* label, const gpu::TextureView& target, gpu::Color clear);

    // Declared first so it is released last: the surface refers to the window.
    std::shared_ptr<GLFWwindow> window_;
    gpu::Instance instance_;
    gpu::Surface surface_;
    gpu::SurfaceConfiguration config_;
    gpu::Device device_;
    gpu::Queue queue_;
    std::string adapter_name_;
    bool preview_possible_ = false;

    gpu::RenderPipeline source_pipeline_;
    gpu::RenderPipeline effect_pipeline_;
    gpu::RenderPipeline composite_pipeline_;
    gpu::RenderPipeline hdr_post_pipeline_;
    gpu::RenderPipeline blit_pipeline_;
    gpu::BindGroupLayout media_layout_;
    gpu::BindGroupLayout effect_input_layout_;
    gpu::BindGroupLayout processed_layers_layout_;
    gpu::BindGroupLayout blit_layout_;
    gpu::Sampler media_sampler_;
    gpu::Sampler layer_sampler_;
    gpu::Sampler blit_sampler_;
    gpu::Buffer uniform_buffer_;
    gpu::BindGroup frame_bind_group_;
    gpu::BindGroup media_bind_group_;
    gpu::BindGroup composite_bind_group_;
    MediaLayers media_layers_;
    LayerTargets layer_targets_;
    ProgramTarget hdr_target_;
    ProgramTarget program_target_;
    std::optional<PreviewReadback> preview_;

    std::optional<state::SharedState> shared_;
    Clock::time_point last_frame_;
    Clock::time_point metrics_window_start_;
    std::uint32_t metrics_frames_ = 0;
    ShowClock clock_;
    AudioConditioner audio_;
    demo::DemoDirector demo_;
    FrameStats stats_;
    PreviewCallTime preview_call_time_;
    gpu::QuerySet timestamps_;
    std::vector<std::string> timed_passes_;
};

// The window handler's answer to a frame's outcome: reconfigure for Reconfigure and Lost (the
// latter with the warning "output surface was lost; attempting recovery").
void handle_frame_outcome(Renderer& renderer, FrameOutcome outcome);

}  // namespace zinth::engine::renderer
