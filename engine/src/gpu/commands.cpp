// Command encoders, render passes, copies and the queue.
//
// Images rest in one layout between operations (shader-read for sampled textures, present for
// swapchain images); each pass or copy moves its image out of that layout and back, so no
// layout has to be tracked across command buffers.

#include "core/log.hpp"
#include "gpu/internal.hpp"
#include "gpu/log_target.hpp"

#include "zinth/protocol/assert.hpp"

#include <cstring>

namespace zinth::gpu {

using namespace detail;

namespace {

// Records GPU work into Vulkan command buffers and hands it to the queue. An encoder takes a
// command buffer from the device, render passes and copies record into it, finish ends recording,
// and Queue::submit submits it with the wait and signal semaphores of any swapchain images it drew
// to. Every object a recorded command uses is held in the encoder's keep_alive list and, once
// submitted, moved to the device's release list tagged with that submission's serial. Buffer and
// texture uploads skip encoders: they stage their bytes and record into the device's pending
// command buffer. Pipelines and bind groups are only stored when set and bound at the next draw.
constexpr vk::ImageSubresourceRange WHOLE_COLOR{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                                .baseMipLevel = 0,
                                                .levelCount = 1,
                                                .baseArrayLayer = 0,
                                                .layerCount = 1};

// Every stage that may touch an image outside a pass or copy. It is the source scope whenever an
// image leaves its resting layout, so earlier draws, samples and copies finish first.
constexpr vk::PipelineStageFlags2 IMAGE_USERS = vk::PipelineStageFlagBits2::eColorAttachmentOutput |
                                                vk::PipelineStageFlagBits2::eFragmentShader |
                                                vk::PipelineStageFlagBits2::eAllTransfer;
constexpr vk::AccessFlags2 IMAGE_WRITES =
    vk::AccessFlagBits2::eColorAttachmentWrite | vk::AccessFlagBits2::eTransferWrite;

// Records one image barrier over the single mip and layer of WHOLE_COLOR, each as its own
// pipelineBarrier2 call.
void barrier(vk::CommandBuffer cb, vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
             vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
             vk::AccessFlags2 dst_access) {
    vk::ImageMemoryBarrier2 b{.srcStageMask = src_stage,
                              .srcAccessMask = src_access,
                              .dstStageMask = dst_stage,
                              .dstAccessMask = dst_access,
                              .oldLayout = from,
                              .newLayout = to,
                              .image = image,
                              .subresourceRange = WHOLE_COLOR};
    cb.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
}

// What reads an image once it is back in its resting layout.
std::pair<vk::PipelineStageFlags2, vk::AccessFlags2> resting_users(vk::ImageLayout layout) {
    // The present waits on a semaphore; every stage here only lets a copy after the pass (the
    // preview's) chain onto the transition.
    if (layout == vk::ImageLayout::ePresentSrcKHR) return {vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eNone};
    // Any other resting layout is read after the transition by sampling, copies or attachment
    // reads, so those stages and accesses wait for it.
    return {IMAGE_USERS, vk::AccessFlagBits2::eShaderSampledRead | vk::AccessFlagBits2::eTransferRead |
                             vk::AccessFlagBits2::eColorAttachmentRead};
}

// Vulkan takes the row length in texels, not bytes, so bytes_per_row is divided by the texel size:
// 1024 bytes with 4-byte texels gives 256. Setting bufferImageHeight to the image height means
// rows are stacked with no gap between images.
vk::BufferImageCopy whole_image_region(const TextureImpl& t, vk::DeviceSize offset, std::uint32_t bytes_per_row) {
    return {.bufferOffset = offset,
            .bufferRowLength = bytes_per_row / bytes_per_texel(t.format),
            .bufferImageHeight = t.height,
            .imageSubresource = {.aspectMask = vk::ImageAspectFlagBits::eColor,
                                 .mipLevel = 0,
                                 .baseArrayLayer = 0,
                                 .layerCount = 1},
            .imageOffset = {0, 0, 0},
            .imageExtent = {t.width, t.height, 1}};
}

// Records nothing unless the debug-utils begin function was loaded and the label is non-empty.
void begin_label(const DeviceShared& d, vk::CommandBuffer cb, const std::string& label) {
    if (!d.instance->begin_label || label.empty()) return;
    VkDebugUtilsLabelEXT info{.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT,
                              .pNext = nullptr,
                              .pLabelName = label.c_str(),
                              .color = {0, 0, 0, 0}};
    d.instance->begin_label(cb, &info);
}

// Skips on an empty label, like begin_label, so a pass with no label records neither call.
void end_label(const DeviceShared& d, vk::CommandBuffer cb, const std::string& label) {
    if (d.instance->end_label && !label.empty()) d.instance->end_label(cb);
}

}  // namespace

namespace detail {

// A submitted buffer is handed back by submit itself with its submission serial. This path covers
// one never submitted, which can go back with serial 0. An empty commands handle means nothing was
// ever taken.
EncoderImpl::~EncoderImpl() {
    if (!commands) return;
    if (!submitted) {
        // Never submitted: the buffer can be reused at once.
        device->spare_command_buffers.emplace_back(0, commands);
    }
}

}  // namespace detail

// Errors thrown inside are turned into a failed Result by guarded. The buffer is begun as
// one-time-submit, because submit accepts it once and then recycles it.
Result<CommandEncoder> Device::create_command_encoder(const std::string& label) const {
    return guarded("create command encoder " + label, [&]() -> Result<CommandEncoder> {
        auto impl = std::make_shared<EncoderImpl>();
        impl->device = shared_;
        impl->commands = shared_->take_command_buffer();
        shared_->name(impl->commands, label);
        impl->commands.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        CommandEncoder encoder;
        encoder.impl_ = std::move(impl);
        return encoder;
    });
}

// The target view goes into keep_alive. A target with an acquire semaphore is a swapchain image,
// so it is remembered for submit to wait and signal on. With timestamps, both query slots are
// reset in this command buffer before the beginning one is written at top of pipe. The transition
// from Undefined discards old contents, so any load op but Clear leaves the image undefined.
RenderPass CommandEncoder::begin_render_pass(const RenderPassDescriptor& desc) {
    EncoderImpl& e = *impl_;
    const DeviceShared& d = *e.device;
    const std::shared_ptr<TextureImpl>& target = desc.target.impl_->texture;
    vk::CommandBuffer cb = e.commands;
    e.keep_alive.push_back(desc.target.impl_);
    if (target->acquire_semaphore) e.surface_textures.push_back(target);

    begin_label(d, cb, desc.label);
    if (desc.timestamp_writes) {
        const RenderPassTimestampWrites& t = *desc.timestamp_writes;
        vk::QueryPool pool = t.query_set.impl_->pool;
        e.keep_alive.push_back(t.query_set.impl_);
        cb.resetQueryPool(pool, t.beginning_index, 1);
        cb.resetQueryPool(pool, t.end_index, 1);
        cb.writeTimestamp2(vk::PipelineStageFlagBits2::eTopOfPipe, pool, t.beginning_index);
    }
    // The pass clears or overwrites the whole image, so its previous contents need not be kept.
    barrier(cb, target->image, vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal, IMAGE_USERS,
            IMAGE_WRITES, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            vk::AccessFlagBits2::eColorAttachmentWrite | vk::AccessFlagBits2::eColorAttachmentRead);
    vk::RenderingAttachmentInfo color{
        .imageView = desc.target.impl_->view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = desc.load == LoadOp::Clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eDontCare,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{.color = vk::ClearColorValue{std::array<float, 4>{
                                         static_cast<float>(desc.clear.r), static_cast<float>(desc.clear.g),
                                         static_cast<float>(desc.clear.b), static_cast<float>(desc.clear.a)}}}};
    vk::Rect2D area{.offset = {0, 0}, .extent = {target->width, target->height}};
    cb.beginRendering({.renderArea = area, .layerCount = 1, .colorAttachmentCount = 1, .pColorAttachments = &color});
    // Viewport and scissor always cover the whole target.
    vk::Viewport viewport{.x = 0,
                          .y = 0,
                          .width = static_cast<float>(target->width),
                          .height = static_cast<float>(target->height),
                          .minDepth = 0,
                          .maxDepth = 1};
    cb.setViewport(0, viewport);
    cb.setScissor(0, area);
    // Pipeline and bind groups from an earlier pass are forgotten, so a pass must set its own
    // before drawing.
    e.in_pass = true;
    e.pipeline.reset();
    for (auto& g : e.groups) g.reset();
    e.dirty_groups = 0;
    e.pass_label = desc.label;
    return RenderPass(impl_, target, desc.timestamp_writes);
}

RenderPass::RenderPass(std::shared_ptr<detail::EncoderImpl> encoder, std::shared_ptr<detail::TextureImpl> target,
                       std::optional<RenderPassTimestampWrites> timestamps)
    : encoder_(std::move(encoder)), target_(std::move(target)), timestamps_(std::move(timestamps)) {}

RenderPass::RenderPass(RenderPass&& other) noexcept
    : encoder_(std::move(other.encoder_)), target_(std::move(other.target_)), timestamps_(std::move(other.timestamps_)) {}

// Ending in the destructor closes rendering and restores the resting layout even if the caller
// never calls end. A moved-from pass holds no encoder, and in_pass stops a second end, so neither
// records twice.
RenderPass::~RenderPass() { end(); }

// Binding waits for the next draw; the pipeline is kept alive until after submission.
void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
    encoder_->pipeline = pipeline.impl_;
    encoder_->pipeline_dirty = true;
    encoder_->keep_alive.push_back(pipeline.impl_);
}

// The check after the assert drops an index of four or more instead of writing past groups. Each
// set marks its bit, e.g. index 2 sets 0b0100.
void RenderPass::set_bind_group(std::uint32_t index, const BindGroup& group) {
    ZINTH_ASSERT(index < MAX_BIND_GROUPS, "bind group index past the pass's four");
    if (index >= MAX_BIND_GROUPS) return;
    encoder_->groups[index] = group.impl_;
    encoder_->dirty_groups |= 1u << index;
    encoder_->keep_alive.push_back(group.impl_);
}

void RenderPass::draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
                      std::uint32_t first_instance) {
    EncoderImpl& e = *encoder_;
    ZINTH_ASSERT(e.pipeline, "draw without a pipeline in " + e.pass_label);
    // Without a pipeline the draw is logged and skipped, not recorded.
    if (!e.pipeline) {
        log::error(LOG_TARGET, "draw without a pipeline", {{"pass", e.pass_label}});
        return;
    }
    vk::CommandBuffer cb = e.commands;
    // A new pipeline marks all four groups dirty (mask 0b1111), so every stored set is bound again
    // against the new layout.
    if (e.pipeline_dirty) {
        cb.bindPipeline(vk::PipelineBindPoint::eGraphics, e.pipeline->pipeline);
        e.pipeline_dirty = false;
        e.dirty_groups = (1u << MAX_BIND_GROUPS) - 1;
    }
    const auto& layouts = e.pipeline->layout->groups;
    // Only groups the pipeline layout declares and that were set are bound. With two layout groups
    // and dirty 0b0101, group 0 is bound; group 2 is skipped but still loses its bit when the mask
    // is cleared.
    for (std::uint32_t i = 0; i < layouts.size() && i < MAX_BIND_GROUPS; ++i) {
        if (!(e.dirty_groups & (1u << i)) || !e.groups[i]) continue;
        cb.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, e.pipeline->layout->layout, i, e.groups[i]->set, {});
    }
    e.dirty_groups = 0;
    cb.draw(vertex_count, instance_count, first_vertex, first_instance);
}

// Does nothing for a moved-from or already ended pass. The image goes back to its resting layout
// with that layout's readers as destination. The end timestamp is written at bottom of pipe, after
// the pass's work.
void RenderPass::end() {
    if (!encoder_ || !encoder_->in_pass) return;
    EncoderImpl& e = *encoder_;
    vk::CommandBuffer cb = e.commands;
    cb.endRendering();
    auto [stage, access] = resting_users(target_->resting);
    barrier(cb, target_->image, vk::ImageLayout::eColorAttachmentOptimal, target_->resting,
            vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::AccessFlagBits2::eColorAttachmentWrite, stage,
            access);
    if (timestamps_) {
        cb.writeTimestamp2(vk::PipelineStageFlagBits2::eBottomOfPipe, timestamps_->query_set.impl_->pool,
                           timestamps_->end_index);
    }
    end_label(*e.device, cb, e.pass_label);
    e.in_pass = false;
}

// The image leaves its resting layout only for the copy. The return barrier has no source access
// because the copy only read it. The final memory barrier makes the buffer write visible to host
// reads, so mapped memory read after the submission completes holds the pixels.
void CommandEncoder::copy_texture_to_buffer(const Texture& source, const Buffer& destination,
                                            std::uint32_t bytes_per_row) {
    EncoderImpl& e = *impl_;
    const TextureImpl& t = *source.impl_;
    vk::CommandBuffer cb = e.commands;
    e.keep_alive.push_back(source.impl_);
    e.keep_alive.push_back(destination.impl_);
    barrier(cb, t.image, t.resting, vk::ImageLayout::eTransferSrcOptimal, IMAGE_USERS, IMAGE_WRITES,
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
    vk::BufferImageCopy region = whole_image_region(t, 0, bytes_per_row);
    cb.copyImageToBuffer(t.image, vk::ImageLayout::eTransferSrcOptimal, destination.impl_->buffer, region);
    auto [stage, access] = resting_users(t.resting);
    barrier(cb, t.image, vk::ImageLayout::eTransferSrcOptimal, t.resting, vk::PipelineStageFlagBits2::eCopy,
            vk::AccessFlagBits2::eNone, stage, access);
    vk::MemoryBarrier2 to_host{.srcStageMask = vk::PipelineStageFlagBits2::eCopy,
                               .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                               .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                               .dstAccessMask = vk::AccessFlagBits2::eHostRead};
    cb.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
}

// The implementation moves into the CommandBuffer, so the encoder is empty after this and must not
// be used again.
CommandBuffer CommandEncoder::finish() {
    impl_->commands.end();
    impl_->finished = true;
    CommandBuffer result;
    result.impl_ = std::move(impl_);
    return result;
}

namespace detail {
// The pool is not destroyed at once but queued on the device's release list.
QuerySetImpl::~QuerySetImpl() {
    device->release([d = device.get(), p = pool] { d->device.destroyQueryPool(p); });
}
}  // namespace detail

// A queue family whose timestampValidBits is 0 cannot write timestamps, so creation fails.
// timestampPeriod is nanoseconds per tick and is kept for converting results.
Result<QuerySet> Device::create_query_set(const QuerySetDescriptor& desc) const {
    return guarded("create query set " + desc.label, [&]() -> Result<QuerySet> {
        DeviceShared& d = *shared_;
        auto families = d.physical.getQueueFamilyProperties();
        if (families.at(d.queue_family).timestampValidBits == 0) return fail("the queue cannot write timestamps");
        auto impl = std::make_shared<QuerySetImpl>();
        impl->device = shared_;
        impl->count = desc.count;
        impl->period_ns = d.physical.getProperties().limits.timestampPeriod;
        impl->pool = d.device.createQueryPool({.queryType = vk::QueryType::eTimestamp, .queryCount = desc.count});
        d.name(impl->pool, desc.label);
        // Queries start reset, so reading one never written is defined.
        d.pending_commands().resetQueryPool(impl->pool, 0, desc.count);
        QuerySet result;
        result.impl_ = std::move(impl);
        return result;
    });
}

std::uint32_t QuerySet::count() const { return impl_->count; }

// The query waits for nothing. Each query yields two 64-bit words, the timestamp then its
// availability, so a stride of 16 bytes. VK_NOT_READY only means some queries are unavailable;
// those stay empty while the rest are filled. Any other failure returns every entry empty.
// Example: 2000 ticks with a period of 1.5 gives 3000 ns.
std::vector<std::optional<double>> QuerySet::read_nanoseconds() const {
    std::vector<std::optional<double>> out(impl_->count);
    std::vector<std::uint64_t> raw(impl_->count * 2);
    const VkResult r = vkGetQueryPoolResults(impl_->device->device, impl_->pool, 0, impl_->count,
                                             raw.size() * sizeof(std::uint64_t), raw.data(), 2 * sizeof(std::uint64_t),
                                             VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    if (r != VK_SUCCESS && r != VK_NOT_READY) return out;
    for (std::uint32_t i = 0; i < impl_->count; ++i) {
        if (raw[2 * i + 1]) out[i] = static_cast<double>(raw[2 * i]) * impl_->period_ns;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) const {
    // An empty write records nothing. Otherwise the bytes go into a mapped staging chunk at offset
    // at, and a copy into the buffer is recorded on the pending command buffer. logged reports a
    // thrown failure as an error instead of letting it escape.
    if (data.empty()) return;
    logged(log::Level::Error, "buffer write failed", log::Field("buffer", buffer.label()), [&] {
        DeviceShared& d = *device_;
        vk::CommandBuffer cb = d.pending_commands();
        auto [chunk, at] = d.stage(data.size());
        std::memcpy(chunk->mapped + at, data.data(), data.size());
        cb.copyBuffer(chunk->buffer, buffer.impl_->buffer,
                      vk::BufferCopy{.srcOffset = at, .dstOffset = offset, .size = data.size()});
    });
}

// Only the last row is counted at its texel width; the other rows use the full stride. For 256x4
// RGBA8 with 1280 bytes per row that is 1280*3 + 1024 = 4864 bytes, and only those are staged.
void Queue::write_texture(const Texture& texture, std::span<const std::byte> data, std::uint32_t bytes_per_row) const {
    const TextureImpl& t = *texture.impl_;
    const std::size_t needed = static_cast<std::size_t>(bytes_per_row) * (t.height - 1) +
                               static_cast<std::size_t>(t.width) * bytes_per_texel(t.format);
    if (data.size() < needed) {
        log::error(LOG_TARGET, "texture write with too little data", {{"texture", t.label}});
        return;
    }
    logged(log::Level::Error, "texture write failed", log::Field("texture", t.label), [&] {
        DeviceShared& d = *device_;
        vk::CommandBuffer cb = d.pending_commands();
        auto [chunk, at] = d.stage(needed);
        std::memcpy(chunk->mapped + at, data.data(), needed);
        // The same leave-and-return layout pattern as the readback, with a transfer write and then
        // the resting readers as destination.
        barrier(cb, t.image, t.resting, vk::ImageLayout::eTransferDstOptimal, IMAGE_USERS, IMAGE_WRITES,
                vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
        vk::BufferImageCopy region = whole_image_region(t, at, bytes_per_row);
        cb.copyBufferToImage(chunk->buffer, t.image, vk::ImageLayout::eTransferDstOptimal, region);
        auto [stage, access] = resting_users(t.resting);
        barrier(cb, t.image, vk::ImageLayout::eTransferDstOptimal, t.resting, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferWrite, stage, access);
    });
}

// An unfinished or already submitted buffer is logged and dropped.
void Queue::submit(const CommandBuffer& commands) const {
    EncoderImpl& e = *commands.impl_;
    if (!e.finished || e.submitted) {
        log::error(LOG_TARGET, "command buffer submitted twice or unfinished");
        return;
    }
    DeviceShared& d = *device_;
    std::vector<vk::SemaphoreSubmitInfo> waits;
    std::vector<vk::SemaphoreSubmitInfo> signals;
    // Only the first submission that uses a swapchain image since it was acquired waits on its
    // acquire semaphore at color output and signals its present semaphore. Later submissions with
    // the same image skip both.
    for (const auto& t : e.surface_textures) {
        if (t->used_since_acquire) continue;
        waits.push_back({.semaphore = t->acquire_semaphore, .stageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput});
        signals.push_back({.semaphore = t->present_semaphore, .stageMask = vk::PipelineStageFlagBits2::eAllCommands});
    }
    const bool submitted = logged(log::Level::Error, "queue submission failed", std::nullopt,
                                  [&] { d.submit(std::span(&e.commands, 1), waits, signals); });
    // After a failed submission the encoder stays unsubmitted, so its destructor recycles the
    // buffer with serial 0.
    if (!submitted) return;
    e.submitted = true;
    // The buffer is recycled with the serial d.submitted holds after this submission, the same
    // serial the releases below use.
    d.spare_command_buffers.emplace_back(d.submitted, e.commands);
    for (const auto& t : e.surface_textures) {
        if (t->used_since_acquire) continue;
        t->used_since_acquire = true;
        // The swapchain slot's serial records this submission.
        if (t->slot_serial) *t->slot_serial = d.submitted;
    }
    // The objects the commands use are released after this submission like any other.
    for (auto& keep : e.keep_alive) {
        // Each kept object's reference is dropped only when this serial's release runs.
        d.releases.emplace_back(d.submitted, [k = std::move(keep)]() mutable { k.reset(); });
    }
    e.keep_alive.clear();
    e.surface_textures.clear();
}

}  // namespace zinth::gpu
