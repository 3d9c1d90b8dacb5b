// GPU time of each shader pass at 1280 x 720 on the machine's Vulkan device (under Xvfb, the
// CPU device): every generator alone, every effect kind, the composite with 0, 2 and 8 visible
// layers, the HDR post pass and the blit, each through the general pipeline and through the
// variant specialised on it. One iteration is one draw, submitted and waited for; besides the
// wall time each reports the process's CPU time per draw.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "blit_frag.spv.h"
#include "composite_frag.spv.h"
#include "effects_frag.spv.h"
#include "fullscreen_vert.spv.h"
#include "gpu/gpu.hpp"
#include "hdr_post_frag.spv.h"
#include "renderer/shader_contract.hpp"
#include "sources_frag.spv.h"
#include "sources_vert.spv.h"

namespace {

using namespace zinth;
namespace renderer = zinth::engine::renderer;

// The size of every pass's target, and of the input textures for the effect, composite, HDR post
// and blit passes; the generator passes sample 2 x 2 inputs instead.
constexpr std::uint32_t WIDTH = 1280;
constexpr std::uint32_t HEIGHT = 720;

// The frame uniform block as 102 vec4; indices of its members' first vec4.
struct Uniforms {
    // 102 vec4 make 408 floats, and Pass's constructor uploads all of them; any vec4 that is never
    // set stays zero.
    std::array<float, 102 * 4> v{};
    // Fills the four floats from vec * 4 on; set(6, ...) writes v[24] to v[27]. `vec` must be
    // below 102.
    void set(std::size_t vec, float x, float y, float z, float w) {
        v[vec * 4] = x;
        v[vec * 4 + 1] = y;
        v[vec * 4 + 2] = z;
        v[vec * 4 + 3] = w;
    }
    // Each of the layer arrays holds 8 vec4, one per layer, so they occupy 6 to 13, 14 to 21, 22
    // to 29 and 30 to 37; the effect controls begin right after, at 38.
    static constexpr std::size_t LAYER_CONTROLS = 6, LAYER_SOURCES = 14, LAYER_COLORS = 22, LAYER_TRANSFORMS = 30,
                                 EFFECT_CONTROLS = 38;
};

// A lively frame: audio on every band, mid-beat, every layer visible at full weight.
Uniforms lively() {
    Uniforms u;
    u.set(0, 12.3f, WIDTH, HEIGHT, 1.0f);
    u.set(1, 0.5f, 0.8f, 1.0f, 0.3f);
    u.set(4, 0.42f, 0.31f, 0.55f, 0.37f);
    u.set(5, 0.0f, 0.0f, 0.2f, 0.37f);
    // The w of each layer's controls runs 0, 1, 2, 0, 1, 2, 0, 1. The composite variant's blend
    // constants use the same i % 3.
    for (std::size_t i = 0; i < 8; ++i) {
        u.set(Uniforms::LAYER_CONTROLS + i, 1.0f, 1.0f, 1.0f, static_cast<float>(i % 3));
        u.set(Uniforms::LAYER_COLORS + i, 1.0f, 0.28f, 0.035f, 1.0f);
        u.set(Uniforms::LAYER_TRANSFORMS + i, 0.0f, 0.0f, 1.0f, 0.0f);
    }
    return u;
}

// Any failed setup step prints its error and ends the process with status 1, so a failure never
// turns into a timing.
template <class T>
T need(Result<T> r) {
    if (!r) {
        std::fprintf(stderr, "shader bench: %s\n", r.error().what().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

struct Gpu {
    gpu::Instance instance;
    gpu::Device device;
    gpu::Queue queue;
    gpu::Sampler sampler;
    gpu::ShaderModule vertex;

    // The first call builds the device once, and later calls return it. It sits on the heap and is
    // never deleted, so it stays alive until the process exits and is never torn down while a Pass
    // still uses it.
    static Gpu& get() {
        static Gpu* g = [] {
            auto* p = new Gpu;
            p->instance = need(gpu::Instance::create());
            // The adapter is a temporary here; only the device it gives is kept.
            p->device = need(need(p->instance.request_adapter()).request_device({"Shader Bench Device"}));
            p->queue = p->device.queue();
            p->sampler = need(p->device.create_sampler(
                {.label = "Bench Sampler", .mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear}));
            p->vertex = need(p->device.create_shader_module(
                {"Bench Vertex", std::span<const std::uint32_t>(fullscreen_vert_spv, std::size(fullscreen_vert_spv))}));
            return p;
        }();
        return *g;
    }

    // The usage flags let a texture be sampled as an input, rendered into as a target and written
    // by copies. Rgba16Float is the default for inputs and for most targets.
    gpu::Texture texture(std::uint32_t w, std::uint32_t h, gpu::TextureFormat format = gpu::TextureFormat::Rgba16Float) {
        return need(device.create_texture({.label = "Bench Texture",
                                           .width = w,
                                           .height = h,
                                           .format = format,
                                           .usage = gpu::TextureUsage::TextureBinding |
                                                    gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst}));
    }
};

// One pass: the fragment shader, the uniforms in group 0 (when given) and `textures` plus the
// sampler in the next group, drawn into a full-size target.
class Pass {
public:
    // With `uniforms` null there is no frame group, and the texture group becomes group 0.
    // Textures take bindings 0 to textures - 1 and the sampler takes binding `textures`, so the
    // 16-texture composite puts its sampler at 16. `constants` specialise the fragment stage only.
    // An empty `vertex` selects the shared vertex module.
    Pass(std::span<const std::uint32_t> fragment, const Uniforms* uniforms, std::size_t textures,
         std::uint32_t texture_width, std::uint32_t texture_height, gpu::TextureFormat target_format,
         std::vector<gpu::SpecializationConstant> constants = {}, std::span<const std::uint32_t> vertex = {}) {
        Gpu& g = Gpu::get();
        std::vector<gpu::BindGroupLayout> layouts;
        if (uniforms != nullptr) {
            gpu::BindGroupLayout frame_layout =
                need(g.device.create_bind_group_layout({"Bench Frame Layout", {{0, gpu::BindingType::UniformBuffer}}}));
            buffer_ = need(g.device.create_buffer(
                {"Bench Uniforms", sizeof(uniforms->v), gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst}));
            // The uniforms are uploaded once, here, so changes made to the Uniforms object after
            // construction never reach the shader.
            g.queue.write_buffer(buffer_, 0, std::as_bytes(std::span(uniforms->v)));
            groups_.push_back(need(g.device.create_bind_group(
                {"Bench Frame Group", frame_layout, {gpu::BindGroupEntry::of(0, buffer_)}})));
            layouts.push_back(frame_layout);
        }
        gpu::BindGroupLayoutDescriptor layout{"Bench Texture Layout", {}};
        gpu::BindGroupDescriptor group{"Bench Texture Group", {}, {}};
        // This code creates the input textures but never writes them.
        for (std::uint32_t i = 0; i < textures; ++i) {
            inputs_.push_back(g.texture(texture_width, texture_height));
            layout.entries.push_back({i, gpu::BindingType::Texture});
            group.entries.push_back(gpu::BindGroupEntry::of(i, need(inputs_.back().create_view())));
        }
        const auto sampler_binding = static_cast<std::uint32_t>(textures);
        layout.entries.push_back({sampler_binding, gpu::BindingType::Sampler});
        group.entries.push_back(gpu::BindGroupEntry::of(sampler_binding, g.sampler));
        // The layout goes into the group descriptor before the group is created, because the group
        // is built against it; the same layout then joins the pipeline layout.
        group.layout = need(g.device.create_bind_group_layout(layout));
        groups_.push_back(need(g.device.create_bind_group(group)));
        layouts.push_back(group.layout);

        gpu::ShaderModule module = need(g.device.create_shader_module({"Bench Fragment", fragment}));
        gpu::ShaderModule vertex_module =
            vertex.empty() ? g.vertex : need(g.device.create_shader_module({"Bench Vertex", vertex}));
        pipeline_ = need(g.device.create_render_pipeline(
            {.label = "Bench Pipeline",
             .layout = need(g.device.create_pipeline_layout({"Bench Pipeline Layout", layouts})),
             .vertex = {vertex_module, "main", {}},
             .fragment = {module, "main", std::move(constants)},
             .color_format = target_format,
             .cache = {}}));
        // The target is always WIDTH x HEIGHT in `target_format`, whatever size the inputs are.
        target_ = need(g.texture(WIDTH, HEIGHT, target_format).create_view());
    }

    // Each draw records, submits and waits for its own command buffer, so every iteration includes
    // the GPU's completion. It draws three vertices as one instance, and `instance` is passed as
    // the first instance: 2 for generators, 5 for effects, 0 elsewhere.
    void draw(std::uint32_t instance) {
        Gpu& g = Gpu::get();
        gpu::CommandEncoder encoder = need(g.device.create_command_encoder("Bench Encoder"));
        {
            // The render pass lives in its own scope so that it is ended and released before the
            // encoder is finished.
            gpu::RenderPass pass = encoder.begin_render_pass({"Bench Pass", target_, {}});
            pass.set_pipeline(pipeline_);
            // Groups are bound in the order the constructor made them, with the frame group at 0
            // when there is one.
            for (std::uint32_t i = 0; i < groups_.size(); ++i) pass.set_bind_group(i, groups_[i]);
            pass.draw(3, 1, 0, instance);
            pass.end();
        }
        g.queue.submit(encoder.finish());
        g.device.poll(true);
    }

private:
    gpu::Buffer buffer_;
    std::vector<gpu::Texture> inputs_;
    std::vector<gpu::BindGroup> groups_;
    gpu::RenderPipeline pipeline_;
    gpu::TextureView target_;
};

// CPU time of the whole process (the CPU device's threads included): on a loaded machine the
// wall time mostly measures the waits for a core, this the work.
double process_cpu_ms() {
    timespec now{};
    // CLOCK_PROCESS_CPUTIME_ID counts every thread of the process. The next line converts it to
    // milliseconds, tv_sec * 1000 + tv_nsec / 1e6.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

void run(benchmark::State& state, Pass& pass, std::uint32_t instance) {
    pass.draw(instance);  // the driver finishes compiling on the first draw
    // The CPU clock starts after the warm-up draw, so the driver's compile time counts in neither
    // measure.
    const double cpu_start = process_cpu_ms();
    for (auto _ : state) {
        pass.draw(instance);
    }
    // kIsRate divides the iteration count by the elapsed time, which gives draws per second; the
    // CPU counter is divided per iteration by hand.
    state.counters["passes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_pass"] = (process_cpu_ms() - cpu_start) / static_cast<double>(state.iterations());
}

template <class T>
std::span<const std::uint32_t> words(const T& spv) {
    return std::span<const std::uint32_t>(spv, std::size(spv));
}

void BM_Generator(benchmark::State& state) {
    Uniforms u = lively();
    // Writes the generator number, 1 to 16, to the source vec4 of layer 2, which is the layer the
    // drawn instance 2 selects.
    u.set(Uniforms::LAYER_SOURCES + 2, static_cast<float>(state.range(0)), 0.0f, 0.0f, 0.0f);
    Pass pass(words(sources_frag_spv), &u, 8, 2, 2, gpu::TextureFormat::Rgba16Float, {}, words(sources_vert_spv));
    run(state, pass, 2);
}
BENCHMARK(BM_Generator)->DenseRange(1, 16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GeneratorVariant(benchmark::State& state) {
    Uniforms u = lively();
    u.set(Uniforms::LAYER_SOURCES + 2, static_cast<float>(state.range(0)), 0.0f, 0.0f, 0.0f);
    // The same frame as BM_Generator, but with the pipeline specialised on the same generator
    // number through SOURCE_VARIANT_ID.
    Pass pass(words(sources_frag_spv), &u, 8, 2, 2, gpu::TextureFormat::Rgba16Float,
              {{renderer::SOURCE_VARIANT_ID, static_cast<std::uint32_t>(state.range(0))}}, words(sources_vert_spv));
    run(state, pass, 2);
}
BENCHMARK(BM_GeneratorVariant)->DenseRange(1, 16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Effect(benchmark::State& state) {
    Uniforms u = lively();
    // The effect kind goes into vec4 43 (38 + 5), the fifth after EFFECT_CONTROLS, matching
    // instance 5. The general run covers kinds 0 to 24, while the variant run covers 1 to 24.
    u.set(Uniforms::EFFECT_CONTROLS + 5, static_cast<float>(state.range(0)), 1.0f, 0.7f, 0.5f);
    Pass pass(words(effects_frag_spv), &u, 1, WIDTH, HEIGHT, gpu::TextureFormat::Rgba16Float);
    run(state, pass, 5);
}
BENCHMARK(BM_Effect)->DenseRange(0, 24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EffectVariant(benchmark::State& state) {
    Uniforms u = lively();
    u.set(Uniforms::EFFECT_CONTROLS + 5, static_cast<float>(state.range(0)), 1.0f, 0.7f, 0.5f);
    Pass pass(words(effects_frag_spv), &u, 1, WIDTH, HEIGHT, gpu::TextureFormat::Rgba16Float,
              {{renderer::EFFECT_VARIANT_IDS.effect, static_cast<std::uint32_t>(state.range(0))},
               {renderer::EFFECT_VARIANT_IDS.modulation, 0}});  // no modulation
    run(state, pass, 5);
}
BENCHMARK(BM_EffectVariant)->DenseRange(1, 24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Composite(benchmark::State& state) {
    Uniforms u = lively();
    // Layers from range(0) up to 7 get controls (0, 0, 1, 0), so Arg(0) hides all eight and Arg(8)
    // hides none.
    for (std::size_t i = static_cast<std::size_t>(state.range(0)); i < 8; ++i) {
        u.set(Uniforms::LAYER_CONTROLS + i, 0.0f, 0.0f, 1.0f, 0.0f);
    }
    Pass pass(words(composite_frag_spv), &u, 16, WIDTH, HEIGHT, gpu::TextureFormat::Rgba16Float);
    run(state, pass, 0);
}
BENCHMARK(BM_Composite)->Arg(0)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The composite specialised on its first n layers (blend i % 3, image in A), the rest skipped.
void BM_CompositeVariant(benchmark::State& state) {
    Uniforms u = lively();
    std::vector<gpu::SpecializationConstant> layers;
    for (std::uint32_t i = 0; i < 8; ++i) {
        const bool shown = i < static_cast<std::uint32_t>(state.range(0));
        if (!shown) u.set(Uniforms::LAYER_CONTROLS + i, 0.0f, 0.0f, 1.0f, 0.0f);
        // A shown layer gets 1 + 2 * (i % 3), so layers 0 to 3 get 1, 3, 5 and 1, and a hidden
        // layer gets 0.
        layers.push_back({renderer::composite_layer_id(i), shown ? 1 + 2 * (i % 3) : 0});
    }
    Pass pass(words(composite_frag_spv), &u, 16, WIDTH, HEIGHT, gpu::TextureFormat::Rgba16Float, layers);
    run(state, pass, 0);
}
BENCHMARK(BM_CompositeVariant)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HdrPost(benchmark::State& state) {
    Uniforms u = lively();
    // Reads one Rgba16Float input and writes a Bgra8UnormSrgb target.
    Pass pass(words(hdr_post_frag_spv), &u, 1, WIDTH, HEIGHT, gpu::TextureFormat::Bgra8UnormSrgb);
    run(state, pass, 0);
}
BENCHMARK(BM_HdrPost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Blit(benchmark::State& state) {
    // Passes no uniforms, so its only group, at index 0, holds the input texture and the sampler.
    Pass pass(words(blit_frag_spv), nullptr, 1, WIDTH, HEIGHT, gpu::TextureFormat::Bgra8UnormSrgb);
    run(state, pass, 0);
}
BENCHMARK(BM_Blit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
