/*
 * Owns the GPU objects behind the window and draws one frame per render() call. build() creates
 * the instance, surface, device, layouts, samplers, targets and pipeline set in dependency order,
 * with stop checks between the slow steps. It then creates the preview readback and the variants
 * the first frame needs. render() collects any finished preview mapping and plans the frame. It
 * submits the scene in one encoder, acquires the surface texture, records the output and an
 * optional capture in a second encoder, submits it, starts the mapping and presents. resize()
 * rebuilds the size-dependent targets and reconfigure() reconfigures the surface;
 * handle_frame_outcome picks between doing nothing and reconfiguring, based on render()'s outcome.
 */
#include "renderer/renderer.hpp"
#include "renderer/log_target.hpp"
#include "renderer/media_layers.hpp"
#include "renderer/shader_contract.hpp"

#include "core/log.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zinth::engine::renderer {

namespace {


// Linear filtering within and between texels, with one mip level effectively (Nearest between
// levels), and anisotropy 1, which leaves anisotropic filtering off.
gpu::SamplerDescriptor linear_clamp(const std::string& label) {
    return {.label = label,
            .mag_filter = gpu::FilterMode::Linear,
            .min_filter = gpu::FilterMode::Linear,
            .mipmap_filter = gpu::FilterMode::Nearest,
            .lod_min_clamp = 0.0f,
            .lod_max_clamp = 32.0f,
            .max_anisotropy = 1};
}

// An input group of the shader contract: textures at bindings 0 .. count-1 and their sampler.
gpu::BindGroupLayoutDescriptor textures_and_sampler(const std::string& label, std::uint32_t count) {
    // Example: count 3 yields texture bindings 0, 1 and 2, followed by the sampler at
    // sampler_binding(3).
    gpu::BindGroupLayoutDescriptor desc{.label = label, .entries = {}};
    for (std::uint32_t i = 0; i < count; ++i) desc.entries.push_back({i, gpu::BindingType::Texture});
    desc.entries.push_back({sampler_binding(count), gpu::BindingType::Sampler});
    return desc;
}

}  // namespace

Result<std::unique_ptr<Renderer>> Renderer::create(std::shared_ptr<GLFWwindow> window, state::SharedState shared,
                                                   const std::stop_token& stop) {
    // The window is set before build() because build reads its framebuffer size and creates the
    // surface from it.
    std::unique_ptr<Renderer> renderer(new Renderer());
    renderer->window_ = std::move(window);
    ZINTH_TRY(renderer->build(std::move(shared), stop));
    return renderer;
}

Result<void> Renderer::build(state::SharedState shared, const std::stop_token& stop) {
    // A negative framebuffer size is clamped to 0 here; the configuration below raises 0 to 1.
    int fb_width = 0, fb_height = 0;
    glfwGetFramebufferSize(window_.get(), &fb_width, &fb_height);
    const auto width = static_cast<std::uint32_t>(std::max(fb_width, 0));
    const auto height = static_cast<std::uint32_t>(std::max(fb_height, 0));

    // Each unless_stopped check lets a stop request end start-up between slow steps, before the
    // next one begins.
    ZINTH_TRY(unless_stopped(stop));
    ZINTH_TRY_ASSIGN(instance_, gpu::Instance::create({.validation = false, .window_surfaces = true}));
    ZINTH_TRY_ASSIGN_CONTEXT(surface_, instance_.create_surface(window_.get()), "create window surface");
    ZINTH_TRY_ASSIGN_CONTEXT(gpu::Adapter adapter, instance_.request_adapter(&surface_), "find a compatible GPU adapter");
    const gpu::AdapterInfo info = adapter.info();
    adapter_name_ = info.name;
    log::info(LOG_TARGET, "GPU adapter selected", {{"adapter", info.name}, {"backend", info.backend}});
    ZINTH_TRY(unless_stopped(stop));
    ZINTH_TRY_ASSIGN_CONTEXT(device_, adapter.request_device({.label = "Zinth Device"}), "create GPU device");
    queue_ = device_.queue();
    ZINTH_TRY(unless_stopped(stop));

    // A 0x0 framebuffer, such as a minimised window, still gets a 1x1 configuration, so every
    // target below has a nonzero size.
    auto config = surface_.get_default_config(adapter, std::max(width, 1u), std::max(height, 1u));
    if (!config) return fail("surface has no supported configuration");
    config_ = *config;
    config_.present_mode = gpu::PresentMode::AutoVsync;
    config_.desired_maximum_frame_latency = 2;
    config_.alpha_mode = gpu::CompositeAlphaMode::Auto;
    // Only the configured format itself is used for views of the surface.
    config_.view_formats.clear();

    preview_possible_ = preview_format_supported(config_.format);
    if (!preview_possible_) log::warn(LOG_TARGET, "surface format cannot be JPEG encoded; browser preview disabled");
    // Reading the preview straight from the surface saves a capture frame the program image and
    // its blit; where the surface cannot be copied from, the program texture serves.
    capture_from_surface_ = preview_possible_ && surface_.supports_copy_source(adapter);
    // CopySrc must be part of the usage before configure, because the preview copies straight out
    // of acquired surface textures.
    if (capture_from_surface_) config_.usage |= gpu::TextureUsage::CopySrc;
    ZINTH_TRY(surface_.configure(device_, config_));

    // CopyDst allows the per-frame queue_.write_buffer in render().
    ZINTH_TRY_ASSIGN(uniform_buffer_, device_.create_buffer({.label = "Frame Uniforms",
                                                              .size = sizeof(FrameUniforms),
                                                              .usage = gpu::BufferUsage::Uniform |
                                                                       gpu::BufferUsage::CopyDst}));
    ZINTH_TRY_ASSIGN(gpu::BindGroupLayout frame_layout,
                     device_.create_bind_group_layout({.label = "Frame Bind Group Layout",
                                                       .entries = {{FRAME_UNIFORMS_BINDING, gpu::BindingType::UniformBuffer}}}));
    ZINTH_TRY_ASSIGN(frame_bind_group_,
                     device_.create_bind_group({.label = "Frame Bind Group",
                                                .layout = frame_layout,
                                                .entries = {gpu::BindGroupEntry::of(FRAME_UNIFORMS_BINDING, uniform_buffer_)}}));

    ZINTH_TRY_ASSIGN(media_layout_,
                     device_.create_bind_group_layout(textures_and_sampler("Media Texture Bind Group Layout", MEDIA_TEXTURES)));
    ZINTH_TRY_ASSIGN(media_sampler_, device_.create_sampler(linear_clamp("Media Linear Sampler")));
    // Each media layer starts with a 2x2 sRGB texture, so the media bind group has a texture in
    // every binding before any media is uploaded.
    for (MediaLayerRuntime& media : media_layers_) {
        ZINTH_TRY_ASSIGN(media.texture, device_.create_texture({.label = "Live Media Texture",
                                                                .width = 2,
                                                                .height = 2,
                                                                .format = gpu::TextureFormat::Rgba8UnormSrgb,
                                                                .usage = gpu::TextureUsage::TextureBinding |
                                                                         gpu::TextureUsage::CopyDst}));
    }
    ZINTH_TRY_ASSIGN(media_bind_group_, create_media_bind_group(device_, media_layout_, media_layers_, media_sampler_));

    ZINTH_TRY_ASSIGN(effect_input_layout_,
                     device_.create_bind_group_layout(textures_and_sampler("Effect Input Bind Group Layout", IMAGE_TEXTURES)));
    ZINTH_TRY_ASSIGN(processed_layers_layout_, device_.create_bind_group_layout(
                                                   textures_and_sampler("Processed Layers Bind Group Layout", PROCESSED_LAYER_TEXTURES)));
    ZINTH_TRY_ASSIGN(blit_layout_,
                     device_.create_bind_group_layout(textures_and_sampler("Program Blit Bind Group Layout", IMAGE_TEXTURES)));
    // Every variant a live change can ask for is built ahead, off this thread.
    ZINTH_TRY_ASSIGN(pipelines_, PipelineSet::create(device_,
                                                     {frame_layout, media_layout_, effect_input_layout_,
                                                      processed_layers_layout_, blit_layout_},
                                                     config_.format, live_variants(), stop));
    ZINTH_TRY(unless_stopped(stop));
    ZINTH_TRY_ASSIGN(layer_sampler_, device_.create_sampler(linear_clamp("Processed Layer Sampler")));
    // Layer, HDR and program targets all take the configured size, which is at least 1x1.
    for (std::uint32_t i = 0; i < layer_targets_.size(); ++i) {
        ZINTH_TRY_ASSIGN(layer_targets_[i], create_layer_render_target(device_, effect_input_layout_, layer_sampler_,
                                                                       config_.width, config_.height, i));
    }
    ZINTH_TRY_ASSIGN(composite_bind_group_, create_composite_bind_group(device_, processed_layers_layout_,
                                                                        layer_targets_, layer_sampler_));
    ZINTH_TRY_ASSIGN(hdr_target_, create_hdr_scene_target(device_, effect_input_layout_, layer_sampler_, config_.width,
                                                          config_.height));
    // One-pixel targets, in the HDR format and in the surface format, for the warm-up draws that
    // record_scene makes of newly built variants.
    for (auto [view, format] : {std::pair{&warm_up_hdr_, gpu::TextureFormat::Rgba16Float},
                                std::pair{&warm_up_surface_, config_.format}}) {
        ZINTH_TRY_ASSIGN(gpu::Texture texture, device_.create_texture({.label = "Zinth Pipeline Warm-up Texture",
                                                                       .width = 1,
                                                                       .height = 1,
                                                                       .format = format,
                                                                       .usage = gpu::TextureUsage::RenderAttachment}));
        ZINTH_TRY_ASSIGN(*view, texture.create_view());
    }
    ZINTH_TRY_ASSIGN(blit_sampler_, device_.create_sampler(linear_clamp("Program Blit Sampler")));
    ZINTH_TRY_ASSIGN(program_target_, create_program_target(device_, blit_layout_, blit_sampler_, config_.width,
                                                            config_.height, config_.format));

    // Published before the first frame, with 0 fps and a 0 ms frame time.
    shared.publish_render_metrics(config_.width, config_.height, adapter_name_, 0.0f, 0.0f);
    if (preview_possible_) {
        ZINTH_TRY_ASSIGN(PreviewReadback preview,
                         PreviewReadback::create(device_, config_.width, config_.height, config_.format));
        // Without a supported format, preview_ stays empty. No encoder thread is then started, and
        // render() skips every preview step.
        preview_.emplace(std::move(preview));
    }
    // shared_ must be set before planner_ is built, because the planner is given *shared_. Both
    // must exist before build_first_frame_variants runs.
    shared_ = std::move(shared);
    planner_.emplace(*shared_);
    ZINTH_TRY(build_first_frame_variants(stop));
    metrics_window_start_ = Clock::now();
    return ok();
}

Result<void> Renderer::build_first_frame_variants(const std::stop_token& stop) {
    // Drawn with the general pipelines instead, the first frame would compile them on the CPU
    // device; with a cold shader cache the source pipeline alone takes seconds, and a submitted
    // frame cannot be cut short. The variants of the restored state's layers compile in a
    // fraction of that. Folds come later, as in any frame.
    FrameState first{shared_->controls->copy(), 0.0f, 0.0f, {}, {}};
    first.crossfader = first.controls.crossfader;
    const FramePlan plan = planner_->plan(first, media_info(), config_.width, config_.height,
                                          [](const PipelineKey& key) { return key.general(); });
    std::vector<PipelineKey> keys;
    for (const LayerPass& pass : plan.layer_passes) keys.push_back(pass.pipeline);
    if (plan.composite) keys.push_back(*plan.composite);
    keys.push_back(plan.post);
    return pipelines_->build_first(std::move(keys), stop);
}

Result<void> Renderer::start_preview_encoder() {
    // With no preview, there is nothing to start, and start-up goes on.
    if (!preview_) return ok();
    return preview_->start_encoder(*shared_);
}

Renderer::~Renderer() {
    // Let the GPU finish so every object can be released now rather than leak.
    if (device_) device_.poll(true);
}

// With a profiler, the Report destructor times the call. It runs after call() has produced its
// result, so the same path works for void calls and for value-returning ones such as capture().
template <class F>
auto Renderer::preview_call(F&& call) {
    if (!profiler_) return call();
    const Clock::time_point start = Clock::now();
    struct Report {
        FrameProfiler& profiler;
        Clock::time_point start;
        ~Report() { profiler.preview_call(std::chrono::duration<double, std::milli>(Clock::now() - start).count()); }
    } report{*profiler_, start};
    return call();
}

std::array<LayerMediaInfo, protocol::LAYER_COUNT> Renderer::media_info() const {
    std::array<LayerMediaInfo, protocol::LAYER_COUNT> media;
    for (std::size_t i = 0; i < media.size(); ++i) {
        media[i] = {media_layers_[i].ready, media_layers_[i].width, media_layers_[i].height};
    }
    return media;
}

FrameOutcome Renderer::render(const FrameStart& start, std::optional<float> directed_crossfader) {
    pipelines_->begin_frame();
    // preview stays null when there is no readback, or when the profiler turns the preview off. In
    // that case no poll, capture or mapping happens this frame.
    PreviewReadback* preview = preview_ && (!profiler_ || profiler_->preview_enabled()) ? &*preview_ : nullptr;
    // Collection comes first in the frame, so a mapping finished since an earlier frame is handed
    // to the encoder without waiting.
    if (preview) preview_call([&] { preview->poll(); });
    const state::SharedState& shared = *shared_;
    const Clock::time_point now = start.now;
    const FrameState state = planner_->take_state(start, directed_crossfader);

    sync_media_sources(media_layers_, state.controls.layers, shared.media);
    // The bind group is rebuilt only when the upload reports a change. If the rebuild fails, the
    // previous group stays in use.
    if (upload_media_frames(media_layers_, device_, queue_)) {
        if (auto rebuilt = create_media_bind_group(device_, media_layout_, media_layers_, media_sampler_))
            media_bind_group_ = std::move(*rebuilt);
        else
            log::error(LOG_TARGET, "could not rebuild the media bind group", {{"error", rebuilt.error().what()}});
    }

    // A fold is planned once its variant is built; asking for it queues the build.
    const FramePlan plan = planner_->plan(state, media_info(), config_.width, config_.height, [&](const PipelineKey& key) {
        // A key is accepted when it is general, or when get() returns something other than the
        // general pipeline of its family, meaning its variant is built. Example: a fold whose
        // build is still queued gets the general pipeline back and is not planned this frame.
        return key.general() || &pipelines_->get(key) != &pipelines_->general(key.family);
    });
    // Written before either submission, so both encoders read this frame's uniforms.
    queue_.write_buffer(uniform_buffer_, 0, std::as_bytes(std::span(&plan.uniforms, 1)));

    // The scene goes to the device before the surface texture is acquired: acquisition waits
    // for the window system to take the previous frame, and the device draws meanwhile.
    const GraphResources resources{*pipelines_, frame_bind_group_, media_bind_group_, composite_bind_group_,
                                   layer_targets_, hdr_target_, program_target_, warm_up_hdr_, warm_up_surface_};
    const gpu::RenderPipeline& post = pipelines_->get(plan.post);
    FrameStats stats;
    // If the scene encoder cannot be created, stats stays at its defaults. The output pass is
    // still recorded, over whatever the targets held before.
    if (auto scene = device_.create_command_encoder("Zinth Scene Encoder")) {
        stats = record_scene(*scene, plan, resources, post, profiler_);
        queue_.submit(scene->finish());
    } else {
        log::error(LOG_TARGET, "could not record the frame", {{"error", scene.error().what()}});
    }

    // Acquisition comes after the scene's submission, so the device draws the scene while this
    // call waits.
    const gpu::SurfaceTexture frame = surface_.acquire();
    switch (frame.status) {
        case gpu::AcquireStatus::Success:
        case gpu::AcquireStatus::Suboptimal: break;
        // On Outdated, Lost or a failed acquisition the frame returns without presenting, although
        // its scene was already submitted.
        case gpu::AcquireStatus::Outdated: return FrameOutcome::Reconfigure;
        case gpu::AcquireStatus::Lost: return FrameOutcome::Lost;
        case gpu::AcquireStatus::Timeout:
        case gpu::AcquireStatus::Error: return FrameOutcome::Skipped;
    }
    // Success without a texture is treated as a lost surface.
    if (!frame.texture) return FrameOutcome::Lost;

    auto view = frame.texture.create_view("Surface Texture View");
    auto encoder = device_.create_command_encoder("Zinth Frame Encoder");
    if (view && encoder) {
        // A capture reads the surface texture, or the program image where the surface cannot
        // be copied from (or its size is not the configured one); only then is there one.
        const gpu::Texture& capture_source =
            capture_from_surface_ && preview && preview->captures_next_frame(frame.texture) ? frame.texture
                                                                                           : program_target_.texture;
        // The identity test tells the two sources apart. The program image is kept, and the blit
        // recorded, only when the program texture is the source and it will actually be captured.
        const bool keep_program_image =
            &capture_source == &program_target_.texture && preview && preview->captures_next_frame(capture_source);
        record_output(*encoder, resources, post, *view, keep_program_image, stats, profiler_);
        // Recorded after record_output, so the copy comes at the end of the encoder, after the
        // post or blit has written its source texture.
        const bool captured = preview && preview_call([&] { return preview->capture(*encoder, capture_source); });
        stats.preview_captured = captured;
        stats_ = stats;
        queue_.submit(encoder->finish());
        // The mapping starts only after submit, as begin_map requires. A frame with no recorded
        // copy starts none.
        if (captured) preview_call([&] { preview->begin_map(); });
    } else {
        log::error(LOG_TARGET, "could not record the frame", {{"error", view ? encoder.error().what() : view.error().what()}});
    }
    // Reached on every path past acquisition, including a failed recording, so the acquired
    // texture is always presented.
    surface_.present();

    metrics_frames_ += 1;
    // A clock reading earlier than the window start counts as 0 elapsed. Example: 30 frames in 0.5
    // s give 60 fps and a frame time of 1000 / 60 = 16.7 ms. Metrics are published at most once
    // per half second.
    const float elapsed = std::max(0.0f, std::chrono::duration<float>(now - metrics_window_start_).count());
    if (elapsed >= 0.5f) {
        const float fps = static_cast<float>(metrics_frames_) / elapsed;
        const float frame_time = fps > 0.0f ? 1000.0f / fps : 0.0f;
        shared.publish_render_metrics(config_.width, config_.height, adapter_name_, fps, frame_time);
        metrics_window_start_ = now;
        metrics_frames_ = 0;
    }
    // A suboptimal texture is drawn and presented first, and then a reconfiguration is asked for.
    return frame.status == gpu::AcquireStatus::Suboptimal ? FrameOutcome::Reconfigure : FrameOutcome::Rendered;
}

void Renderer::resize(std::uint32_t width, std::uint32_t height) {
    // A zero size, as from a minimised window, leaves the previous configuration and targets in
    // place.
    if (width == 0 || height == 0) return;
    config_.width = width;
    config_.height = height;
    // A failed configure is only logged; the targets are rebuilt for the new size regardless.
    if (auto configured = surface_.configure(device_, config_); !configured) {
        log::warn(LOG_TARGET, "could not configure the window surface", {{"error", configured.error().what()}});
    }
    // The layers are built into a local array, so layer_targets_ changes only when all of them
    // succeed. The composite group must follow the layers, because it binds their views. A failure
    // partway leaves the earlier members rebuilt and the later ones at the old size.
    auto rebuild = [&]() -> Result<void> {
        ZINTH_TRY_ASSIGN(program_target_, create_program_target(device_, blit_layout_, blit_sampler_, width, height,
                                                                config_.format));
        LayerTargets layers;
        for (std::uint32_t i = 0; i < layers.size(); ++i) {
            ZINTH_TRY_ASSIGN(layers[i], create_layer_render_target(device_, effect_input_layout_, layer_sampler_, width,
                                                                   height, i));
        }
        layer_targets_ = std::move(layers);
        ZINTH_TRY_ASSIGN(composite_bind_group_, create_composite_bind_group(device_, processed_layers_layout_,
                                                                            layer_targets_, layer_sampler_));
        ZINTH_TRY_ASSIGN(hdr_target_,
                         create_hdr_scene_target(device_, effect_input_layout_, layer_sampler_, width, height));
        return ok();
    };
    if (auto rebuilt = rebuild(); !rebuilt) {
        log::error(LOG_TARGET, "could not rebuild render targets", {{"error", rebuilt.error().what()}});
    }
    // The readback follows the new size whether or not the rebuild succeeded.
    if (preview_) preview_->resize(width, height, config_.format);
}

void Renderer::reconfigure() {
    if (config_.width == 0 || config_.height == 0) return;
    if (auto configured = surface_.configure(device_, config_); !configured) {
        log::warn(LOG_TARGET, "could not configure the window surface", {{"error", configured.error().what()}});
    }
}

// Rendered and Skipped need nothing. Lost is logged, then handled like Reconfigure, by
// reconfiguring the surface with the current configuration.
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
