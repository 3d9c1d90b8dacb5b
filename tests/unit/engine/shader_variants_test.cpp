// Each specialised pipeline against the general one on the same inputs: effects, composite and
// post give the same pixels; a generator may differ where folded constants round differently,
// within the source tests' tolerance.

#include <cstdint>  // before the generated SPIR-V headers, which use uint32_t

#include "renderer/frame_plan.hpp"
#include "renderer/pipelines.hpp"
#include "shader_pass.hpp"
#include "shader_reference.hpp"

#include "composite_frag.spv.h"
#include "effects_frag.spv.h"
#include "hdr_post_frag.spv.h"
#include "sources_frag.spv.h"
#include "sources_vert.spv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

namespace {

using zinth::engine::renderer::PipelineKey;
using zinth::test::ShaderPass;
using zinth::test::draw_pass;
using zinth::test::expect_close;
using zinth::test::spirv;
using namespace zinth::test::shader_ref;
namespace renderer = zinth::engine::renderer;

// 48 x 27 keeps a 16:9 frame while keeping each GPU draw small.
constexpr int WIDTH = 48;
constexpr int HEIGHT = 27;

// Sets the clock, transport, audio and global controls to non-zero values, and gives each layer a
// first transform component that grows by 0.05 per layer. A variant that mishandles any of these
// inputs then gives pixels that differ from the general pipeline's.
Uniforms lively_frame() {
    Uniforms u{};
    u.time_resolution = {12.3f, WIDTH, HEIGHT, 1.0f};
    u.mix_transport = {0.35f, 0.8f, 1.0f, 0.3f};
    u.audio = {0.42f, 0.31f, 0.55f, 0.37f};
    u.global_controls = {0.0f, 0.0f, 0.2f, 0.37f};
    for (std::size_t i = 0; i < 8; ++i) {
        u.layer_colors[i] = {1.0f, 0.28f, 0.035f, 1.0f};
        u.layer_transforms[i] = {0.05f * static_cast<float>(i), 0.0f, 1.0f, 0.1f};
        u.layer_controls[i] = {1.0f, 1.0f, 1.0f, 0.0f};
    }
    return u;
}

// A colourful image with bright (above 1) and transparent parts, different per seed.
Image pattern(float seed) {
    // Red peaks at 0.55 + 0.7 = 1.25, above 1. Alpha climbs across x and wraps through fmod: with
    // seed 0 it is 0.3 at x = 0 and 0.3 + 0.7 = 1.0 at x = 47, which fmod turns into 0. to_half
    // rounds the values to half floats.
    return to_half(render(WIDTH, HEIGHT, [seed](int x, int y) {
        const float fx = static_cast<float>(x);
        const float fy = static_cast<float>(y);
        return V4{0.55f + 0.7f * std::sin(fx * 0.21f + fy * 0.05f + seed),
                  0.5f + 0.45f * std::cos(fy * 0.27f - fx * 0.08f + seed),
                  0.45f + 0.4f * std::sin((fx + fy) * 0.13f + 1.0f + seed),
                  std::fmod(0.3f + 0.7f * fx / static_cast<float>(WIDTH - 1) + seed * 0.1f, 1.0f)};
    }));
}

// Takes the pass by value, so setting the constants and the size leaves the caller's pass
// unchanged for the other draw; the pipeline label is passed along to draw_pass.
Image draw(ShaderPass pass, const PipelineKey& key) {
    pass.constants = renderer::specialization_constants(key);
    pass.width = WIDTH;
    pass.height = HEIGHT;
    return draw_pass(pass, renderer::pipeline_label(key));
}

// The general pipeline and the key's variant on the same pass.
std::pair<Image, Image> general_and_variant(const ShaderPass& pass, const PipelineKey& key) {
    // The general pipeline of the key's family is drawn first, then the key itself, each on an
    // identical copy of the pass.
    return {draw(pass, renderer::general_pipeline(key.family)), draw(pass, key)};
}

int differing_pixels(const Image& a, const Image& b) {
    int count = 0;
    for (std::size_t i = 0; i < a.texels.size(); ++i) {
        // Compares the bytes of each texel, so +0 and -0 count as different. The loop length comes
        // from a, and both images are drawn at WIDTH x HEIGHT.
        count += std::memcmp(&a.texels[i], &b.texels[i], sizeof(V4)) != 0 ? 1 : 0;
    }
    return count;
}

TEST(ShaderVariants, EveryGeneratorMatchesTheGeneralSourcePipeline) {
    static const Image blank(2, 2);
    for (int generator = 1; generator <= 16; ++generator) {
        Uniforms u = lively_frame();
        // Only layer 3's generator changes; the pass draws instance 3.
        u.layer_sources[3] = {static_cast<float>(generator), 0.0f, 0.0f, 0.0f};
        ShaderPass pass{.fragment = spirv(sources_frag_spv), .constants = {}, .uniforms = &u, .textures = {},
                        .instance = 3, .width = 0, .height = 0, .vertex = spirv(sources_vert_spv)};
        // Eight texture slots, all filled with a 2 x 2 blank image, because no generator reads
        // media.
        for (int i = 0; i < 8; ++i) pass.textures.push_back(&blank);
        const PipelineKey key = renderer::source_pipeline(static_cast<float>(generator));
        // A key that came back general would compare the general pipeline with itself and pass
        // without testing anything.
        ASSERT_FALSE(key.general());
        const auto [general, variant] = general_and_variant(pass, key);
        expect_close(variant, general, {.absolute = 3e-3f, .relative = 4e-3f, .stray_fraction = 0.005},
                     renderer::pipeline_label(key));
    }
}

TEST(ShaderVariants, MediaSourceIsIdenticalToTheGeneralSourcePipeline) {
    static const Image blank(2, 2);
    const Image media = pattern(0.4f);
    Uniforms u = lively_frame();
    u.layer_controls[5].media_aspect = 1.6f;  // a media aspect other than the output's
    ShaderPass pass{.fragment = spirv(sources_frag_spv), .constants = {}, .uniforms = &u, .textures = {},
                    .instance = 5, .width = 0, .height = 0, .vertex = spirv(sources_vert_spv)};
    // Media sits only in slot 5, the layer that instance 5 draws.
    for (int i = 0; i < 8; ++i) pass.textures.push_back(i == 5 ? &media : &blank);
    const auto [general, variant] = general_and_variant(pass, renderer::source_pipeline(0.0f));
    EXPECT_EQ(differing_pixels(general, variant), 0);
}

TEST(ShaderVariants, EveryEffectKindIsIdenticalToTheGeneralEffectPipeline) {
    const Image input = pattern(0.0f);
    struct Setting {
        float amount, parameter, modulation, modulation_amount;
    };
    // The last setting pairs an amount of 0 with modulation 9, and the modulation is also passed
    // to effect_pipeline when the key is built.
    const Setting settings[] = {{0.7f, 0.5f, 0.0f, 0.0f}, {0.3f, 0.9f, 2.0f, 0.5f}, {0.0f, 0.2f, 9.0f, 1.0f}};
    for (int code = 1; code <= 24; ++code) {
        for (const Setting& s : settings) {
            Uniforms u = lively_frame();
            // With four effect slots per layer, n = 9 is slot 1 of layer 2.
            const int n = 4 * 2 + 1;
            u.effect_controls[n] = {static_cast<float>(code), 1.0f, s.amount, s.parameter};
            u.effect_modulation[n] = {s.modulation, s.modulation_amount, 0.0f, 0.0f};
            ShaderPass pass{.fragment = spirv(effects_frag_spv), .constants = {}, .uniforms = &u, .textures = {&input},
                            .instance = static_cast<std::uint32_t>(n), .width = 0, .height = 0};
            const PipelineKey key = renderer::effect_pipeline(static_cast<float>(code), s.modulation);
            ASSERT_FALSE(key.general());
            const auto [general, variant] = general_and_variant(pass, key);
            EXPECT_EQ(differing_pixels(general, variant), 0)
                << renderer::pipeline_label(key) << " amount " << s.amount << " modulation " << s.modulation;
        }
    }
}

TEST(ShaderVariants, CompositeVariantsAreIdenticalToTheGeneralCompositePipeline) {
    std::vector<Image> images;
    // Sixteen distinct images, two per layer, for composite's a and b textures.
    for (int i = 0; i < 16; ++i) images.push_back(pattern(0.37f * static_cast<float>(i)));
    struct Case {
        const char* name;
        std::function<void(Uniforms&)> change;
    };
    const Case cases[] = {
        {"all eight layers, every blend mode, both textures",
         [](Uniforms& u) {
             for (std::size_t i = 0; i < 8; ++i) {
                 // (i * 5) % 12 gives 0, 5, 10, 3, 8, 1, 6, 11 across layers 0 to 7, and the
                 // second component steps down from 0.9 to 0.2.
                 u.layer_controls[i] = {1.0f, 0.9f - 0.1f * static_cast<float>(i), 1.0f, static_cast<float>((i * 5) % 12)};
                 u.layer_sources[i].result_in_b = i % 2 == 0 ? 1.0f : 0.0f;
             }
         }},
        {"the last four blend modes on layers 1, 4, 6",
         [](Uniforms& u) {
             for (std::size_t i = 0; i < 8; ++i) u.layer_controls[i] = {0.0f, 1.0f, 1.0f, 0.0f};
             u.layer_controls[1] = {1.0f, 1.0f, 1.0f, 8.0f};
             u.layer_controls[4] = {1.0f, 0.5f, 1.0f, 9.0f};
             u.layer_controls[6] = {1.0f, 0.7f, 1.0f, 11.0f};
             u.layer_sources[4].result_in_b = 1.0f;
         }},
        {"one visible layer with weight 0 and one hidden layer with weight",
         [](Uniforms& u) {
             for (std::size_t i = 0; i < 8; ++i) u.layer_controls[i] = {0.0f, 0.0f, 1.0f, 0.0f};
             u.layer_controls[2] = {1.0f, 0.0f, 1.0f, 3.0f};
             u.layer_controls[3] = {0.0f, 1.0f, 1.0f, 4.0f};
             u.layer_controls[7] = {1.0f, 0.6f, 1.0f, 10.0f};
         }},
    };
    for (const Case& c : cases) {
        Uniforms u = lively_frame();
        c.change(u);
        ShaderPass pass{.fragment = spirv(composite_frag_spv), .constants = {}, .uniforms = &u, .textures = {},
                        .instance = 0, .width = 0, .height = 0};
        for (const Image& image : images) pass.textures.push_back(&image);
        // The key is chosen from the uniforms, so each case's changes also select which variant is
        // drawn.
        const PipelineKey key = renderer::composite_pipeline(u);
        ASSERT_FALSE(key.general()) << c.name;
        const auto [general, variant] = general_and_variant(pass, key);
        EXPECT_EQ(differing_pixels(general, variant), 0) << c.name << ": " << renderer::pipeline_label(key);
    }
}

TEST(ShaderVariants, BlackScenePostIsIdenticalToTheGeneralPostOnABlackScene) {
    const Image black = render(WIDTH, HEIGHT, [](int, int) { return V4{0.0f, 0.0f, 0.0f, 1.0f}; });
    // Both blackout values are covered, and on a black input both must match the general post
    // pipeline bit for bit.
    for (float blackout : {0.0f, 1.0f}) {
        Uniforms u = lively_frame();
        u.global_controls.blackout = blackout;
        ShaderPass pass{.fragment = spirv(hdr_post_frag_spv), .constants = {}, .uniforms = &u, .textures = {&black},
                        .instance = 0, .width = 0, .height = 0};
        const auto [general, variant] = general_and_variant(pass, renderer::black_scene_post_pipeline());
        EXPECT_EQ(differing_pixels(general, variant), 0) << "blackout " << blackout;
    }
}

}  // namespace
