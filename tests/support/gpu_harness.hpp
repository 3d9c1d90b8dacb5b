#pragma once

// Offscreen rendering for shader tests: a headless device on the CPU Vulkan device with the
// validation layer on, one full-screen draw of a given fragment shader into a small target,
// and the pixels read back as floats.

#include "gpu/gpu.hpp"

#include <array>
#include <cstring>
#include <span>
#include <vector>

namespace zinth::test {

// RGBA pixels as floats, rows top first.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> rgba;

    std::array<float, 4> at(std::uint32_t x, std::uint32_t y) const {
        const float* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// One resource of a draw at (set, binding): a uniform buffer, a texture or the linear sampler.
struct Binding {
    std::uint32_t set = 0;
    std::uint32_t binding = 0;
    std::vector<std::byte> uniform;
    gpu::Texture texture;
    bool sampler = false;

    template <class T>
    static Binding uniform_of(std::uint32_t set, std::uint32_t binding, const T& value) {
        Binding b{set, binding, std::vector<std::byte>(sizeof(T)), {}, false};
        std::memcpy(b.uniform.data(), &value, sizeof(T));
        return b;
    }
    static Binding texture_of(std::uint32_t set, std::uint32_t binding, gpu::Texture texture) {
        return {set, binding, {}, std::move(texture), false};
    }
    // Linear filtering, clamp to edge: the engine's sampler settings.
    static Binding linear_sampler(std::uint32_t set, std::uint32_t binding) { return {set, binding, {}, {}, true}; }
};

struct Draw {
    std::span<const std::uint32_t> vertex;    // SPIR-V, entry point "main"
    std::span<const std::uint32_t> fragment;  // SPIR-V, entry point "main"
    std::vector<gpu::SpecializationConstant> constants;  // of the fragment stage
    std::vector<Binding> bindings;
    std::uint32_t width = 4;
    std::uint32_t height = 4;
    gpu::TextureFormat format = gpu::TextureFormat::Rgba16Float;
    std::uint32_t first_instance = 0;
    gpu::Color clear{0, 0, 0, 0};
};

// Pixels of `format` read from rows `row_pitch` bytes apart.
Image decode(gpu::TextureFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t row_pitch,
             std::span<const std::byte> bytes);

// Reads back a texture made with COPY_SRC usage, waiting for the GPU.
Result<Image> read_texture(const gpu::Device& device, const gpu::Texture& texture);

class GpuHarness {
public:
    // One device per test program, created on first use (LP_NUM_THREADS defaults to 2).
    static GpuHarness& get();

    const gpu::Device& device() const { return device_; }
    const gpu::Queue& queue() const { return queue_; }

    // A sampled, copyable texture holding `rgba` (rows top first). 8-bit formats store
    // round(value * 255) as given, with no sRGB encoding of their own.
    Result<gpu::Texture> texture(std::uint32_t width, std::uint32_t height, gpu::TextureFormat format,
                                 std::span<const float> rgba) const;

    // Draws 3 vertices, one instance, into a cleared target and reads it back. 8-bit targets
    // read back as stored value / 255 (for sRGB formats, the encoded value). Fails when the
    // validation layer reported an error during the draw.
    Result<Image> render(const Draw& draw) const;

    // Pixels of `format` read from rows `row_pitch` bytes apart.
Image decode(gpu::TextureFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t row_pitch,
             std::span<const std::byte> bytes);

// Reads back a texture made with COPY_SRC usage, waiting for the GPU.
    Result<Image> read(const gpu::Texture& texture) const;

private:
    GpuHarness() = default;
    gpu::Instance instance_;
    gpu::Device device_;
    gpu::Queue queue_;
    gpu::Sampler sampler_;
};

}  // namespace zinth::test
