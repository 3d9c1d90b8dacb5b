// The layer composite on the test GPU against the CPU formulas: the twelve blend modes,
// coverage from visibility, weighted opacity and alpha, and the texture the parity picks.

#include <cstdint>  // before the generated SPIR-V headers, which use uint32_t

#include "composite_frag.spv.h"
#include "shader_pass.hpp"
#include "shader_reference.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <iterator>
#include <string>

namespace {

using zinth::test::ShaderPass;
using zinth::test::draw_pass;
using zinth::test::expect_close;
using zinth::test::run_shader_pass;
using zinth::test::spirv;
using namespace zinth::test::shader_ref;

constexpr int WIDTH = 24;
constexpr int HEIGHT = 16;

// Sixteen distinct layer images (A and B of each layer), with values above 1, partial alpha
// and, in some texels, full transparency.
const std::array<Image, 16>& layer_images() {
    static const std::array<Image, 16> images = [] {
        std::array<Image, 16> out;
        for (int t = 0; t < 16; ++t) {
            float ft = static_cast<float>(t);
            out[static_cast<std::size_t>(t)] = to_half(render(WIDTH, HEIGHT, [ft](int x, int y) {
                float fx = static_cast<float>(x);
                float fy = static_cast<float>(y);
                float alpha = std::clamp(0.5f + 0.6f * std::sin(fx * 0.4f + ft) * std::cos(fy * 0.3f), 0.0f, 1.0f);
                return V4{0.6f + 0.7f * std::sin(fx * 0.3f + ft * 0.7f), 0.5f + 0.5f * std::cos(fy * 0.35f + ft),
                          0.4f + 0.45f * std::sin((fx - fy) * 0.2f + ft * 1.3f), alpha};
            }));
        }
        return out;
    }();
    return images;
}

std::array<const Image*, 16> layer_pointers() {
    std::array<const Image*, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        out[i] = &layer_images()[i];
    }
    return out;
}

Uniforms base_frame() {
    Uniforms u;
    u.time_resolution = {4.0f, WIDTH, HEIGHT, 1.0f};
    return u;
}

Image gpu_composite(const Uniforms& u) {
    const auto layers = layer_pointers();
    return draw_pass({.fragment = spirv(composite_frag_spv),
                      .uniforms = &u,
                      .textures = {layers.begin(), layers.end()},
                      .width = WIDTH,
                      .height = HEIGHT});
}

Image cpu_composite(const Uniforms& u) {
    auto layers = layer_pointers();
    return to_half(render(WIDTH, HEIGHT, [&](int x, int y) { return composite_pixel(u, x, y, layers); }));
}

void expect_matches(const Image& gpu, const Image& cpu, const std::string& what) {
    expect_close(gpu, cpu, {.absolute = 2e-3f, .relative = 3e-3f}, what);
}

class BlendMode : public ::testing::TestWithParam<int> {};

TEST_P(BlendMode, OverAStackOfLayers) {
    // Layers 0 to 2 build a base; layer 5 blends over it with the mode under test; layer 7,
    // in screen mode with a small weight, then sees whatever the mode left, negatives included.
    float mode = static_cast<float>(GetParam());
    Uniforms u = base_frame();
    u.layer_controls[0] = {1.0f, 1.0f, 1.0f, 0.0f};
    u.layer_controls[1] = {1.0f, 0.7f, 1.0f, 1.0f};
    u.layer_controls[2] = {1.0f, 0.5f, 1.0f, 3.0f};
    u.layer_controls[5] = {1.0f, 0.8f, 1.0f, mode};
    u.layer_controls[7] = {1.0f, 0.3f, 1.0f, 2.0f};
    u.layer_sources[1].result_in_b = 1.0f;
    u.layer_sources[5].result_in_b = 1.0f;
    expect_matches(gpu_composite(u), cpu_composite(u), "blend code " + std::to_string(mode));
}

// Codes 0 to 11, and 12: anything from 10.5 up is soft_light.
INSTANTIATE_TEST_SUITE_P(AllModes, BlendMode, ::testing::Range(0, 13));

TEST(CompositeShader, HiddenWeightlessAndOddChainLayers) {
    Uniforms u = base_frame();
    for (std::size_t i = 0; i < 8; ++i) {
        u.layer_controls[i] = {1.0f, 0.9f, 1.0f, static_cast<float>(i % 3)};
        u.layer_sources[i].result_in_b = (i % 2 == 1) ? 1.0f : 0.0f;  // odd layers read texture B
    }
    u.layer_controls[3].visible = 0.0f;  // not visible
    u.layer_controls[4].weighted_opacity = 0.0f;  // opacity 0 or weight 0 on its bus
    expect_matches(gpu_composite(u), cpu_composite(u), "mixed stack");

    // Nothing visible: black, alpha 1.
    Uniforms none = base_frame();
    for (const V4& p : gpu_composite(none).texels) {
        EXPECT_TRUE(p.x == 0.0f && p.y == 0.0f && p.z == 0.0f && p.w == 1.0f);
    }
}

TEST(CompositeShader, PinnedResults) {
    // One opaque layer at half coverage in normal mode averages with black; colour dodge over
    // a base with a top of 1 multiplies the base by 50; two layers of 1 in add mode give 2.
    Image ones = to_half(render(WIDTH, HEIGHT, [](int, int) { return V4{1.0f, 1.0f, 1.0f, 1.0f}; }));
    Image base = to_half(render(WIDTH, HEIGHT, [](int, int) { return V4{0.01f, 0.02f, 0.005f, 1.0f}; }));
    ShaderPass pass;
    pass.fragment = spirv(composite_frag_spv);
    pass.width = WIDTH;
    pass.height = HEIGHT;
    auto run = [&](const Uniforms& u, const Image& layer0, const Image& layer1) {
        pass.uniforms = &u;
        pass.textures.assign(16, &layer0);
        pass.textures[2] = &layer1;
        auto image = run_shader_pass(pass);
        EXPECT_TRUE(image.has_value());
        return image ? image->at(3, 5) : V4{};
    };
    Uniforms u = base_frame();
    u.layer_controls[0] = {1.0f, 0.5f, 1.0f, 0.0f};
    V4 half = run(u, ones, ones);
    EXPECT_NEAR(half.x, 0.5f, 1e-3f);

    u.layer_controls[0] = {1.0f, 1.0f, 1.0f, 0.0f};
    u.layer_controls[1] = {1.0f, 1.0f, 1.0f, 9.0f};
    V4 dodge = run(u, base, ones);
    EXPECT_NEAR(dodge.x, to_half(0.01f) * 50.0f, 2e-3f);
    EXPECT_NEAR(dodge.y, to_half(0.02f) * 50.0f, 4e-3f);

    u.layer_controls[1].blend_code = 1.0f;
    V4 added = run(u, ones, ones);
    EXPECT_EQ(added.x, 2.0f);
}

}  // namespace
