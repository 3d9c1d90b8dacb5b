/*
 * Builds the GPU textures that frames render into and the bind groups that sample them. Every
 * full-frame texture comes from one helper that clamps its size to at least 1x1 and makes it both
 * sampleable and a render attachment. The program, HDR scene and layer targets each pair such a
 * texture with a view and a one-image bind group. The composite and media bind groups gather many
 * views at once, in the binding order the shader contract fixes, with the sampler bound just after
 * the last texture.
 */
#include "renderer/targets.hpp"

#include "core/log.hpp"
#include "renderer/log_target.hpp"
#include "renderer/shader_contract.hpp"

#include <algorithm>

namespace zinth::engine::renderer {

namespace {

// A zero dimension becomes 1, so a 0x720 request still yields a 1x720 texture. Extra usage flags,
// such as CopySrc, are added to the sampleable render-attachment usage.
Result<gpu::Texture> full_frame_texture(const gpu::Device& device, const std::string& label, std::uint32_t width,
                                        std::uint32_t height, gpu::TextureFormat format, gpu::Flags extra_usage = 0) {
    return device.create_texture({.label = label,
                                  .width = std::max(width, 1u),
                                  .height = std::max(height, 1u),
                                  .format = format,
                                  .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment |
                                           extra_usage});
}

// A view of the texture and a bind group of a one-image layout (IMAGE_TEXTURES).
Result<void> sample_with(const gpu::Device& device, const gpu::BindGroupLayout& layout, const gpu::Sampler& sampler,
                         const gpu::Texture& texture, const std::string& group_label, gpu::TextureView& view,
                         gpu::BindGroup& group) {
    // The view is built in a local and moved into the caller's view only after the bind group is
    // created. If either step fails, the caller's view is left as it was.
    ZINTH_TRY_ASSIGN(gpu::TextureView v, texture.create_view());
    // The texture goes at binding 0 and the sampler at binding 1, matching a one-image input
    // group.
    ZINTH_TRY_ASSIGN(group, device.create_bind_group({.label = group_label,
                                                      .layout = layout,
                                                      .entries = {gpu::BindGroupEntry::of(IMAGE_BINDING, v),
                                                                  gpu::BindGroupEntry::of(sampler_binding(IMAGE_TEXTURES), sampler)}}));
    view = std::move(v);
    return ok();
}

Result<ProgramTarget> program_like(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                   const gpu::Sampler& sampler, std::uint32_t width, std::uint32_t height,
                                   gpu::TextureFormat format, gpu::Flags extra_usage, const std::string& texture_label,
                                   const std::string& group_label) {
    ProgramTarget target;
    // Any failure of the texture or of its bind group returns early, and the partly built target
    // is dropped.
    ZINTH_TRY_ASSIGN(target.texture, full_frame_texture(device, texture_label, width, height, format, extra_usage));
    ZINTH_TRY(sample_with(device, layout, sampler, target.texture, group_label, target.view, target.bind_group));
    return target;
}

}  // namespace

Result<ProgramTarget> create_program_target(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                            const gpu::Sampler& sampler, std::uint32_t width, std::uint32_t height,
                                            gpu::TextureFormat format) {
    // The preview reads the program image back, so it alone can be copied from.
    return program_like(device, layout, sampler, width, height, format, gpu::TextureUsage::CopySrc,
                        "Zinth Program Texture", "Program Blit Bind Group");
}

Result<ProgramTarget> create_hdr_scene_target(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                              const gpu::Sampler& sampler, std::uint32_t width, std::uint32_t height) {
    // Float16 colour with no extra usage, so unlike the program image this texture cannot be
    // copied from.
    return program_like(device, layout, sampler, width, height, gpu::TextureFormat::Rgba16Float, 0,
                        "Zinth HDR Scene Texture", "Zinth HDR Post Bind Group");
}

Result<LayerRenderTarget> create_layer_render_target(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                     const gpu::Sampler& sampler, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t index) {
    LayerRenderTarget t;
    // Both halves use the same float format and size, and each gets its own bind group. An effect
    // can then sample one half while drawing into the other.
    ZINTH_TRY_ASSIGN(t.texture_a,
                     full_frame_texture(device, "Zinth Layer Texture A", width, height, gpu::TextureFormat::Rgba16Float));
    ZINTH_TRY_ASSIGN(t.texture_b,
                     full_frame_texture(device, "Zinth Layer Texture B", width, height, gpu::TextureFormat::Rgba16Float));
    ZINTH_TRY(sample_with(device, layout, sampler, t.texture_a, "Effect Input A Bind Group", t.view_a, t.bind_group_a));
    ZINTH_TRY(sample_with(device, layout, sampler, t.texture_b, "Effect Input B Bind Group", t.view_b, t.bind_group_b));
    // Logs the 1-based layer number and the size as requested, which is before the 1x1 clamp.
    log::debug(LOG_TARGET, "layer targets created", {{"layer", index + 1}, {"width", width}, {"height", height}});
    return t;
}

Result<gpu::BindGroup> create_composite_bind_group(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                   const LayerTargets& targets, const gpu::Sampler& sampler) {
    gpu::BindGroupDescriptor desc{.label = "Processed Layers Bind Group", .layout = layout, .entries = {}};
    // Each layer adds two entries. For example, layer 3's view A goes at binding 6 and its view B
    // at 7, so after eight layers the sampler lands at binding 16.
    for (std::uint32_t i = 0; i < targets.size(); ++i) {
        desc.entries.push_back(gpu::BindGroupEntry::of(processed_layer_binding(i, false), targets[i].view_a));
        desc.entries.push_back(gpu::BindGroupEntry::of(processed_layer_binding(i, true), targets[i].view_b));
    }
    desc.entries.push_back(gpu::BindGroupEntry::of(sampler_binding(PROCESSED_LAYER_TEXTURES), sampler));
    return device.create_bind_group(desc);
}

Result<gpu::BindGroup> create_media_bind_group(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                               const MediaLayers& media, const gpu::Sampler& sampler) {
    gpu::BindGroupDescriptor desc{.label = "Live Media Bind Group", .layout = layout, .entries = {}};
    for (std::uint32_t i = 0; i < media.size(); ++i) {
        // A new view is made on each call, so the group views whatever texture the slot holds now.
        // A failed view aborts the whole group.
        ZINTH_TRY_ASSIGN(const gpu::TextureView view, media[i].texture.create_view());
        desc.entries.push_back(gpu::BindGroupEntry::of(i, view));
    }
    // The sampler sits at binding LAYER_COUNT, right after the last media texture.
    desc.entries.push_back(gpu::BindGroupEntry::of(sampler_binding(MEDIA_TEXTURES), sampler));
    return device.create_bind_group(desc);
}

}  // namespace zinth::engine::renderer
