#include "renderer/renderer.hpp"

#include "app/frame_runner.hpp"

#include "core/log.hpp"
#include "gpu_harness.hpp"
#include "shared_state_setup.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zinth::engine::renderer {
namespace {

using protocol::ControlState;
using protocol::EffectSlot;

// Captures log events of the renderer's targets.
struct LogCapture {
    std::mutex mutex;
    std::vector<log::Event> events;

    LogCapture() {
        log::set_test_sink([this](const log::Event& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        });
    }
    ~LogCapture() { log::set_test_sink({}); }

    std::vector<log::Event> named(const std::string& message) {
        std::lock_guard lock(mutex);
        std::vector<log::Event> out;
        for (const log::Event& e : events) {
            if (e.message == message) out.push_back(e);
        }
        return out;
    }
};

std::string text_field(const log::Event& e, const std::string& name) {
    for (const log::Field& f : e.fields) {
        if (f.name == name) {
            if (auto* s = std::get_if<std::string>(&f.value)) return *s;
        }
    }
    return {};
}

std::uint64_t number_field(const log::Event& e, const std::string& name) {
    for (const log::Field& f : e.fields) {
        if (f.name != name) continue;
        if (auto* u = std::get_if<std::uint64_t>(&f.value)) return *u;
        if (auto* i = std::get_if<std::int64_t>(&f.value)) return static_cast<std::uint64_t>(*i);
    }
    return ~std::uint64_t{0};
}

// A small output window (under Xvfb) with a renderer on the CPU device, validation on.
struct RendererFixture : ::testing::Test {
    test::TempDir dir;
    LogCapture logs;
    std::shared_ptr<GLFWwindow> window;
    std::optional<state::SharedState> shared;
    std::unique_ptr<Renderer> renderer;
    // The window's frame step: the frame clock and the demo director before each render.
    std::optional<app::FrameRunner> frames;
    std::uint64_t validation_errors_before = 0;

    void SetUp() override {
        setenv("LP_NUM_THREADS", "2", 0);
        setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 0);
        setenv("ZINTH_LOG", "zinth_engine::renderer=debug,info", 1);
        log::init_from_env();
        ASSERT_TRUE(glfwInit()) << "no display";
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
        window.reset(glfwCreateWindow(96, 54, "Renderer Test", nullptr, nullptr), glfwDestroyWindow);
        ASSERT_TRUE(window);
        shared = test::make_shared_state(dir.path());
        validation_errors_before = gpu::validation_error_count();
        auto created = Renderer::create(window, *shared);
        ASSERT_TRUE(created) << created.error().report();
        renderer = std::move(*created);
        frames.emplace(*shared, Clock::now());
        auto encoding = renderer->start_preview_encoder();
        ASSERT_TRUE(encoding) << encoding.error().report();
    }

    void TearDown() override {
        renderer.reset();
        EXPECT_EQ(gpu::validation_error_count(), validation_errors_before) << "validation errors";
        window.reset();
        unsetenv("ZINTH_LOG");
        log::init_from_env();
    }

    void set_controls(const std::function<void(ControlState&)>& change) {
        shared->controls->write([&](ControlState& c) { change(c); });
    }

    // Renders until a frame is drawn (a resize can make a frame skip).
    FrameOutcome draw() {
        FrameOutcome outcome = FrameOutcome::Skipped;
        for (int i = 0; i < 5; ++i) {
            glfwPollEvents();
            outcome = frames->run(*renderer);
            if (outcome == FrameOutcome::Rendered || outcome == FrameOutcome::Reconfigure) break;
            handle_frame_outcome(*renderer, outcome);
        }
        return outcome;
    }

    // The program image as the preview reads it back: draws until a frame is captured and
    // decodes the readback buffer before the next frame hands it to the encoder.
    test::Image program_image() {
        const PreviewReadback* preview = renderer->preview();
        EXPECT_TRUE(preview) << "no preview on this surface";
        if (!preview) return {};
        for (int i = 0; i < 12 && !renderer->last_frame_stats().preview_captured; ++i) {
            renderer->device().poll(true);  // lets a pending mapping finish
            draw();
        }
        EXPECT_TRUE(renderer->last_frame_stats().preview_captured);
        renderer->device().poll(true);
        const std::span<const std::byte> mapped = preview->buffer().mapped_range();
        EXPECT_FALSE(mapped.empty()) << "the readback buffer is not mapped";
        if (mapped.empty()) return {};
        return test::decode(renderer->config().format, preview->width(), preview->height(),
                            preview->padded_bytes_per_row(), mapped);
    }
};

// A stop requested while the renderer is being built, here at the moment it has chosen its
// adapter, ends the build there: no device work follows, no pipeline, no target.
TEST(Startup, AStopDuringTheRendererBuildEndsItBeforeTheTargetsAreMade) {
    setenv("LP_NUM_THREADS", "2", 0);
    setenv("ZINTH_LOG", "zinth_engine::renderer=debug,info", 1);
    log::init_from_env();
    ASSERT_TRUE(glfwInit()) << "no display";
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    std::shared_ptr<GLFWwindow> window(glfwCreateWindow(96, 54, "Renderer Test", nullptr, nullptr), glfwDestroyWindow);
    ASSERT_TRUE(window);
    test::TempDir dir;
    state::SharedState shared = test::make_shared_state(dir.path());

    std::stop_source stop;
    std::mutex mutex;
    std::vector<std::string> messages;
    log::set_test_sink([&](const log::Event& e) {
        std::lock_guard lock(mutex);
        messages.push_back(e.message);
        if (e.message == "GPU adapter selected") stop.request_stop();
    });
    auto created = Renderer::create(window, shared, stop.get_token());
    log::set_test_sink({});
    unsetenv("ZINTH_LOG");
    log::init_from_env();

    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().what(), "renderer set-up stopped");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "GPU adapter selected"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "layer targets created"), 0);
    EXPECT_EQ(shared.metrics->copy().adapter, "initializing");  // never published
}

TEST_F(RendererFixture, CreationSelectsTheAdapterConfiguresTheSurfaceAndPublishesMetrics) {
    auto selected = logs.named("GPU adapter selected");
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].target, "zinth_engine::renderer");
    EXPECT_EQ(text_field(selected[0], "backend"), "Vulkan");
    EXPECT_EQ(text_field(selected[0], "adapter"), renderer->adapter_name());
    EXPECT_NE(renderer->adapter_name().find("llvmpipe"), std::string::npos);

    int fb_width = 0, fb_height = 0;
    glfwGetFramebufferSize(window.get(), &fb_width, &fb_height);
    const gpu::SurfaceConfiguration& config = renderer->config();
    EXPECT_EQ(config.width, static_cast<std::uint32_t>(fb_width));
    EXPECT_EQ(config.height, static_cast<std::uint32_t>(fb_height));
    EXPECT_EQ(config.present_mode, gpu::PresentMode::AutoVsync);
    EXPECT_EQ(config.desired_maximum_frame_latency, 2u);
    EXPECT_EQ(config.format, gpu::TextureFormat::Bgra8UnormSrgb);  // the X11 surface's first format
    EXPECT_TRUE(renderer->preview_possible());
    EXPECT_TRUE(logs.named("surface format cannot be JPEG encoded; browser preview disabled").empty());

    auto layers = logs.named("layer targets created");
    ASSERT_EQ(layers.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(number_field(layers[i], "layer"), i + 1);
        EXPECT_EQ(number_field(layers[i], "width"), config.width);
        EXPECT_EQ(number_field(layers[i], "height"), config.height);
    }

    const protocol::EngineMetrics metrics = shared->metrics->copy();
    EXPECT_EQ(metrics.fps, 0.0f);
    EXPECT_EQ(metrics.frame_time_ms, 0.0f);
    EXPECT_EQ(metrics.width, config.width);
    EXPECT_EQ(metrics.height, config.height);
    EXPECT_EQ(metrics.adapter, renderer->adapter_name());
}

TEST_F(RendererFixture, EligibleLayersAndEffectSlotsDecideThePasses) {
    ASSERT_EQ(draw(), FrameOutcome::Rendered);
    EXPECT_EQ(renderer->last_frame_stats().source_passes, 2u);  // the default state's two generators
    EXPECT_EQ(renderer->last_frame_stats().effect_passes, 0u);
    test::Image lit = program_image();
    float sum = 0.0f;
    for (float v : lit.rgba) sum += v;
    EXPECT_GT(sum, 0.0f);

    struct Case {
        const char* name;
        std::function<void(ControlState&)> change;
        std::uint32_t sources;
        std::uint32_t effects;
    };
    const Case cases[] = {
        // Pixelate moves coordinates, so no slot folds into the draw before it.
        {"three effects on layer 0", [](ControlState& c) {
             EffectSlot pixelate;
             pixelate.kind = protocol::EffectKind::Pixelate;
             c.layers[0].effects.assign(3, pixelate);
         }, 2, 3},
        {"layer 1 opacity 0", [](ControlState& c) { c.layers[1].opacity = 0.0f; }, 1, 3},
        {"layer 1 solo", [](ControlState& c) {
             c.layers[1].opacity = 1.0f;
             c.layers[1].solo = true;
         }, 1, 0},
        {"layer 1 on bus b with crossfader 0", [](ControlState& c) {
             c.layers[1].solo = false;
             c.layers[1].bus = protocol::CrossfaderBus::B;
             c.crossfader = 0.0f;
         }, 2, 3},
        {"all muted", [](ControlState& c) { for (auto& l : c.layers) l.muted = true; }, 0, 0},
    };
    for (const Case& c : cases) {
        set_controls(c.change);
        ASSERT_EQ(draw(), FrameOutcome::Rendered) << c.name;
        EXPECT_EQ(renderer->last_frame_stats().source_passes, c.sources) << c.name;
        EXPECT_EQ(renderer->last_frame_stats().effect_passes, c.effects) << c.name;
    }
}

TEST_F(RendererFixture, VariantsAreBuiltAheadAndPreviewFramesAreCopiedFromTheSurface) {
    ASSERT_EQ(draw(), FrameOutcome::Rendered);  // drawn with whatever pipelines are ready
    renderer->pipelines().wait_idle();
    for (const PipelineKey& key : live_variants()) EXPECT_TRUE(renderer->pipelines().ready(key)) << pipeline_label(key);

    // The CPU device's surface can be copied from, so no frame needs the program image's blit.
    ASSERT_TRUE(renderer->preview());
    EXPECT_TRUE(renderer->config().usage & gpu::TextureUsage::CopySrc);
    for (int frame = 2; frame <= 2 * static_cast<int>(PREVIEW_CAPTURE_INTERVAL); ++frame) {
        renderer->device().poll(true);
        ASSERT_EQ(draw(), FrameOutcome::Rendered);
        EXPECT_EQ(renderer->last_frame_stats().preview_captured, frame % PREVIEW_CAPTURE_INTERVAL == 0) << frame;
        EXPECT_FALSE(renderer->last_frame_stats().blit_drawn) << frame;
        EXPECT_TRUE(renderer->last_frame_stats().composite_drawn);
    }
    set_controls([](ControlState& c) { for (auto& l : c.layers) l.muted = true; });
    ASSERT_EQ(draw(), FrameOutcome::Rendered);
    EXPECT_FALSE(renderer->last_frame_stats().composite_drawn);
}

// The first frame draws the restored layers with their own variants: with the general pipelines
// it would compile them, which takes seconds with a cold shader cache and holds a stop as long.
// The layer's generator and effect here come last among the variants built ahead.
TEST_F(RendererFixture, TheRestoredLayersHaveTheirVariantsBeforeTheFirstFrame) {
    renderer.reset();
    const std::size_t last_generator = protocol::GENERATOR_IDS.size();
    const std::size_t last_effect = protocol::EnumTraits<protocol::EffectKind>::names.size();
    set_controls([&](ControlState& c) {
        c.layers[0].active_clip = std::string(protocol::GENERATOR_IDS.back());
        EffectSlot slot;
        slot.kind = static_cast<protocol::EffectKind>(last_effect - 1);
        c.layers[0].effects.assign(1, slot);
    });
    auto created = Renderer::create(window, *shared);
    ASSERT_TRUE(created) << created.error().report();
    renderer = std::move(*created);
    EXPECT_TRUE(renderer->pipelines().ready(source_pipeline(static_cast<float>(last_generator))));
    EXPECT_TRUE(renderer->pipelines().ready(effect_pipeline(static_cast<float>(last_effect))));
    ASSERT_EQ(draw(), FrameOutcome::Rendered);
    EXPECT_EQ(renderer->last_frame_stats().effect_passes, 1u);
}

// A variant's first draw compiles its shader on the CPU device, and a submitted frame cannot be
// cut short: each frame carries one such draw at most, so that no frame holds a stop for the
// sum of every build that finished meanwhile.
TEST_F(RendererFixture, BuiltVariantsAreWarmedUpOnePerFrame) {
    renderer->pipelines().wait_idle();
    std::uint32_t warmed = 0;
    const std::size_t frame_limit = live_variants().size() + 16;  // the default scene's own besides
    for (std::size_t frame = 0; frame < frame_limit; ++frame) {
        ASSERT_EQ(draw(), FrameOutcome::Rendered);
        const std::uint32_t passes = renderer->last_frame_stats().warm_up_passes;
        ASSERT_LE(passes, 1u) << "frame " << frame;
        if (passes == 0 && warmed > 0) break;
        warmed += passes;
    }
    EXPECT_GE(warmed, live_variants().size());
    EXPECT_EQ(renderer->last_frame_stats().warm_up_passes, 0u) << "still warming after " << frame_limit << " frames";
}

TEST_F(RendererFixture, VariantsBuiltOnDemandAreBoundedLeastRecentlyUsedFirst) {
    // The default state's two layers: each blend mode of layer 1 asks for its own composite.
    constexpr std::size_t LIMIT = 2;
    PipelineSet& pipelines = renderer->pipelines();
    pipelines.limit_on_demand_variants(LIMIT);
    auto composite_for = [](protocol::BlendMode mode) {
        FrameUniforms u;
        u.layer_controls[0] = {1.0f, 1.0f, 1.0f, 0.0f};
        u.layer_controls[1] = {1.0f, 1.0f, 1.0f, static_cast<float>(protocol::numeric_code(mode))};
        return composite_pipeline(u);
    };
    // Frames are not waited for, so a variant let go was drawn by a frame that may still be in
    // flight; the validation layer reports one destroyed while in use.
    auto show = [&](protocol::BlendMode mode) {
        set_controls([&](ControlState& c) { c.layers[1].blend_mode = mode; });
        ASSERT_EQ(draw(), FrameOutcome::Rendered);  // asks for the variant
        pipelines.wait_idle();
        ASSERT_EQ(draw(), FrameOutcome::Rendered);  // draws with it
        EXPECT_TRUE(pipelines.ready(composite_for(mode))) << pipeline_label(composite_for(mode));
        EXPECT_LE(pipelines.on_demand_variants(), LIMIT);
    };
    using protocol::BlendMode;
    for (BlendMode mode : {BlendMode::Screen, BlendMode::Add, BlendMode::Multiply, BlendMode::Add, BlendMode::Darken})
        show(mode);
    EXPECT_TRUE(pipelines.ready(composite_for(BlendMode::Add)));  // used again since multiply
    EXPECT_FALSE(pipelines.ready(composite_for(BlendMode::Multiply)));
    EXPECT_FALSE(pipelines.ready(composite_for(BlendMode::Screen)));
    show(BlendMode::Multiply);  // let go before, built again
    EXPECT_TRUE(pipelines.ready(composite_for(BlendMode::Darken)));
    EXPECT_FALSE(pipelines.ready(composite_for(BlendMode::Add)));
    for (const PipelineKey& key : live_variants()) EXPECT_TRUE(pipelines.ready(key)) << pipeline_label(key);
}

TEST_F(RendererFixture, ResizeRebuildsTheTargetsAndIgnoresZeroSizes) {
    ASSERT_EQ(draw(), FrameOutcome::Rendered);
    const gpu::SurfaceConfiguration before = renderer->config();
    const gpu::Texture old_program = renderer->program_target().texture;
    for (auto [w, h] : {std::pair{0u, 480u}, std::pair{640u, 0u}}) {
        renderer->resize(w, h);
        EXPECT_EQ(renderer->config().width, before.width);
        EXPECT_EQ(renderer->config().height, before.height);
        EXPECT_EQ(renderer->program_target().texture.width(), old_program.width());
    }
    renderer->reconfigure();

    glfwSetWindowSize(window.get(), 120, 60);
    glfwPollEvents();
    renderer->resize(120, 60);
    EXPECT_EQ(renderer->config().width, 120u);
    EXPECT_EQ(renderer->config().height, 60u);
    EXPECT_EQ(renderer->program_target().texture.width(), 120u);
    EXPECT_EQ(renderer->program_target().texture.height(), 60u);
    for (const LayerRenderTarget& t : renderer->layer_targets()) {
        EXPECT_EQ(t.texture_a.width(), 120u);
        EXPECT_EQ(t.texture_b.height(), 60u);
    }
    EXPECT_EQ(logs.named("layer targets created").size(), 16u);
    const FrameOutcome next = draw();
    EXPECT_TRUE(next == FrameOutcome::Rendered || next == FrameOutcome::Reconfigure);
    EXPECT_EQ(program_image().width, 120u);
}

TEST_F(RendererFixture, LostSurfaceIsWarnedAboutAndRecovered) {
    handle_frame_outcome(*renderer, FrameOutcome::Lost);
    handle_frame_outcome(*renderer, FrameOutcome::Lost);
    handle_frame_outcome(*renderer, FrameOutcome::Reconfigure);
    auto warnings = logs.named("output surface was lost; attempting recovery");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "zinth_engine");
    EXPECT_TRUE(warnings[0].fields.empty());
    EXPECT_EQ(draw(), FrameOutcome::Rendered);
}

TEST_F(RendererFixture, DemoModeRunsTheDirectorOnTheLiveStateOnly) {
    set_controls([](ControlState& c) { c.demo_mode = true; });
    shared->persisted_controls->write([](ControlState& c) { c.demo_mode = true; });
    ASSERT_EQ(draw(), FrameOutcome::Rendered);
    const ControlState live = shared->controls->copy();
    const ControlState persisted = shared->persisted_controls->copy();
    EXPECT_GT(live.revision, persisted.revision);  // the director's commands
    EXPECT_NE(live.layers, persisted.layers);

    // Leaving demo mode restores the persisted state before the frame draws it.
    set_controls([](ControlState& c) { c.demo_mode = false; });
    shared->persisted_controls->write([](ControlState& c) { c.demo_mode = false; });
    ASSERT_EQ(draw(), FrameOutcome::Rendered);
    EXPECT_EQ(shared->controls->copy().layers, persisted.layers);
    EXPECT_EQ(renderer->last_frame_stats().source_passes, 2u);
}

TEST_F(RendererFixture, RenderMetricsArePublishedEveryHalfSecond) {
    // Half a second of frames can take far longer on a loaded machine: draw until published.
    protocol::EngineMetrics metrics;
    ASSERT_TRUE(test::wait_until([&] {
        draw();
        metrics = shared->metrics->copy();
        return metrics.fps > 0.0f;
    }));
    EXPECT_NEAR(metrics.frame_time_ms, 1000.0f / metrics.fps, 1e-3f);
    EXPECT_EQ(metrics.width, renderer->config().width);
}

}  // namespace
}  // namespace zinth::engine::renderer
