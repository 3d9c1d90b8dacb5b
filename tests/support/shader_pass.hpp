#pragma once
// Runs one of the renderer's fragment shaders over a small offscreen target on the test GPU.

#include "core/error.hpp"
#include "gpu/gpu.hpp"
#include "shader_reference.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace zinth::test {

struct ShaderPass {
    std::span<const std::uint32_t> fragment;           // SPIR-V of the fragment stage
    std::vector<gpu::SpecializationConstant> constants; // its specialisation constants
    const shader_ref::Uniforms* uniforms = nullptr;     // group 0 binding 0; textures then go to group 1
    std::vector<const shader_ref::Image*> textures;     // bindings 0..n-1 (Rgba16Float), sampler at n
    std::uint32_t instance = 0;                         // first instance of the single-instance draw
    int width = 0;
    int height = 0;
    std::span<const std::uint32_t> vertex = {};         // SPIR-V of the vertex stage; the covering triangle's when empty
};

// Draws the covering triangle into an Rgba16Float target of the given size and reads it back.
// Fails when the validation layer reports an error on the way.
Result<shader_ref::Image> run_shader_pass(const ShaderPass& pass);

}  // namespace zinth::test
