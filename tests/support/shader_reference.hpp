#pragma once
// CPU versions of the renderer's shader formulas, in f32 and in the same order of operations,
// for comparison with pixels read back from the GPU.

#include "renderer/shader_contract.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zinth::test::shader_ref {

struct V2 {
    float x = 0, y = 0;
};
struct V3 {
    float x = 0, y = 0, z = 0;
};
struct V4 {
    float x = 0, y = 0, z = 0, w = 0;
    V3 rgb() const { return {x, y, z}; }
};

// The uniform block the shaders read.
using Uniforms = engine::renderer::FrameUniforms;

// A texture as the shaders see it: texels row by row, row 0 at the top.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<V4> texels;

    Image() = default;
    Image(int w, int h) : width(w), height(h), texels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {}
    V4& at(int x, int y) { return texels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
    const V4& at(int x, int y) const {
        return texels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
    // Texel with clamped coordinates.
    V4 fetch(int x, int y) const;
    // Bilinear sample with clamp-to-edge addressing.
    V4 sample(V2 uv) const;
};

// Rounds every component to the nearest half float, as an Rgba16Float texture stores it.
float to_half(float v);
Image to_half(const Image& image);

// Shared functions.
float fract(float x);
float smoothstep_any(float e0, float e1, float x);
float atan2_any(float y, float x);
V2 rotate2(V2 q, float angle);
float hash12(V2 q);
V2 hash22(V2 q);
float value_noise(V2 q);
float fbm(V2 q);
float line_glow(float d, float width);
float sd_hex(V2 q);
V4 audio_level(const Uniforms& u);
V3 scene_palette(float k, float phase, V3 tint);
V3 hue_rotate(V3 c, float angle);

struct GeneratorInput {
    float t = 0;
    V4 a;
    float b = 0;
    V2 p;
    float r = 0;
    float theta = 0;
    V2 uv;
    float layer = 0;
};
struct GeneratorOutput {
    float value = 0, accent = 0, hue = 0, atmosphere = 0;
};
// Generator branch by number 1 to 16.
GeneratorOutput run_generator(int number, const GeneratorInput& g);

// One pixel of each pass; px, py are the pixel's integer coordinates.
V4 generator_color(const Uniforms& u, float k, V2 uv, int layer);
V4 source_pixel(const Uniforms& u, int layer, int px, int py, const Image& media);
float modulation_value(const Uniforms& u, float code, int layer);
float slot_amount(const Uniforms& u, int n);
V4 effect_pixel(const Uniforms& u, int n, int px, int py, const Image& input);
V3 blend(V3 base, V3 top, float code);
// layers[2i] is layer i's texture A, layers[2i + 1] its texture B.
V4 composite_pixel(const Uniforms& u, int px, int py, const std::array<const Image*, 16>& layers);
V4 hdr_post_pixel(const Uniforms& u, int px, int py, const Image& scene);

}  // namespace zinth::test::shader_ref

namespace zinth::test::shader_ref {

// Pixels of `actual` that differ from `expected` by more than abs_tol + rel_tol * |expected|
// in any channel.
struct Comparison {
    int checked = 0;
    int mismatched = 0;
    std::string first_mismatches;  // a few "x,y: actual vs expected" lines for failure messages
    double mismatch_fraction() const { return checked == 0 ? 0.0 : static_cast<double>(mismatched) / checked; }
};
Comparison compare(const Image& actual, const Image& expected, float abs_tol, float rel_tol);

// Builds an image by evaluating `pixel(x, y)` for every pixel.
template <class F>
Image render(int width, int height, F&& pixel) {
    Image image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.at(x, y) = pixel(x, y);
        }
    }
    return image;
}

}  // namespace zinth::test::shader_ref
