#pragma once

// Everything the engine draws with and keeps from frame to frame. A frame is planned on the CPU
// (FramePlanner, from the frame's start that the window's frame step hands it) and recorded by
// the render graph; this class owns both and the surface.

#include "core/error.hpp"
#include "gpu/gpu.hpp"
#include "renderer/frame_planner.hpp"
#include "renderer/pipelines.hpp"
#include "renderer/preview.hpp"
#include "renderer/profiler.hpp"
#include "renderer/render_graph.hpp"
#include "renderer/targets.hpp"
#include "state/shared_state.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

struct GLFWwindow;

namespace zinth::engine::renderer {

// What a frame tells the window handler to do with the surface.
enum class FrameOutcome { Rendered, Reconfigure, Skipped, Lost };

class Renderer {
public:
    // Builds the surface, device, pipelines and targets for the window (a shared handle that
    // the renderer keeps). Errors: "create window surface", "find a compatible GPU adapter",
    // "create GPU device", "surface has no supported configuration", and "renderer set-up stopped"
    // when a stop is requested on `stop` before the build is done (seen between its steps).
    static Result<std::unique_ptr<Renderer>> create(std::shared_ptr<GLFWwindow> window, state::SharedState shared,
                                                    const std::stop_token& stop = {});
    // Starts the preview's encoder thread where the surface can be previewed. Its error ("spawn
    // preview encoder") ends start-up, unlike those of create().
    Result<void> start_preview_encoder();
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Draws and presents one frame from its start (FrameClock::advance) and the live state as it
    // stands now. A directed crossfader mixes the frame in place of the state's.
    FrameOutcome render(const FrameStart& start, std::optional<float> directed_crossfader = std::nullopt);

    // A resize in physical pixels: 0 in either direction is ignored; otherwise the surface is
    // configured at the new size and every size-dependent target is rebuilt.
    void resize(std::uint32_t width, std::uint32_t height);

    // Configures the surface again with the current configuration, unless its size is zero.
    void reconfigure();

    // Hooks for a profiler (the frame benchmark); none by default. The profiler outlives its use.
    void set_profiler(FrameProfiler* profiler) { profiler_ = profiler; }

    GLFWwindow* window() const { return window_.get(); }
    const gpu::SurfaceConfiguration& config() const { return config_; }
    const std::string& adapter_name() const { return adapter_name_; }
    bool preview_possible() const { return preview_possible_; }
    const PreviewReadback* preview() const { return preview_ ? &*preview_ : nullptr; }
    const FrameStats& last_frame_stats() const { return stats_; }
    const gpu::Device& device() const { return device_; }
    PipelineSet& pipelines() { return *pipelines_; }
    const ProgramTarget& program_target() const { return program_target_; }
    const LayerTargets& layer_targets() const { return layer_targets_; }

private:
    Renderer() = default;
    Result<void> build(state::SharedState shared, const std::stop_token& stop);
    std::array<LayerMediaInfo, protocol::LAYER_COUNT> media_info() const;
    // Builds the variants that the first frame draws with before it.
    Result<void> build_first_frame_variants(const std::stop_token& stop);
    // Times a preview call for the profiler.
    template <class F>
    auto preview_call(F&& call);

    // Declared first so it is released last: the surface refers to the window.
    std::shared_ptr<GLFWwindow> window_;
    gpu::Instance instance_;
    gpu::Surface surface_;
    gpu::SurfaceConfiguration config_;
    gpu::Device device_;
    gpu::Queue queue_;
    std::string adapter_name_;
    bool preview_possible_ = false;
    bool capture_from_surface_ = false;  // the surface is configured with CopySrc

    std::unique_ptr<PipelineSet> pipelines_;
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
    gpu::TextureView warm_up_hdr_;
    gpu::TextureView warm_up_surface_;
    ProgramTarget program_target_;
    std::optional<PreviewReadback> preview_;

    std::optional<state::SharedState> shared_;
    std::optional<FramePlanner> planner_;
    Clock::time_point metrics_window_start_;
    std::uint32_t metrics_frames_ = 0;
    FrameStats stats_;
    FrameProfiler* profiler_ = nullptr;
};

// The window handler's answer to a frame's outcome: reconfigure for Reconfigure and Lost (the
// latter with the warning "output surface was lost; attempting recovery").
void handle_frame_outcome(Renderer& renderer, FrameOutcome outcome);

}  // namespace zinth::engine::renderer
