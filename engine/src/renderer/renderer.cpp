#include "renderer/renderer.hpp"
#include "renderer/log_target.hpp"
#include "renderer/media_layers.hpp"

#include "core/log.hpp"
#include "demo/shared_state_commands.hpp"

#include "blit_frag.spv.h"
#include "composite_frag.spv.h"
#include "effects_frag.spv.h"
#include "fullscreen_vert.spv.h"
#include "hdr_post_frag.spv.h"
#include "sources_frag.spv.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zinth::engine::renderer {

namespace {

// Adds the duration of its scope to the preview's render-thread time.
class PreviewCallTimer {
public:
    explicit PreviewCallTimer(PreviewCallTime& time) : time_(time) {}
    ~PreviewCallTimer() {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
        time_.total_ms += ms;
        time_.longest_ms = std::max(time_.longest_ms, ms);
    }
    PreviewCallTimer(const PreviewCallTimer&) = delete;
    PreviewCallTimer& operator=(const PreviewCallTimer&) = delete;

private:
    PreviewCallTime& time_;
    const Clock::time_point start_ = Clock::now();
};

template <class T>
Result<void> assign(T& out, Result<T> value) {
    if (!value) return fail(std::move(value.error()));
    out = std::move(*value);
    return ok();
}

#define ZINTH_TRY(expr)                       \
    do {                                      \
        if (auto r_ = (expr); !r_) return r_; \
    } while (0)

gpu::SamplerDescriptor linear_clamp(const std::string& label) {
    return {.label = label,
            .mag_filter = gpu::FilterMode::Linear,
            .min_filter = gpu::FilterMode::Linear,
            .mipmap_filter = gpu::FilterMode::Nearest,
            .lod_min_clamp = 0.0f,
            .lod_max_clamp = 32.0f,
            .max_anisotropy = 1};
}

// Textures at bindings 0 .. count-1 and a sampler after them.
gpu::BindGroupLayoutDescriptor textures_and_sampler(const std::string& label, std::uint32_t count) {
    gpu::BindGroupLayoutDescriptor desc{.label = label, .entries = {}};
    for (std::uint32_t i = 0; i < count; ++i) desc.entries.push_back({i, gpu::BindingType::Texture});
    desc.entries.push_back({count, gpu::BindingType::Sampler});
    return desc;
}

struct FirstSnapshot {
    bool playing;
    float bpm;
    float audio_gate;
    protocol::ClockSource clock_source;
    bool demo_mode;
    float speed;
};

struct AudioSnapshot {
    bool available;
    Bands raw;  // low, mid, high, rms
    float detected_bpm;
    float beat_confidence;
    float beat_pulse;
    std::uint64_t beat_count;
};

}  // namespace

Result<std::unique_ptr<Renderer>> Renderer::create(std::shared_ptr<GLFWwindow> window, state::SharedState shared) {
    std::unique_ptr<Renderer> renderer(new Renderer());
    renderer->window_ = std::move(window);
    if (auto built = renderer->build(std::move(shared)); !built) return fail(std::move(built.error()));
    return renderer;
}

Result<void> Renderer::build(state::SharedState shared) {
    int fb_width = 0, fb_height = 0;
    glfwGetFramebufferSize(window_.get(), &fb_width, &fb_height);
    const auto width = static_cast<std::uint32_t>(std::max(fb_width, 0));
    const auto height = static_cast<std::uint32_t>(std::max(fb_height, 0));

    ZINTH_TRY(assign(instance_, gpu::Instance::create({.validation = false, .window_surfaces = true})));
    ZINTH_TRY(assign(surface_, with_context(instance_.create_surface(window_.get()), "create window surface")));
    gpu::Adapter adapter;
    ZINTH_TRY(assign(adapter, with_context(instance_.request_adapter(&surface_), "find a compatible GPU adapter")));
    const gpu::AdapterInfo info = adapter.info();
    adapter_name_ = info.name;
    log::info(LOG_TARGET, "GPU adapter selected", {{"adapter", info.name}, {"backend", info.backend}});
    ZINTH_TRY(assign(device_, with_context(adapter.request_device({.label = "Zinth Device"}), "create GPU device")));
    queue_ = device_.queue();

    auto config = surface_.get_default_config(adapter, std::max(width, 1u), std::max(height, 1u));
    if (!config) return fail("surface has no supported configuration");
    config_ = *config;
    config_.present_mode = gpu::PresentMode::AutoVsync;
    config_.desired_maximum_frame_latency = 2;
    config_.alpha_mode = gpu::CompositeAlphaMode::Auto;
    config_.view_formats.clear();

    preview_possible_ = preview_format_supported(config_.format);
    if (!preview_possible_) log::warn(LOG_TARGET, "surface format cannot be JPEG encoded; browser preview disabled");
    ZINTH_TRY(surface_.configure(device_, config_));

    ZINTH_TRY(assign(uniform_buffer_, device_.create_buffer({.label = "Frame Uniforms",
                                                              .size = sizeof(FrameUniforms),
                                                              .usage = gpu::BufferUsage::Uniform |
                                                                       gpu::BufferUsage::CopyDst})));
    gpu::BindGroupLayout frame_layout;
    ZINTH_TRY(assign(frame_layout, device_.create_bind_group_layout(
                                       {.label = "Frame Bind Group Layout",
                                        .entries = {{0, gpu::BindingType::UniformBuffer}}})));
    ZINTH_TRY(assign(frame_bind_group_,
                     device_.create_bind_group({.label = "Frame Bind Group",
                                                .layout = frame_layout,
                                                .entries = {gpu::BindGroupEntry::of(0, uniform_buffer_)}})));

    ZINTH_TRY(assign(media_layout_,
                     device_.create_bind_group_layout(textures_and_sampler("Media Texture Bind Group Layout", 8))));
    ZINTH_TRY(assign(media_sampler_, device_.create_sampler(linear_clamp("Media Linear Sampler"))));
    for (MediaLayerRuntime& media : media_layers_) {
        ZINTH_TRY(assign(media.texture, device_.create_texture({.label = "Live Media Texture",
                                                                .width = 2,
                                                                .height = 2,
                                                                .format = gpu::TextureFormat::Rgba8UnormSrgb,
                                                                .usage = gpu::TextureUsage::TextureBinding |
                                                                         gpu::TextureUsage::CopyDst})));
    }
    ZINTH_TRY(assign(media_bind_group_, create_media_bind_group(device_, media_layout_, media_layers_, media_sampler_)));

    gpu::ShaderModule vertex;
    ZINTH_TRY(assign(vertex, device_.create_shader_module({"Zinth Fullscreen Triangle", fullscreen_vert_spv})));
    auto make_pipeline = [&](const char* label, const char* layout_label, std::vector<gpu::BindGroupLayout> groups,
                             const char* module_label, std::span<const std::uint32_t> spirv,
                             gpu::TextureFormat format, gpu::RenderPipeline& out) -> Result<void> {
        gpu::ShaderModule fragment;
        ZINTH_TRY(assign(fragment, device_.create_shader_module({module_label, spirv})));
        gpu::PipelineLayout layout;
        ZINTH_TRY(assign(layout, device_.create_pipeline_layout({layout_label, std::move(groups)})));
        return assign(out, device_.create_render_pipeline({.label = label,
                                                           .layout = layout,
                                                           .vertex = {vertex, "main"},
                                                           .fragment = {fragment, "main"},
                                                           .color_format = format}));
    };

    ZINTH_TRY(make_pipeline("Zinth Source Pipeline", "Zinth Source Pipeline Layout", {frame_layout, media_layout_},
                            "Zinth Sources", sources_frag_spv, gpu::TextureFormat::Rgba16Float, source_pipeline_));
    ZINTH_TRY(assign(effect_input_layout_,
                     device_.create_bind_group_layout(textures_and_sampler("Effect Input Bind Group Layout", 1))));
    ZINTH_TRY(make_pipeline("Zinth Sequential Effect Pipeline", "Zinth Effect Pipeline Layout",
                            {frame_layout, effect_input_layout_}, "Zinth Sequential Effects", effects_frag_spv,
                            gpu::TextureFormat::Rgba16Float, effect_pipeline_));
    ZINTH_TRY(assign(processed_layers_layout_, device_.create_bind_group_layout(
                                                   textures_and_sampler("Processed Layers Bind Group Layout", 16))));
    ZINTH_TRY(assign(layer_sampler_, device_.create_sampler(linear_clamp("Processed Layer Sampler"))));
    ZINTH_TRY(make_pipeline("Zinth Composite Pipeline", "Zinth Composite Pipeline Layout",
                            {frame_layout, processed_layers_layout_}, "Zinth Layer Composite", composite_frag_spv,
                            gpu::TextureFormat::Rgba16Float, composite_pipeline_));
    for (std::uint32_t i = 0; i < layer_targets_.size(); ++i) {
        ZINTH_TRY(assign(layer_targets_[i], create_layer_render_target(device_, effect_input_layout_, layer_sampler_,
                                                                       config_.width, config_.height, i)));
    }
    ZINTH_TRY(assign(composite_bind_group_, create_composite_bind_group(device_, processed_layers_layout_,
                                                                        layer_targets_, layer_sampler_)));
    ZINTH_TRY(make_pipeline("Zinth HDR Post Pipeline", "Zinth HDR Post Pipeline Layout",
                            {frame_layout, effect_input_layout_}, "Zinth HDR Post", hdr_post_frag_spv, config_.format,
                            hdr_post_pipeline_));
    ZINTH_TRY(assign(hdr_target_, create_hdr_scene_target(device_, effect_input_layout_, layer_sampler_, config_.width,
                                                          config_.height)));
    ZINTH_TRY(assign(blit_layout_,
                     device_.create_bind_group_layout(textures_and_sampler("Program Blit Bind Group Layout", 1))));
    ZINTH_TRY(assign(blit_sampler_, device_.create_sampler(linear_clamp("Program Blit Sampler"))));
    ZINTH_TRY(make_pipeline("Program Blit Pipeline", "Program Blit Pipeline Layout", {blit_layout_},
                            "Program Blit Shader", blit_frag_spv, config_.format, blit_pipeline_));
    ZINTH_TRY(assign(program_target_, create_program_target(device_, blit_layout_, blit_sampler_, config_.width,
                                                            config_.height, config_.format)));

    shared.publish_render_metrics(config_.width, config_.height, adapter_name_, 0.0f, 0.0f);
    shared_ = std::move(shared);
    ZINTH_TRY(set_preview(true));
    last_frame_ = Clock::now();
    metrics_window_start_ = last_frame_;
    return ok();
}

Renderer::~Renderer() {
    // Let the GPU finish so every object can be released now rather than leak.
    if (device_) device_.poll(true);
}

FrameOutcome Renderer::render() {
    if (preview_) {
        const PreviewCallTimer timer(preview_call_time_);
        preview_->poll();
    }
    const state::SharedState& shared = *shared_;
    const Clock::time_point now = Clock::now();
    const float dt = frame_step(now, last_frame_);

    const FirstSnapshot first = shared.controls->read([](const protocol::ControlState& c) {
        return FirstSnapshot{c.playing, c.bpm, c.audio_gate, c.clock_source, c.demo_mode, c.speed};
    });
    const AudioSnapshot audio = shared.metrics->read([](const protocol::EngineMetrics& m) {
        const protocol::AudioMetrics& a = m.audio;
        return AudioSnapshot{a.available, {a.low, a.mid, a.high, a.rms}, a.detected_bpm, a.beat_confidence,
                             a.beat_pulse, a.beat_count};
    });

    audio_.update(audio.raw, first.audio_gate, dt);
    const float tempo = frame_tempo(first.clock_source, first.bpm, audio.detected_bpm, audio.beat_confidence);
    clock_.advance(first.playing, first.speed, first.clock_source, tempo, audio.beat_count, dt);

    // The director changes the live state with persistence off; the second snapshot sees it.
    demo::SharedStateCommands commands(shared);
    const float demo_crossfader =
        demo_.update(commands, {.dt = dt,
                                .tempo = tempo,
                                .levels = audio_.level,
                                .demo_mode = first.demo_mode,
                                .playing = first.playing,
                                .audio_gate = first.audio_gate,
                                .audio_available = audio.available,
                                .rms = audio.raw[3],
                                .low = audio.raw[0],
                                .mid = audio.raw[1]});

    const protocol::ControlState controls = shared.controls->copy();
    const float crossfader = first.demo_mode ? demo_crossfader : controls.crossfader;

    sync_media_sources(media_layers_, controls.layers, shared.media);
    if (upload_media_frames(media_layers_, device_, queue_)) {
        if (auto rebuilt = create_media_bind_group(device_, media_layout_, media_layers_, media_sampler_))
            media_bind_group_ = std::move(*rebuilt);
        else
            log::error(LOG_TARGET, "could not rebuild the media bind group", {{"error", rebuilt.error().what()}});
    }

    std::array<LayerMediaInfo, protocol::LAYER_COUNT> media;
    for (std::size_t i = 0; i < media.size(); ++i) {
        media[i] = {media_layers_[i].ready, media_layers_[i].width, media_layers_[i].height};
    }
    const FrameUniforms uniforms = fill_frame_uniforms(
        {controls, crossfader, audio_.level, audio.beat_pulse, clock_, config_.width, config_.height, media});
    queue_.write_buffer(uniform_buffer_, 0, std::as_bytes(std::span(&uniforms, 1)));

    const gpu::SurfaceTexture frame = surface_.acquire();
    switch (frame.status) {
        case gpu::AcquireStatus::Success:
        case gpu::AcquireStatus::Suboptimal: break;
        case gpu::AcquireStatus::Outdated: return FrameOutcome::Reconfigure;
        case gpu::AcquireStatus::Lost: return FrameOutcome::Lost;
        case gpu::AcquireStatus::Timeout:
        case gpu::AcquireStatus::Error: return FrameOutcome::Skipped;
    }
    if (!frame.texture) return FrameOutcome::Lost;

    auto view = frame.texture.create_view("Surface Texture View");
    auto encoder = device_.create_command_encoder("Zinth Frame Encoder");
    if (view && encoder) {
        record_passes(*encoder, *view, controls);
        bool captured = false;
        if (preview_) {
            const PreviewCallTimer timer(preview_call_time_);
            captured = preview_->capture(*encoder, program_target_.texture);
        }
        queue_.submit(encoder->finish());
        if (captured) {
            const PreviewCallTimer timer(preview_call_time_);
            preview_->begin_map();
        }
    } else {
        log::error(LOG_TARGET, "could not record the frame", {{"error", view ? encoder.error().what() : view.error().what()}});
    }
    surface_.present();

    metrics_frames_ += 1;
    const float elapsed = std::max(0.0f, std::chrono::duration<float>(now - metrics_window_start_).count());
    if (elapsed >= 0.5f) {
        const float fps = static_cast<float>(metrics_frames_) / elapsed;
        const float frame_time = fps > 0.0f ? 1000.0f / fps : 0.0f;
        shared.publish_render_metrics(config_.width, config_.height, adapter_name_, fps, frame_time);
        metrics_window_start_ = now;
        metrics_frames_ = 0;
    }
    return frame.status == gpu::AcquireStatus::Suboptimal ? FrameOutcome::Reconfigure : FrameOutcome::Rendered;
}

void Renderer::record_passes(gpu::CommandEncoder& encoder, const gpu::TextureView& surface_view,
                             const protocol::ControlState& controls) {
    constexpr gpu::Color kTransparent{0, 0, 0, 0};
    constexpr gpu::Color kBlack{0, 0, 0, 1};
    stats_ = {};
    timed_passes_.clear();
    const bool any_solo = any_layer_solo(controls);
    const std::size_t layers = std::min(controls.layers.size(), protocol::LAYER_COUNT);
    for (std::uint32_t i = 0; i < layers; ++i) {
        const protocol::LayerState& layer = controls.layers[i];
        const MediaLayerRuntime& m = media_layers_[i];
        if (!layer_visible(layer, any_solo, {m.ready, m.width, m.height}) || !(layer.opacity > 0.0f)) continue;
        const LayerRenderTarget& target = layer_targets_[i];
        {
            gpu::RenderPass pass = encoder.begin_render_pass(this->pass("Zinth Layer Source Pass", target.view_a, kTransparent));
            pass.set_pipeline(source_pipeline_);
            pass.set_bind_group(0, frame_bind_group_);
            pass.set_bind_group(1, media_bind_group_);
            pass.draw(3, 1, 0, i);
            pass.end();
            ++stats_.source_passes;
        }
        const std::uint32_t effects =
            static_cast<std::uint32_t>(std::min(layer.effects.size(), protocol::EFFECTS_PER_LAYER));
        for (std::uint32_t k = 0; k < effects; ++k) {
            const bool even = k % 2 == 0;
            gpu::RenderPass pass = encoder.begin_render_pass(
                this->pass("Zinth Sequential Effect Pass", even ? target.view_b : target.view_a, kTransparent));
            pass.set_pipeline(effect_pipeline_);
            pass.set_bind_group(0, frame_bind_group_);
            pass.set_bind_group(1, even ? target.bind_group_a : target.bind_group_b);
            pass.draw(3, 1, 0, 4 * i + k);
            pass.end();
            ++stats_.effect_passes;
        }
    }
    {
        gpu::RenderPass pass = encoder.begin_render_pass(this->pass("Zinth Layer Composite Pass", hdr_target_.view, kBlack));
        pass.set_pipeline(composite_pipeline_);
        pass.set_bind_group(0, frame_bind_group_);
        pass.set_bind_group(1, composite_bind_group_);
        pass.draw(3, 1, 0, 0);
        pass.end();
    }
    {
        gpu::RenderPass pass =
            encoder.begin_render_pass(this->pass("Zinth HDR Bloom and Tone Map Pass", program_target_.view, kBlack));
        pass.set_pipeline(hdr_post_pipeline_);
        pass.set_bind_group(0, frame_bind_group_);
        pass.set_bind_group(1, hdr_target_.bind_group);
        pass.draw(3, 1, 0, 0);
        pass.end();
    }
    {
        gpu::RenderPass pass = encoder.begin_render_pass(this->pass("Zinth Surface Blit Pass", surface_view, kBlack));
        pass.set_pipeline(blit_pipeline_);
        pass.set_bind_group(0, program_target_.bind_group);
        pass.draw(3, 1, 0, 0);
        pass.end();
    }
}

gpu::RenderPassDescriptor Renderer::pass(const char* label, const gpu::TextureView& target, gpu::Color clear) {
    gpu::RenderPassDescriptor desc{.label = label, .target = target, .clear = clear, .timestamp_writes = {}};
    if (timestamps_ && 2 * (timed_passes_.size() + 1) <= timestamps_.count()) {
        const auto at = static_cast<std::uint32_t>(2 * timed_passes_.size());
        desc.timestamp_writes = gpu::RenderPassTimestampWrites{timestamps_, at, at + 1};
        timed_passes_.emplace_back(label);
    }
    return desc;
}

Result<void> Renderer::enable_pass_timing() {
    // Up to 8 source, 32 effect and 3 full-frame passes, two timestamps each.
    constexpr std::uint32_t kPasses = protocol::LAYER_COUNT * (1 + protocol::EFFECTS_PER_LAYER) + 3;
    return assign(timestamps_, device_.create_query_set({.label = "Zinth Pass Timestamps", .count = 2 * kPasses}));
}

std::vector<PassTiming> Renderer::pass_timings() const {
    std::vector<PassTiming> out;
    if (!timestamps_) return out;
    device_.poll(true);
    const std::vector<std::optional<double>> ns = timestamps_.read_nanoseconds();
    for (std::size_t i = 0; i < timed_passes_.size(); ++i) {
        if (ns[2 * i] && ns[2 * i + 1]) out.push_back({timed_passes_[i], (*ns[2 * i + 1] - *ns[2 * i]) / 1e6});
    }
    return out;
}

Result<void> Renderer::set_preview(bool enabled) {
    if (!enabled) {
        preview_.reset();
        return ok();
    }
    if (preview_ || !preview_possible_) return ok();
    auto preview = PreviewReadback::create(device_, *shared_, config_.width, config_.height, config_.format);
    if (!preview) return fail(std::move(preview.error()));
    preview_.emplace(std::move(*preview));
    return ok();
}

void Renderer::resize(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return;
    config_.width = width;
    config_.height = height;
    if (auto configured = surface_.configure(device_, config_); !configured) {
        log::warn(LOG_TARGET, "could not configure the window surface", {{"error", configured.error().what()}});
    }
    auto rebuild = [&]() -> Result<void> {
        ProgramTarget program;
        ZINTH_TRY(assign(program, create_program_target(device_, blit_layout_, blit_sampler_, width, height,
                                                        config_.format)));
        program_target_ = std::move(program);
        LayerTargets layers;
        for (std::uint32_t i = 0; i < layers.size(); ++i) {
            ZINTH_TRY(assign(layers[i], create_layer_render_target(device_, effect_input_layout_, layer_sampler_, width,
                                                                   height, i)));
        }
        layer_targets_ = std::move(layers);
        gpu::BindGroup composite;
        ZINTH_TRY(assign(composite, create_composite_bind_group(device_, processed_layers_layout_, layer_targets_,
                                                                layer_sampler_)));
        composite_bind_group_ = std::move(composite);
        ProgramTarget hdr;
        ZINTH_TRY(assign(hdr, create_hdr_scene_target(device_, effect_input_layout_, layer_sampler_, width, height)));
        hdr_target_ = std::move(hdr);
        return ok();
    };
    if (auto rebuilt = rebuild(); !rebuilt) {
        log::error(LOG_TARGET, "could not rebuild render targets", {{"error", rebuilt.error().what()}});
    }
    if (preview_) preview_->resize(width, height, config_.format);
}

void Renderer::reconfigure() {
    if (config_.width == 0 || config_.height == 0) return;
    if (auto configured = surface_.configure(device_, config_); !configured) {
        log::warn(LOG_TARGET, "could not configure the window surface", {{"error", configured.error().what()}});
    }
}

void handle_frame_outcome(Renderer& renderer, FrameOutcome outcome) {
    switch (outcome) {
        case FrameOutcome::Rendered:
        case FrameOutcome::Skipped: return;
        case FrameOutcome::Lost:
            log::warn(WINDOW_LOG_TARGET, "output surface was lost; attempting recovery");
            [[fallthrough]];
        case FrameOutcome::Reconfigure: renderer.reconfigure(); return;
    }
}

}  // namespace zinth::engine::renderer
