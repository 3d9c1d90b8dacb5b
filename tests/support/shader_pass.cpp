/*
 * Renders a shader through the shared GpuHarness and returns the pixels as a shader_ref::Image, so
 * GPU output can be compared with a CPU reference through expect_close. run_shader_pass builds one
 * Draw from a ShaderPass. That Draw has a default fullscreen vertex stage, an optional uniform
 * buffer, textures uploaded as half-float RGBA and a linear sampler after them. draw_pass turns
 * any error into a non-fatal test failure.
 */
#include "shader_pass.hpp"

#include "fullscreen_vert.spv.h"
#include "gpu_harness.hpp"

#include <gtest/gtest.h>

#include <iterator>

namespace zinth::test {

namespace {

// Flattens the texels in order into x, y, z, w floats, four per texel.
std::vector<float> floats_of(const shader_ref::Image& image) {
    std::vector<float> out;
    out.reserve(image.texels.size() * 4);
    for (const shader_ref::V4& t : image.texels) {
        out.insert(out.end(), {t.x, t.y, t.z, t.w});
    }
    return out;
}

}  // namespace

Result<shader_ref::Image> run_shader_pass(const ShaderPass& pass) {
    const GpuHarness& harness = GpuHarness::get();
    Draw draw;
    // An empty vertex span selects the built-in fullscreen vertex shader.
    draw.vertex = pass.vertex.empty() ? std::span<const std::uint32_t>(fullscreen_vert_spv, std::size(fullscreen_vert_spv))
                                    : pass.vertex;
    draw.fragment = pass.fragment;
    draw.constants = pass.constants;
    draw.width = static_cast<std::uint32_t>(pass.width);
    draw.height = static_cast<std::uint32_t>(pass.height);
    draw.first_instance = pass.instance;
    std::uint32_t texture_set = 0;
    // With uniforms present, they take set 0, binding 0, and the textures move to set 1. Two
    // textures with uniforms therefore sit at set 1, bindings 0 and 1, with the sampler at set 1,
    // binding 2.
    if (pass.uniforms != nullptr) {
        draw.bindings.push_back(Binding::uniform_of(0, 0, *pass.uniforms));
        texture_set = 1;
    }
    std::uint32_t binding = 0;
    for (const shader_ref::Image* image : pass.textures) {
        std::vector<float> rgba = floats_of(*image);
        auto texture = harness.texture(static_cast<std::uint32_t>(image->width), static_cast<std::uint32_t>(image->height),
                                       gpu::TextureFormat::Rgba16Float, rgba);
        // The first failed upload returns its error, and nothing is drawn.
        if (!texture) {
            return std::unexpected(texture.error());
        }
        draw.bindings.push_back(Binding::texture_of(texture_set, binding++, *texture));
    }
    // The sampler is added in every case, at the binding after the last texture, which is binding
    // 0 when there are no textures.
    draw.bindings.push_back(Binding::linear_sampler(texture_set, binding));

    auto rendered = harness.render(draw);
    if (!rendered) {
        return std::unexpected(rendered.error());
    }
    shader_ref::Image out(pass.width, pass.height);
    for (int y = 0; y < pass.height; ++y) {
        for (int x = 0; x < pass.width; ++x) {
            auto p = rendered->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            out.at(x, y) = {p[0], p[1], p[2], p[3]};
        }
    }
    return out;
}

shader_ref::Image draw_pass(const ShaderPass& pass, std::string_view what) {
    auto image = run_shader_pass(pass);
    if (image) return std::move(*image);
    // ADD_FAILURE lets the test go on. The returned image has the requested size but the image
    // type's default texels.
    ADD_FAILURE() << what << (what.empty() ? "" : ": ") << image.error().what();
    return shader_ref::Image(pass.width, pass.height);
}

void expect_close(const shader_ref::Image& actual, const shader_ref::Image& expected, Tolerance tolerance,
                  std::string_view what) {
    const shader_ref::Comparison c = shader_ref::compare(actual, expected, tolerance.absolute, tolerance.relative);
    // Passes when the fraction of mismatched pixels is at most stray_fraction. The message gives
    // the counts and the first mismatches.
    EXPECT_LE(c.mismatch_fraction(), tolerance.stray_fraction)
        << what << ": " << c.mismatched << " of " << c.checked << " pixels differ\n" << c.first_mismatches;
}

}  // namespace zinth::test
