#pragma once

// The size-dependent render targets and the bind groups over them, rebuilt on every resize,
// and the media textures of the eight layer slots.

#include "core/error.hpp"
#include "gpu/gpu.hpp"
#include "media/decoder.hpp"
#include "zinth/protocol/control_state.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zinth::engine::renderer {

// A full-frame target: its texture, the default view and the bind group that samples it.
struct ProgramTarget {
    gpu::Texture texture;
    gpu::TextureView view;
    gpu::BindGroup bind_group;
};

// One layer slot's ping-pong pair: the source pass draws into A, effects alternate A and B.
struct LayerRenderTarget {
    gpu::Texture texture_a;
    gpu::Texture texture_b;
    gpu::TextureView view_a;
    gpu::TextureView view_b;
    gpu::BindGroup bind_group_a;
    gpu::BindGroup bind_group_b;
};

using LayerTargets = std::array<LayerRenderTarget, protocol::LAYER_COUNT>;

// A layer slot's media texture and what the frame knows about it.
struct MediaLayerRuntime {
    std::optional<media::VideoDecoder> decoder;
    std::optional<std::string> clip_id;
    gpu::Texture texture;
    std::uint32_t width = 2;
    std::uint32_t height = 2;
    bool ready = false;
};

using MediaLayers = std::array<MediaLayerRuntime, protocol::LAYER_COUNT>;

// Each builder makes targets of max(width, 1) x max(height, 1).
Result<ProgramTarget> create_program_target(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                            const gpu::Sampler& sampler, std::uint32_t width, std::uint32_t height,
                                            gpu::TextureFormat format);
Result<ProgramTarget> create_hdr_scene_target(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                              const gpu::Sampler& sampler, std::uint32_t width, std::uint32_t height);
// Logs "layer targets created" at DEBUG with the size as requested.
Result<LayerRenderTarget> create_layer_render_target(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                     const gpu::Sampler& sampler, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t index);
// Binding 2i is layer i's view A, 2i + 1 its view B, 16 the sampler.
Result<gpu::BindGroup> create_composite_bind_group(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                   const LayerTargets& targets, const gpu::Sampler& sampler);
// Binding i is a fresh view of layer slot i's media texture, 8 the sampler.
Result<gpu::BindGroup> create_media_bind_group(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                               const MediaLayers& media, const gpu::Sampler& sampler);

}  // namespace zinth::engine::renderer
