#pragma once
// Runs one of the renderer's fragment shaders over a small offscreen target on the test GPU.

#include "core/error.hpp"
#include "gpu/gpu.hpp"
#include "shader_reference.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zinth::test {

struct ShaderPass {
    std::span<const std::uint32_t> fragment = {};           // SPIR-V of the fragment stage
    std::vector<gpu::SpecializationConstant> constants = {}; // its specialisation constants
    const shader_ref::Uniforms* uniforms = nullptr;          // group 0 binding 0; textures then go to group 1
    std::vector<const shader_ref::Image*> textures = {};     // bindings 0..n-1 (Rgba16Float), sampler at n
    std::uint32_t instance = 0;                         // first instance of the single-instance draw
    int width = 0;
    int height = 0;
    std::span<const std::uint32_t> vertex = {};         // SPIR-V of the vertex stage; the covering triangle's when empty
};

// Draws the covering triangle into an Rgba16Float target of the given size and reads it back.
// Fails when the validation layer reports an error on the way.
Result<shader_ref::Image> run_shader_pass(const ShaderPass& pass);

// The same inside a test: a failed pass fails the test (its message led by `what`) and gives a
// blank image of the pass's size, so that the comparison that follows fails too.
shader_ref::Image draw_pass(const ShaderPass& pass, std::string_view what = {});

// The words of a SPIR-V module that the build embeds as an array.
template <std::size_t N>
std::span<const std::uint32_t> spirv(const std::uint32_t (&words)[N]) {
    return std::span<const std::uint32_t>(words, N);
}

// How far a shader's image may stray from its CPU reference: per channel `absolute` plus
// `relative` times the expected value, on all but `stray_fraction` of the pixels (rounding can
// flip a rare pixel where a formula is discontinuous).
struct Tolerance {
    float absolute = 0.0f;
    float relative = 0.0f;
    double stray_fraction = 0.0;
};

// Fails the test, naming `what` and the first pixels that differ, unless `actual` matches
// `expected` within `tolerance`.
void expect_close(const shader_ref::Image& actual, const shader_ref::Image& expected, Tolerance tolerance,
                  std::string_view what);

}  // namespace zinth::test
