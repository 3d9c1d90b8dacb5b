// The source shader on the test GPU against the CPU formulas: all sixteen generators, the
// generator prologue and palette, the layer transform and the media path.

#include <cstdint>  // before the generated SPIR-V headers, which use uint32_t

#include "shader_pass.hpp"
#include "shader_reference.hpp"
#include "sources_frag.spv.h"
#include "sources_vert.spv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>

namespace {

using zinth::test::ShaderPass;
using zinth::test::draw_pass;
using zinth::test::expect_close;
using zinth::test::spirv;
using namespace zinth::test::shader_ref;

constexpr int WIDTH = 64;
constexpr int HEIGHT = 36;

// A lively frame: audio on every band, mid-beat, an onset, intensity and a clock well past 0.
Uniforms lively_frame() {
    Uniforms u;
    u.time_resolution = {12.3f, WIDTH, HEIGHT, 1.0f};
    u.mix_transport = {0.5f, 0.8f, 1.0f, 0.3f};
    u.audio = {0.42f, 0.31f, 0.55f, 0.37f};
    u.global_controls = {0.0f, 0.0f, 0.2f, 0.37f};
    for (std::size_t i = 0; i < 8; ++i) {
        u.layer_colors[i] = {1.0f, 0.28f, 0.035f, 1.0f};
        u.layer_transforms[i] = {0.0f, 0.0f, 1.0f, 0.0f};
        u.layer_controls[i] = {1.0f, 1.0f, 1.0f, 0.0f};
    }
    return u;
}

Image gpu_source(const Uniforms& u, int layer, const Image* media = nullptr) {
    static const Image blank = Image(2, 2);
    ShaderPass pass;
    pass.fragment = spirv(sources_frag_spv);
    pass.vertex = spirv(sources_vert_spv);
    pass.uniforms = &u;
    for (int i = 0; i < 8; ++i) {
        pass.textures.push_back(i == layer && media != nullptr ? media : &blank);
    }
    pass.instance = static_cast<std::uint32_t>(layer);
    pass.width = WIDTH;
    pass.height = HEIGHT;
    return draw_pass(pass);
}

Image cpu_source(const Uniforms& u, int layer, const Image& media = Image(2, 2)) {
    return to_half(render(WIDTH, HEIGHT, [&](int x, int y) { return source_pixel(u, layer, x, y, media); }));
}

bool same_pixels(const Image& a, const Image& b) {
    for (std::size_t i = 0; i < a.texels.size(); ++i) {
        const V4& p = a.texels[i];
        const V4& q = b.texels[i];
        if (p.x != q.x || p.y != q.y || p.z != q.z || p.w != q.w) {
            return false;
        }
    }
    return true;
}

// Hashes and cell floors are discontinuous, so a rounding difference can flip a rare pixel;
// a formula error shows on far more than 0.5 % of them.
void expect_matches(const Image& gpu, const Image& cpu, const std::string& what) {
    expect_close(gpu, cpu, {.absolute = 3e-3f, .relative = 4e-3f, .stray_fraction = 0.005}, what);
}

class Generator : public ::testing::TestWithParam<int> {};

TEST_P(Generator, MatchesReferenceAndShowsSomething) {
    int number = GetParam();
    Uniforms u = lively_frame();
    u.layer_sources[2].generator = static_cast<float>(number);
    u.layer_colors[2] = {0.2f, 0.6f, 1.0f, 1.0f};
    Image gpu = gpu_source(u, 2);
    expect_matches(gpu, cpu_source(u, 2), "generator " + std::to_string(number));

    int lit = 0;
    for (const V4& p : gpu.texels) {
        ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << "generator " << number;
        EXPECT_GE(std::min({p.x, p.y, p.z}), 0.0f);
        EXPECT_GE(p.w, 0.0f);
        EXPECT_LE(p.w, 1.0f);
        lit += p.w > 0.5f ? 1 : 0;
    }
    EXPECT_GT(lit, 0) << "generator " << number << " is black";

    // The same settings on another layer: only Particle Bloom seeds its pattern by the layer.
    Uniforms other = u;
    other.layer_sources[5] = u.layer_sources[2];
    other.layer_colors[5] = u.layer_colors[2];
    EXPECT_EQ(same_pixels(gpu, gpu_source(other, 5)), number != 6) << "generator " << number;
}

INSTANTIATE_TEST_SUITE_P(AllSixteen, Generator, ::testing::Range(1, 17));

TEST(SourcesShader, DefaultGeneratorsMatchAtRestAndOnTheBeat) {
    // The two generators of the default state, in a silent, stopped frame and exactly on a beat.
    for (float number : {1.0f, 3.0f}) {
        Uniforms u = lively_frame();
        u.time_resolution.clock_time = 0.0f;
        u.audio = {};
        u.global_controls = {};
        u.mix_transport = {0.5f, 0.0f, 1.0f, 0.0f};
        u.layer_sources[0].generator = number;
        expect_matches(gpu_source(u, 0), cpu_source(u, 0), "generator " + std::to_string(number) + " at rest");
    }
}

struct NumberCase {
    float given;
    float drawn;
};

class GeneratorNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(GeneratorNumber, UsesHalfIntegerBounds) {
    Uniforms given = lively_frame();
    given.layer_sources[0].generator = GetParam().given;
    Uniforms drawn = given;
    drawn.layer_sources[0].generator = GetParam().drawn;
    expect_matches(gpu_source(given, 0), cpu_source(drawn, 0), "generator number " + std::to_string(GetParam().given));
}

INSTANTIATE_TEST_SUITE_P(Bounds, GeneratorNumber,
                         ::testing::Values(NumberCase{0.6f, 1.0f}, NumberCase{1.49f, 1.0f}, NumberCase{1.5f, 2.0f},
                                           NumberCase{15.5f, 16.0f}, NumberCase{40.0f, 16.0f}),
                         [](const ::testing::TestParamInfo<NumberCase>& info) {
                             std::string name = std::to_string(info.param.given);
                             for (char& ch : name) ch = ch == '.' ? '_' : ch;
                             return name;
                         });

TEST(SourcesShader, LayerTransformMovesScalesAndRotates) {
    struct Case {
        zinth::engine::renderer::LayerPlacement transform;
        float width;
        float height;
    };
    const Case cases[] = {
        {{0.4f, -0.3f, 1.7f, 0.6f}, WIDTH, HEIGHT},
        {{-0.2f, 0.1f, 0.01f, -1.2f}, WIDTH, HEIGHT},  // scale below 0.05 acts as 0.05
        {{0.0f, 0.0f, 1.0f, 0.0f}, WIDTH, 0.0f},       // a height of 0 acts as 1
        {{0.0f, 0.0f, 1.0f, 0.0f}, 0.0f, HEIGHT},      // width 0: UV from 1, aspect factor 0
    };
    for (const Case& c : cases) {
        Uniforms u = lively_frame();
        u.time_resolution.width = c.width;
        u.time_resolution.height = c.height;
        u.layer_sources[3].generator = 3.0f;
        u.layer_transforms[3] = c.transform;
        expect_matches(gpu_source(u, 3), cpu_source(u, 3),
                       "transform " + std::to_string(c.transform.scale) + " at " + std::to_string(c.width) + "x" +
                           std::to_string(c.height));
    }
}

TEST(SourcesShader, MediaIsPlacedWithItsAspectAndTransparentOutside) {
    // A 4 x 3 frame of distinct, partly transparent colours.
    Image media = render(4, 3, [](int x, int y) {
        return V4{0.1f + 0.25f * static_cast<float>(x), 0.9f - 0.3f * static_cast<float>(y),
                  0.5f + 0.1f * static_cast<float>(x * y), 0.6f + 0.1f * static_cast<float>(y)};
    });
    media = to_half(media);
    struct Case {
        float aspect;
        zinth::engine::renderer::LayerPlacement transform;
        int layer;
    };
    const Case cases[] = {
        {4.0f / 3.0f, {0.0f, 0.0f, 1.0f, 0.0f}, 0},   // narrower than the output: top and bottom cut
        {3.5f, {0.0f, 0.0f, 1.0f, 0.0f}, 5},          // wider: left and right cut
        {16.0f / 9.0f, {0.3f, 0.2f, 0.6f, 0.4f}, 7},  // moved and shrunk: transparent around it
        {0.001f, {0.0f, 0.0f, 1.0f, 0.0f}, 6},        // aspect at or below 0.01 acts as 0.01
    };
    for (const Case& c : cases) {
        Uniforms u = lively_frame();
        u.layer_controls[static_cast<std::size_t>(c.layer)].media_aspect = c.aspect;
        u.layer_transforms[static_cast<std::size_t>(c.layer)] = c.transform;
        Image gpu = gpu_source(u, c.layer, &media);
        expect_matches(gpu, cpu_source(u, c.layer, media), "media aspect " + std::to_string(c.aspect));
    }
    // Shrunk and moved: the corner away from the frame is transparent.
    Uniforms u = lively_frame();
    u.layer_controls[7].media_aspect = 16.0f / 9.0f;
    u.layer_transforms[7] = {0.3f, 0.2f, 0.6f, 0.4f};
    EXPECT_EQ(gpu_source(u, 7, &media).at(0, 0).w, 0.0f);
}

}  // namespace

// The layer's first effect slots that change only each pixel's own colour, folded into the
// source draw, give what their own effect passes give after it (within the rounding of the
// half-float texture between passes), through the general pipeline and a variant.
TEST(SourcesShader, LeadingColourSlotsFoldIntoTheDraw) {
    Uniforms u = lively_frame();
    const int layer = 2;
    u.layer_sources[layer] = {6.0f, 0.0f, 0.0f, 0.0f};  // its particles come from the vertex stage
    const int first = 4 * layer;
    u.effect_controls[first] = {1.0f, 1.0f, 0.6f, 0.9f};       // brightness
    u.effect_modulation[first] = {1.0f, 0.5f, 0.0f, 0.0f};     // by the beat
    u.effect_controls[first + 1] = {15.0f, 1.0f, 0.8f, 0.7f};  // vignette
    Image expected = cpu_source(u, layer);
    for (int n : {first, first + 1}) {
        expected = to_half(render(WIDTH, HEIGHT, [&](int x, int y) { return effect_pixel(u, n, x, y, expected); }));
    }
    static const Image blank = Image(2, 2);
    for (bool variant : {false, true}) {
        ShaderPass pass;
        pass.fragment = spirv(sources_frag_spv);
        pass.vertex = spirv(sources_vert_spv);
        pass.uniforms = &u;
        pass.textures.assign(8, &blank);
        pass.instance = layer + 8 * 2;
        using namespace zinth::engine::renderer;
        if (variant)
            pass.constants = {{SOURCE_VARIANT_ID, 6},
                              {SOURCE_FOLDED_IDS[0].effect, 1},
                              {SOURCE_FOLDED_IDS[0].modulation, 1},
                              {SOURCE_FOLDED_IDS[1].effect, 15},
                              {SOURCE_FOLDED_IDS[1].modulation, 0}};
        pass.width = WIDTH;
        pass.height = HEIGHT;
        expect_matches(draw_pass(pass), expected, variant ? "variant" : "general");
    }
}
