// The HDR post pass and the output blit on the test GPU against the CPU formulas: bloom,
// grading, tone curve, vignette, grain and blackout; the blit's texel-exact copy.

#include <cstdint>  // before the generated SPIR-V headers, which use uint32_t

#include "blit_frag.spv.h"
#include "hdr_post_frag.spv.h"
#include "shader_pass.hpp"
#include "shader_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using zinth::test::ShaderPass;
using zinth::test::draw_pass;
using zinth::test::expect_close;
using zinth::test::run_shader_pass;
using zinth::test::spirv;
using namespace zinth::test::shader_ref;

// The same size is used for the scene and for time_resolution in frame, so the uniforms describe
// the texture that is actually bound.
constexpr int WIDTH = 48;
constexpr int HEIGHT = 30;

// A dim scene with a few bright spots (up to 4) near the edges and the middle, so that bloom
// taps reach across the frame's edges.
const Image& scene_image() {
    // Built once and shared by every test; to_half is applied here as in cpu_post, so both sides
    // compare at the same precision.
    static const Image image = to_half(render(WIDTH, HEIGHT, [](int x, int y) {
        auto spot = [&](float cx, float cy, float gain) {
            float dx = static_cast<float>(x) - cx;
            float dy = static_cast<float>(y) - cy;
            // Gaussian falloff: one pixel away a spot keeps exp(-1/18) ≈ 0.946 of its gain, and
            // three pixels away exp(-0.5) ≈ 0.61.
            return gain * std::exp(-(dx * dx + dy * dy) / 18.0f);
        };
        float bright = spot(2.0f, 3.0f, 4.0f) + spot(30.0f, 15.0f, 2.5f) + spot(46.0f, 28.0f, 3.0f);
        float fx = static_cast<float>(x) / WIDTH;
        // Beneath the spots, red climbs from 0.05 to about 0.344 from left to right and green from
        // 0.08 to about 0.273 from top to bottom; the spots add to green at 0.6 and to blue at 0.3
        // of their strength.
        return V4{0.05f + 0.3f * fx + bright, 0.08f + 0.2f * static_cast<float>(y) / HEIGHT + bright * 0.6f,
                  0.12f + bright * 0.3f, 1.0f};
    }));
    return image;
}

// Runs the post shader once with u and with the scene as its only texture, into a target the
// scene's size.
Image gpu_post(const Uniforms& u, const Image& scene = scene_image()) {
    ShaderPass pass;
    pass.fragment = spirv(hdr_post_frag_spv);
    pass.uniforms = &u;
    pass.textures = {&scene};
    pass.width = scene.width;
    pass.height = scene.height;
    return draw_pass(pass);
}

Image cpu_post(const Uniforms& u, const Image& scene = scene_image()) {
    // The reference evaluates hdr_post_pixel for each pixel and rounds the result with to_half.
    return to_half(render(scene.width, scene.height, [&](int x, int y) { return hdr_post_pixel(u, x, y, scene); }));
}

// Crossfader 0.5 and speed 1 are fixed; onset goes into the third global entry, and the fourth
// band is repeated as the fourth.
Uniforms frame(float t, float intensity, float beat_phase, V4 audio, float onset) {
    Uniforms u;
    u.time_resolution = {t, WIDTH, HEIGHT, 1.0f};
    u.mix_transport = {0.5f, intensity, 1.0f, beat_phase};
    u.audio = {audio.x, audio.y, audio.z, audio.w};
    u.global_controls = {0.0f, 0.0f, onset, audio.w};
    return u;
}

TEST(HdrPostShader, MatchesReference) {
    struct Case {
        const char* what;
        Uniforms u;
    };
    const Case cases[] = {
        {"silent, on the beat", frame(0.0f, 0.0f, 0.0f, {}, 0.0f)},
        {"loud, mid-beat, onset", frame(3.7f, 0.9f, 0.4f, {0.8f, 0.5f, 0.7f, 0.6f}, 0.6f)},
        {"levels beyond 1", frame(11.1f, 0.5f, 0.9f, {1.5f, 2.0f, -0.5f, 1.2f}, 0.0f)},
    };
    for (const Case& c : cases) {
        // Allows an error of 2e-3 absolute or 3e-3 relative.
        expect_close(gpu_post(c.u), cpu_post(c.u), {.absolute = 2e-3f, .relative = 3e-3f}, c.what);
    }
}

TEST(HdrPostShader, BlackSceneKeepsOnlyAFaintGrainAndBlackoutIsExactlyBlack) {
    Image black = to_half(render(WIDTH, HEIGHT, [](int, int) { return V4{0.0f, 0.0f, 0.0f, 1.0f}; }));
    Uniforms u = frame(2.5f, 0.0f, 0.5f, {}, 0.0f);
    for (const V4& p : gpu_post(u, black).texels) {
        // On black with zero intensity only grain remains, held to 0.72/255/2 ≈ 0.0014 per
        // channel.
        EXPECT_LE(std::max({p.x, p.y, p.z}), 0.72f / 255.0f / 2.0f + 1e-5f);
        EXPECT_EQ(p.w, 1.0f);
    }
    u = frame(2.5f, 1.0f, 0.0f, {0.9f, 0.9f, 0.9f, 0.9f}, 1.0f);
    // Blackout wins over full intensity, loud audio and a full onset.
    u.global_controls.blackout = 1.0f;
    for (const V4& p : gpu_post(u).texels) {
        EXPECT_TRUE(p.x == 0.0f && p.y == 0.0f && p.z == 0.0f && p.w == 1.0f);
    }
}

TEST(BlitShader, CopiesEveryTexel) {
    Image program = to_half(render(WIDTH, HEIGHT, [](int x, int y) {
        // Blue cycles through (7x + 3y) mod 11 in tenths, so neighbouring texels differ and a
        // shifted or swapped read would show.
        return V4{static_cast<float>(x) / WIDTH, static_cast<float>(y) / HEIGHT, static_cast<float>((x * 7 + y * 3) % 11) / 10.0f,
                  1.0f};
    }));
    ShaderPass pass;
    pass.fragment = spirv(blit_frag_spv);
    pass.textures = {&program};
    pass.width = WIDTH;
    pass.height = HEIGHT;
    auto image = run_shader_pass(pass);
    ASSERT_TRUE(image.has_value()) << image.error().what();
    // Zero tolerances, so every texel must come through unchanged.
    Comparison c = compare(*image, program, 0.0f, 0.0f);
    EXPECT_EQ(c.mismatched, 0) << c.first_mismatches;
}

}  // namespace
