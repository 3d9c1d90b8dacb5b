// Buffers, textures, views, samplers, bind groups, shader modules and pipelines.

#include "core/log.hpp"
#include "gpu/internal.hpp"
#include "gpu/log_target.hpp"

namespace zinth::gpu {

using namespace detail;

namespace {

// Picks one layout by priority: TextureBinding wins over RenderAttachment, so a texture with both
// usages rests in shader-read-only layout, one with only RenderAttachment rests in
// color-attachment layout, and one with neither (for example CopySrc only) rests in general
// layout.
vk::ImageLayout resting_layout(Flags usage) {
    if (usage & TextureUsage::TextureBinding) return vk::ImageLayout::eShaderReadOnlyOptimal;
    if (usage & TextureUsage::RenderAttachment) return vk::ImageLayout::eColorAttachmentOptimal;
    return vk::ImageLayout::eGeneral;
}

// Any mode other than Linear, including values outside the enum, becomes nearest filtering.
vk::Filter to_vk(FilterMode mode) { return mode == FilterMode::Linear ? vk::Filter::eLinear : vk::Filter::eNearest; }

// ClampToEdge breaks out of the switch on purpose, so it and any value the switch does not list
// share the clamp-to-edge return below.
vk::SamplerAddressMode to_vk(AddressMode mode) {
    switch (mode) {
        case AddressMode::Repeat: return vk::SamplerAddressMode::eRepeat;
        case AddressMode::MirrorRepeat: return vk::SamplerAddressMode::eMirroredRepeat;
        case AddressMode::ClampToEdge: break;
    }
    return vk::SamplerAddressMode::eClampToEdge;
}

// Texture and any unlisted value become a sampled image without a sampler; samplers are bound
// separately as their own descriptor type.
vk::DescriptorType descriptor_type(BindingType type) {
    switch (type) {
        case BindingType::UniformBuffer: return vk::DescriptorType::eUniformBuffer;
        case BindingType::Sampler: return vk::DescriptorType::eSampler;
        case BindingType::Texture: break;
    }
    return vk::DescriptorType::eSampledImage;
}

// One mip level and one array layer of the color aspect, which is exactly what create_texture
// allocates; views, barriers and the initial clear all use it to cover the whole image.
constexpr vk::ImageSubresourceRange WHOLE_COLOR{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                                .baseMipLevel = 0,
                                                .levelCount = 1,
                                                .baseArrayLayer = 0,
                                                .layerCount = 1};

// A stage's constants as Vulkan's specialisation info: each value 4 bytes, in order.
class SpecializationData {
public:
    // Offsets grow by 4 bytes per constant in declaration order, not by id: constants {id 7, value
    // 1} and {id 3, value 2} give entries {7, offset 0} and {3, offset 4} over 8 bytes of data.
    explicit SpecializationData(const std::vector<SpecializationConstant>& constants) {
        for (const SpecializationConstant& c : constants) {
            entries_.push_back({.constantID = c.id,
                                .offset = static_cast<std::uint32_t>(values_.size() * sizeof(std::uint32_t)),
                                .size = sizeof(std::uint32_t)});
            values_.push_back(c.value);
        }
        // Filled only after the loop, because push_back may reallocate both vectors and would
        // leave earlier data pointers dangling.
        info_ = {.mapEntryCount = static_cast<std::uint32_t>(entries_.size()),
                 .pMapEntries = entries_.data(),
                 .dataSize = values_.size() * sizeof(std::uint32_t),
                 .pData = values_.data()};
    }
    // info_ points into this object's own vectors, so a copy would point at the source's storage;
    // with copying deleted and no move declared, the object stays where it was built until the
    // pipeline is created.
    SpecializationData(const SpecializationData&) = delete;
    SpecializationData& operator=(const SpecializationData&) = delete;
    // Null when there are no constants, so a stage without constants passes no specialisation info
    // at all.
    const vk::SpecializationInfo* info() const { return entries_.empty() ? nullptr : &info_; }

private:
    std::vector<vk::SpecializationMapEntry> entries_;
    std::vector<std::uint32_t> values_;
    vk::SpecializationInfo info_;
};

}  // namespace

namespace detail {

// A mapped buffer is unmapped at once; the buffer and its memory are destroyed later through
// release, so submissions already made can still use them. The lambda copies the handles because
// this object is gone by the time it runs.
BufferImpl::~BufferImpl() {
    if (mapped) device->device.unmapMemory(memory);
    device->release([d = device.get(), b = buffer, m = memory] {
        d->device.destroyBuffer(b);
        d->device.freeMemory(m);
    });
}

// Images without their own memory come from a swapchain and are destroyed with it, so nothing is
// queued for them.
TextureImpl::~TextureImpl() {
    if (!memory) return;  // swapchain images belong to their swapchain
    device->release([d = device.get(), i = image, m = memory] {
        d->device.destroyImage(i);
        d->device.freeMemory(m);
    });
}

// Uses the texture's device; the texture itself stays alive through this view's shared pointer at
// least until the destructor ends.
TextureViewImpl::~TextureViewImpl() {
    texture->device->release([d = texture->device.get(), v = view] { d->device.destroyImageView(v); });
}

SamplerImpl::~SamplerImpl() {
    device->release([d = device.get(), s = sampler] { d->device.destroySampler(s); });
}

BindGroupLayoutImpl::~BindGroupLayoutImpl() {
    device->release([d = device.get(), l = layout] { d->device.destroyDescriptorSetLayout(l); });
}

// Destroying the pool also frees the one descriptor set allocated from it, so the set needs no
// separate release.
BindGroupImpl::~BindGroupImpl() {
    device->release([d = device.get(), p = pool] { d->device.destroyDescriptorPool(p); });
}

ShaderModuleImpl::~ShaderModuleImpl() {
    device->release([d = device.get(), m = module] { d->device.destroyShaderModule(m); });
}

PipelineLayoutImpl::~PipelineLayoutImpl() {
    device->release([d = device.get(), l = layout] { d->device.destroyPipelineLayout(l); });
}

PipelineCacheImpl::~PipelineCacheImpl() {
    device->release([d = device.get(), c = cache] { d->device.destroyPipelineCache(c); });
}

RenderPipelineImpl::~RenderPipelineImpl() {
    device->release([d = device.get(), p = pipeline] { d->device.destroyPipeline(p); });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

std::uint64_t Buffer::size() const { return impl_->size; }
const std::string& Buffer::label() const { return impl_->label; }

// Rejects a second request while one is pending, a buffer that is still mapped, and any buffer
// without MapRead usage; in those cases the callback, if any, runs immediately with Error.
// Otherwise the request is queued with the number of submissions made so far.
void Buffer::map_async(MapMode, std::function<void(MapStatus)> callback) const {
    BufferImpl& b = *impl_;
    if (b.map_pending || b.mapped || !(b.usage & BufferUsage::MapRead)) {
        log::error(LOG_TARGET, "buffer cannot be mapped now", {{"buffer", b.label}});
        if (callback) callback(MapStatus::Error);
        return;
    }
    b.map_pending = true;
    // The stored shared pointer keeps the buffer alive while the request waits, even if every
    // Buffer handle is dropped.
    b.device->maps.push_back({impl_, b.device->submitted, std::move(callback)});
}

// Empty when not mapped; the span covers the requested size, not the possibly larger allocation.
std::span<const std::byte> Buffer::mapped_range() const {
    if (!impl_->mapped) return {};
    return {impl_->mapped, static_cast<std::size_t>(impl_->size)};
}

// Does nothing on a buffer that is not mapped, so calling it twice is harmless.
void Buffer::unmap() const {
    if (!impl_->mapped) return;
    impl_->device->device.unmapMemory(impl_->memory);
    impl_->mapped = nullptr;
}

// Every buffer gets transfer-destination usage so it can be zero-filled below, whatever the caller
// asked for.
Result<Buffer> Device::create_buffer(const BufferDescriptor& desc) const {
    return guarded("create buffer " + desc.label, [&]() -> Result<Buffer> {
        auto impl = std::make_shared<BufferImpl>();
        DeviceShared& d = *shared_;
        vk::BufferUsageFlags usage = vk::BufferUsageFlagBits::eTransferDst;  // for the zero fill
        if (desc.usage & BufferUsage::CopySrc) usage |= vk::BufferUsageFlagBits::eTransferSrc;
        if (desc.usage & BufferUsage::CopyDst) usage |= vk::BufferUsageFlagBits::eTransferDst;
        if (desc.usage & BufferUsage::Uniform) usage |= vk::BufferUsageFlagBits::eUniformBuffer;
        // Vulkan forbids zero-sized buffers and fills whole 4-byte words, so the buffer is at
        // least 4 bytes; a requested size of 0 creates 4 bytes while size() still reports 0.
        vk::Buffer buffer = d.device.createBuffer({.size = std::max<std::uint64_t>(desc.size, 4), .usage = usage});
        vk::MemoryRequirements req = d.device.getBufferMemoryRequirements(buffer);
        // Both MapRead and MapWrite count: such buffers prefer host-visible, cached and coherent
        // memory and fall back to any host-visible type, while all others need device-local memory
        // with no fallback.
        const bool readable = desc.usage & (BufferUsage::MapRead | BufferUsage::MapWrite);
        using P = vk::MemoryPropertyFlagBits;
        auto type = readable ? d.memory_type(req.memoryTypeBits, P::eHostVisible | P::eHostCached | P::eHostCoherent,
                                             P::eHostVisible)
                             : d.memory_type(req.memoryTypeBits, P::eDeviceLocal, {});
        // The buffer is a plain handle not yet owned by impl, so it must be destroyed here or it
        // would leak.
        if (!type) {
            d.device.destroyBuffer(buffer);
            return fail(type.error().context("create buffer " + desc.label));
        }
        impl->device = shared_;
        impl->buffer = buffer;
        impl->memory = d.device.allocateMemory({.allocationSize = req.size, .memoryTypeIndex = *type});
        d.device.bindBufferMemory(buffer, impl->memory, 0);
        // Recorded from the type actually chosen, since the host-visible fallback may not be
        // coherent.
        impl->coherent = bool(d.memory_properties.memoryTypes[*type].propertyFlags & P::eHostCoherent);
        impl->size = desc.size;
        impl->usage = desc.usage;
        impl->label = desc.label;
        d.name(buffer, desc.label);
        d.name(impl->memory, desc.label);
        // Buffers start zeroed, as textures do.
        d.pending_commands().fillBuffer(buffer, 0, VK_WHOLE_SIZE, 0);
        Buffer result;
        result.impl_ = std::move(impl);
        return result;
    });
}

std::uint32_t Texture::width() const { return impl_->width; }
std::uint32_t Texture::height() const { return impl_->height; }
TextureFormat Texture::format() const { return impl_->format; }
const std::string& Texture::label() const { return impl_->label; }

// The view shares the texture's state rather than copying it.
Texture TextureView::texture() const {
    Texture t;
    t.impl_ = impl_->texture;
    return t;
}

Result<TextureView> Texture::create_view(const std::string& label) const {
    return guarded("create texture view " + impl_->label, [&]() -> Result<TextureView> {
        DeviceShared& d = *impl_->device;
        auto view = std::make_shared<TextureViewImpl>();
        view->texture = impl_;
        view->view = d.device.createImageView({.image = impl_->image,
                                               .viewType = vk::ImageViewType::e2D,
                                               .format = detail::to_vk(impl_->format),
                                               .subresourceRange = WHOLE_COLOR});
        // Without a label the view is named after its texture, for example "Albedo View".
        d.name(view->view, label.empty() ? impl_->label + " View" : label);
        TextureView result;
        result.impl_ = std::move(view);
        return result;
    });
}

// Every texture can be cleared, which is how it starts zeroed, so transfer-destination usage is
// always added.
Result<Texture> Device::create_texture(const TextureDescriptor& desc) const {
    return guarded("create texture " + desc.label, [&]() -> Result<Texture> {
        DeviceShared& d = *shared_;
        // Every texture can be cleared, which is how it starts zeroed.
        vk::ImageUsageFlags usage = vk::ImageUsageFlagBits::eTransferDst;
        if (desc.usage & TextureUsage::CopySrc) usage |= vk::ImageUsageFlagBits::eTransferSrc;
        if (desc.usage & TextureUsage::TextureBinding) usage |= vk::ImageUsageFlagBits::eSampled;
        if (desc.usage & TextureUsage::RenderAttachment) usage |= vk::ImageUsageFlagBits::eColorAttachment;
        // Owned from creation until the texture's own owner takes them: a failure in between must
        // not leak the image or its memory.
        vk::UniqueImage owned_image = d.device.createImageUnique({.imageType = vk::ImageType::e2D,
                                                                  .format = detail::to_vk(desc.format),
                                                                  .extent = {desc.width, desc.height, 1},
                                                                  .mipLevels = 1,
                                                                  .arrayLayers = 1,
                                                                  .samples = vk::SampleCountFlagBits::e1,
                                                                  .tiling = vk::ImageTiling::eOptimal,
                                                                  .usage = usage,
                                                                  .sharingMode = vk::SharingMode::eExclusive,
                                                                  .initialLayout = vk::ImageLayout::eUndefined});
        vk::MemoryRequirements req = d.device.getImageMemoryRequirements(*owned_image);
        auto type = d.memory_type(req.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal, {});
        // Returning here destroys the owned image through its unique handle.
        if (!type) return fail(type.error());
        vk::UniqueDeviceMemory owned_memory =
            d.device.allocateMemoryUnique({.allocationSize = req.size, .memoryTypeIndex = *type});
        d.device.bindImageMemory(*owned_image, *owned_memory, 0);
        auto impl = std::make_shared<TextureImpl>();
        impl->device = shared_;
        // Ownership moves into impl only after the last throwing Vulkan call on this path; from
        // here the texture's destructor releases both.
        impl->image = owned_image.release();
        impl->memory = owned_memory.release();
        const vk::Image image = impl->image;
        impl->width = desc.width;
        impl->height = desc.height;
        impl->format = desc.format;
        impl->usage = desc.usage;
        impl->label = desc.label;
        // The layout the texture returns to after each operation; the initial clear ends in it
        // too.
        impl->resting = resting_layout(desc.usage);
        d.name(image, desc.label);
        d.name(impl->memory, desc.label);

        // Undefined to transfer-destination, clear to zero, then to the resting layout. The final
        // barrier lists all commands and memory reads as destination, so any later use in the same
        // queue waits for the clear; a TextureBinding texture ends in shader-read-only layout.
        vk::CommandBuffer cb = d.pending_commands();
        // No source stage or access: the image has no earlier contents, and the undefined old
        // layout discards whatever memory held.
        vk::ImageMemoryBarrier2 to_clear{.srcStageMask = vk::PipelineStageFlagBits2::eNone,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eClear,
                                         .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                         .oldLayout = vk::ImageLayout::eUndefined,
                                         .newLayout = vk::ImageLayout::eTransferDstOptimal,
                                         .image = image,
                                         .subresourceRange = WHOLE_COLOR};
        cb.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_clear});
        // All four channels zero, matching the zero fill given to buffers.
        vk::ClearColorValue zero{std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f}};
        cb.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, zero, WHOLE_COLOR);
        vk::ImageMemoryBarrier2 to_rest{.srcStageMask = vk::PipelineStageFlagBits2::eClear,
                                        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead,
                                        .oldLayout = vk::ImageLayout::eTransferDstOptimal,
                                        .newLayout = impl->resting,
                                        .image = image,
                                        .subresourceRange = WHOLE_COLOR};
        cb.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_rest});
        Texture result;
        result.impl_ = std::move(impl);
        return result;
    });
}

// Anisotropy is enabled only above 1; a value of 1 or 0 disables it, though the value is still
// passed through as the maximum.
Result<Sampler> Device::create_sampler(const SamplerDescriptor& desc) const {
    return guarded("create sampler " + desc.label, [&]() -> Result<Sampler> {
        auto impl = std::make_shared<SamplerImpl>();
        impl->device = shared_;
        // Compare is off and the border colour is transparent black, which only matters for
        // clamp-to-border modes, none of which to_vk produces.
        const bool anisotropic = desc.max_anisotropy > 1;
        impl->sampler = shared_->device.createSampler(
            {.magFilter = gpu::to_vk(desc.mag_filter),
             .minFilter = gpu::to_vk(desc.min_filter),
             .mipmapMode = desc.mipmap_filter == FilterMode::Linear ? vk::SamplerMipmapMode::eLinear
                                                                    : vk::SamplerMipmapMode::eNearest,
             .addressModeU = gpu::to_vk(desc.address_u),
             .addressModeV = gpu::to_vk(desc.address_v),
             .addressModeW = gpu::to_vk(desc.address_w),
             .mipLodBias = 0.0f,
             .anisotropyEnable = anisotropic,
             .maxAnisotropy = static_cast<float>(desc.max_anisotropy),
             .compareEnable = false,
             .compareOp = vk::CompareOp::eAlways,
             .minLod = desc.lod_min_clamp,
             .maxLod = desc.lod_max_clamp,
             .borderColor = vk::BorderColor::eFloatTransparentBlack,
             .unnormalizedCoordinates = false});
        shared_->name(impl->sampler, desc.label);
        Sampler result;
        result.impl_ = std::move(impl);
        return result;
    });
}

// One descriptor per binding. Uniform buffers are visible to vertex and fragment stages; textures
// and samplers only to fragment stages.
Result<BindGroupLayout> Device::create_bind_group_layout(const BindGroupLayoutDescriptor& desc) const {
    return guarded("create bind group layout " + desc.label, [&]() -> Result<BindGroupLayout> {
        std::vector<vk::DescriptorSetLayoutBinding> bindings;
        for (const BindGroupLayoutEntry& e : desc.entries) {
            bindings.push_back({.binding = e.binding,
                                .descriptorType = descriptor_type(e.type),
                                .descriptorCount = 1,
                                // Uniforms also reach vertex stages that compute per-draw values.
                                .stageFlags = e.type == BindingType::UniformBuffer
                                                  ? vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eFragment
                                                  : vk::ShaderStageFlagBits::eFragment});
        }
        auto impl = std::make_shared<BindGroupLayoutImpl>();
        impl->device = shared_;
        // Kept so create_bind_group can check its entries and look up each binding's type.
        impl->entries = desc.entries;
        impl->layout = shared_->device.createDescriptorSetLayout(
            {.bindingCount = static_cast<std::uint32_t>(bindings.size()), .pBindings = bindings.data()});
        shared_->name(impl->layout, desc.label);
        BindGroupLayout result;
        result.impl_ = std::move(impl);
        return result;
    });
}

// The pool is sized exactly for this layout and one set: a layout with a uniform buffer and two
// textures gives sizes {uniform buffer: 1, sampled image: 2}.
Result<BindGroup> Device::create_bind_group(const BindGroupDescriptor& desc) const {
    return guarded("create bind group " + desc.label, [&]() -> Result<BindGroup> {
        const BindGroupLayoutImpl& layout = *desc.layout.impl_;
        // Only the count is compared here; each entry's binding is matched against the layout
        // below.
        if (desc.entries.size() != layout.entries.size()) return fail("entries do not match the layout");
        std::vector<vk::DescriptorPoolSize> sizes;
        for (const BindGroupLayoutEntry& e : layout.entries) {
            vk::DescriptorType type = descriptor_type(e.type);
            auto it = std::find_if(sizes.begin(), sizes.end(), [&](auto& s) { return s.type == type; });
            if (it == sizes.end()) sizes.push_back({.type = type, .descriptorCount = 1});
            else ++it->descriptorCount;
        }
        auto impl = std::make_shared<BindGroupImpl>();
        impl->device = shared_;
        impl->layout = desc.layout.impl_;
        DeviceShared& d = *shared_;
        impl->pool = d.device.createDescriptorPool(
            {.maxSets = 1, .poolSizeCount = static_cast<std::uint32_t>(sizes.size()), .pPoolSizes = sizes.data()});
        impl->set = d.device.allocateDescriptorSets(
                               {.descriptorPool = impl->pool, .descriptorSetCount = 1, .pSetLayouts = &layout.layout})
                        .front();
        d.name(impl->set, desc.label);
        d.name(impl->pool, desc.label);

        std::vector<vk::DescriptorBufferInfo> buffers;
        std::vector<vk::DescriptorImageInfo> images;
        // Reserved to full size so push_back never reallocates: each write keeps a pointer to the
        // last element, and a reallocation would leave earlier writes pointing at freed memory.
        buffers.reserve(desc.entries.size());
        images.reserve(desc.entries.size());
        std::vector<vk::WriteDescriptorSet> writes;
        for (const BindGroupEntry& e : desc.entries) {
            auto match = std::find_if(layout.entries.begin(), layout.entries.end(),
                                      [&](const BindGroupLayoutEntry& l) { return l.binding == e.binding; });
            // An early failure after the pool exists is still released: impl is dropped, and its
            // destructor destroys the pool.
            if (match == layout.entries.end()) return fail("binding " + std::to_string(e.binding) + " is not in the layout");
            vk::WriteDescriptorSet w{.dstSet = impl->set,
                                     .dstBinding = e.binding,
                                     .descriptorCount = 1,
                                     .descriptorType = descriptor_type(match->type)};
            switch (match->type) {
                case BindingType::UniformBuffer:
                    if (!e.buffer) return fail("binding " + std::to_string(e.binding) + " needs a buffer");
                    buffers.push_back({.buffer = e.buffer.impl_->buffer,
                                       .offset = e.offset,
                                       .range = e.size == WHOLE_SIZE ? VK_WHOLE_SIZE : e.size});
                    w.pBufferInfo = &buffers.back();
                    // Each bound resource is held while the group lives, so its Vulkan object
                    // cannot be destroyed under the descriptor set.
                    impl->keep_alive.push_back(e.buffer.impl_);
                    break;
                case BindingType::Texture:
                    if (!e.view) return fail("binding " + std::to_string(e.binding) + " needs a texture view");
                    // Descriptors always state shader-read-only layout, which is the resting
                    // layout of every texture created with TextureBinding usage.
                    images.push_back({.imageView = e.view.impl_->view, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal});
                    w.pImageInfo = &images.back();
                    impl->keep_alive.push_back(e.view.impl_);
                    break;
                case BindingType::Sampler:
                    if (!e.sampler) return fail("binding " + std::to_string(e.binding) + " needs a sampler");
                    // A sampler descriptor carries only the sampler; view and layout stay empty.
                    images.push_back({.sampler = e.sampler.impl_->sampler});
                    w.pImageInfo = &images.back();
                    impl->keep_alive.push_back(e.sampler.impl_);
                    break;
            }
            writes.push_back(w);
        }
        // All writes are applied in one call, after every entry has been checked, so a failing
        // entry leaves no partly written set in use.
        d.device.updateDescriptorSets(writes, {});
        BindGroup result;
        result.impl_ = std::move(impl);
        return result;
    });
}

Result<ShaderModule> Device::create_shader_module(const ShaderModuleDescriptor& desc) const {
    return guarded("create shader module " + desc.label, [&]() -> Result<ShaderModule> {
        auto impl = std::make_shared<ShaderModuleImpl>();
        impl->device = shared_;
        impl->module = shared_->device.createShaderModule(
            {.codeSize = desc.spirv.size_bytes(), .pCode = desc.spirv.data()});
        shared_->name(impl->module, desc.label);
        ShaderModule result;
        result.impl_ = std::move(impl);
        return result;
    });
}

// A layout's position in the list becomes its set index; the layouts are also held so they outlive
// the pipeline layout.
Result<PipelineLayout> Device::create_pipeline_layout(const PipelineLayoutDescriptor& desc) const {
    return guarded("create pipeline layout " + desc.label, [&]() -> Result<PipelineLayout> {
        auto impl = std::make_shared<PipelineLayoutImpl>();
        impl->device = shared_;
        std::vector<vk::DescriptorSetLayout> sets;
        for (const BindGroupLayout& g : desc.bind_group_layouts) {
            sets.push_back(g.impl_->layout);
            impl->groups.push_back(g.impl_);
        }
        impl->layout = shared_->device.createPipelineLayout(
            {.setLayoutCount = static_cast<std::uint32_t>(sets.size()), .pSetLayouts = sets.data()});
        shared_->name(impl->layout, desc.label);
        PipelineLayout result;
        result.impl_ = std::move(impl);
        return result;
    });
}

Result<RenderPipeline> Device::create_render_pipeline(const RenderPipelineDescriptor& desc) const {
    return guarded("create render pipeline " + desc.label, [&]() -> Result<RenderPipeline> {
        // Both constant objects must live until createGraphicsPipeline returns, because the stage
        // infos point into them, as they do into the entry-point strings of desc.
        SpecializationData vertex_constants(desc.vertex.constants);
        SpecializationData fragment_constants(desc.fragment.constants);
        vk::PipelineShaderStageCreateInfo stages[2] = {
            {.stage = vk::ShaderStageFlagBits::eVertex,
             .module = desc.vertex.module.impl_->module,
             .pName = desc.vertex.entry_point.c_str(),
             .pSpecializationInfo = vertex_constants.info()},
            {.stage = vk::ShaderStageFlagBits::eFragment,
             .module = desc.fragment.module.impl_->module,
             .pName = desc.fragment.entry_point.c_str(),
             .pSpecializationInfo = fragment_constants.info()},
        };
        // No vertex buffers or attributes are declared, so vertex shaders get no per-vertex inputs
        // from buffers.
        vk::PipelineVertexInputStateCreateInfo vertex_input{};
        vk::PipelineInputAssemblyStateCreateInfo assembly{.topology = vk::PrimitiveTopology::eTriangleList};
        // Only the counts are given; viewport and scissor are dynamic state and must be set while
        // recording before drawing.
        vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1, .scissorCount = 1};
        vk::PipelineRasterizationStateCreateInfo raster{.polygonMode = vk::PolygonMode::eFill,
                                                        .cullMode = vk::CullModeFlagBits::eNone,
                                                        .frontFace = vk::FrontFace::eCounterClockwise,
                                                        .lineWidth = 1.0f};
        vk::PipelineMultisampleStateCreateInfo multisample{.rasterizationSamples = vk::SampleCountFlagBits::e1};
        // Blending is off, so the source colour replaces the target and all four channels are
        // written; the factors take effect only if blending is turned on.
        vk::PipelineColorBlendAttachmentState replace{
            .blendEnable = false,
            .srcColorBlendFactor = vk::BlendFactor::eOne,
            .dstColorBlendFactor = vk::BlendFactor::eZero,
            .colorBlendOp = vk::BlendOp::eAdd,
            .srcAlphaBlendFactor = vk::BlendFactor::eOne,
            .dstAlphaBlendFactor = vk::BlendFactor::eZero,
            .alphaBlendOp = vk::BlendOp::eAdd,
            .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                              vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
        vk::PipelineColorBlendStateCreateInfo blend{.attachmentCount = 1, .pAttachments = &replace};
        vk::DynamicState dynamic_states[] = {vk::DynamicState::eViewport, vk::DynamicState::eScissor};
        vk::PipelineDynamicStateCreateInfo dynamic{.dynamicStateCount = 2, .pDynamicStates = dynamic_states};
        vk::Format color = detail::to_vk(desc.color_format);
        // Dynamic rendering: no render pass object, exactly one color attachment whose format must
        // match the target, and no depth attachment.
        vk::PipelineRenderingCreateInfo rendering{.colorAttachmentCount = 1, .pColorAttachmentFormats = &color};
        vk::GraphicsPipelineCreateInfo info{.pNext = &rendering,
                                            .stageCount = 2,
                                            .pStages = stages,
                                            .pVertexInputState = &vertex_input,
                                            .pInputAssemblyState = &assembly,
                                            .pViewportState = &viewport,
                                            .pRasterizationState = &raster,
                                            .pMultisampleState = &multisample,
                                            .pColorBlendState = &blend,
                                            .pDynamicState = &dynamic,
                                            .layout = desc.layout.impl_->layout};
        // Without a cache a null handle is passed, which Vulkan accepts as no cache.
        const vk::PipelineCache cache = desc.cache ? desc.cache.impl_->cache : vk::PipelineCache{};
        auto created = shared_->device.createGraphicsPipeline(cache, info);
        // Vulkan-Hpp returns rather than throws some non-error codes here; any result other than
        // eSuccess is turned into a failure with its text.
        if (created.result != vk::Result::eSuccess) return fail(vk_error_text(created.result));
        auto impl = std::make_shared<RenderPipelineImpl>();
        impl->device = shared_;
        impl->layout = desc.layout.impl_;
        impl->pipeline = created.value;
        impl->color_format = desc.color_format;
        shared_->name(impl->pipeline, desc.label);
        RenderPipeline result;
        result.impl_ = std::move(impl);
        return result;
    });
}

// Created empty, with no initial data, so it fills only as pipelines are built with it.
Result<PipelineCache> Device::create_pipeline_cache(const std::string& label) const {
    return guarded("create pipeline cache " + label, [&]() -> Result<PipelineCache> {
        auto impl = std::make_shared<PipelineCacheImpl>();
        impl->device = shared_;
        impl->cache = shared_->device.createPipelineCache({});
        shared_->name(impl->cache, label);
        PipelineCache result;
        result.impl_ = std::move(impl);
        return result;
    });
}

}  // namespace zinth::gpu
