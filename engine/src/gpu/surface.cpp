// The window surface: swapchain configuration, acquisition with its outcomes, and present.

#include "core/log.hpp"
#include "gpu/internal.hpp"
#include "gpu/log_target.hpp"

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include <algorithm>

namespace zinth::gpu {

using namespace detail;

namespace {

// Acquisition gives up after this long and reports a time-out.
constexpr std::uint64_t ACQUIRE_TIMEOUT_NS = 1'000'000'000;

// Maps a Vulkan present mode to the engine's enum; any mode not listed here, including eFifo
// itself, comes back as Fifo.
PresentMode from_vk(vk::PresentModeKHR mode) {
    switch (mode) {
        case vk::PresentModeKHR::eImmediate: return PresentMode::Immediate;
        case vk::PresentModeKHR::eMailbox: return PresentMode::Mailbox;
        case vk::PresentModeKHR::eFifoRelaxed: return PresentMode::FifoRelaxed;
        default: return PresentMode::Fifo;
    }
}

// An explicit request falls back to eFifo when the surface does not offer it; eFifo is the one
// mode Vulkan requires every surface to support. AutoVsync always gives eFifo, while AutoNoVsync
// tries eImmediate, then eMailbox, then eFifo. For example, with offered {eFifo, eMailbox},
// AutoNoVsync finds no eImmediate and returns eMailbox.
vk::PresentModeKHR choose_present_mode(PresentMode wanted, const std::vector<vk::PresentModeKHR>& offered) {
    auto has = [&](vk::PresentModeKHR m) { return std::find(offered.begin(), offered.end(), m) != offered.end(); };
    switch (wanted) {
        case PresentMode::AutoVsync:
        case PresentMode::Fifo: return vk::PresentModeKHR::eFifo;
        case PresentMode::FifoRelaxed:
            return has(vk::PresentModeKHR::eFifoRelaxed) ? vk::PresentModeKHR::eFifoRelaxed : vk::PresentModeKHR::eFifo;
        case PresentMode::Mailbox:
            return has(vk::PresentModeKHR::eMailbox) ? vk::PresentModeKHR::eMailbox : vk::PresentModeKHR::eFifo;
        case PresentMode::Immediate:
            return has(vk::PresentModeKHR::eImmediate) ? vk::PresentModeKHR::eImmediate : vk::PresentModeKHR::eFifo;
        case PresentMode::AutoNoVsync:
            if (has(vk::PresentModeKHR::eImmediate)) return vk::PresentModeKHR::eImmediate;
            if (has(vk::PresentModeKHR::eMailbox)) return vk::PresentModeKHR::eMailbox;
            return vk::PresentModeKHR::eFifo;
    }
    // Reached only for a value outside the listed enumerators.
    return vk::PresentModeKHR::eFifo;
}

// Any mode not named in the switch, opaque included, asks for eOpaque. If the wanted bit is not
// offered, the first offered bit in the order opaque, inherit, pre-multiplied, post-multiplied is
// used. For example, PreMultiplied with only eInherit offered gives eInherit.
vk::CompositeAlphaFlagBitsKHR choose_alpha(CompositeAlphaMode mode, vk::CompositeAlphaFlagsKHR offered) {
    using A = vk::CompositeAlphaFlagBitsKHR;
    A wanted = A::eOpaque;
    switch (mode) {
        case CompositeAlphaMode::PreMultiplied: wanted = A::ePreMultiplied; break;
        case CompositeAlphaMode::PostMultiplied: wanted = A::ePostMultiplied; break;
        case CompositeAlphaMode::Inherit: wanted = A::eInherit; break;
        default: break;
    }
    if (offered & wanted) return wanted;
    for (A a : {A::eOpaque, A::eInherit, A::ePreMultiplied, A::ePostMultiplied}) {
        if (offered & a) return a;
    }
    // Only when the surface offers none of the four bits.
    return A::eOpaque;
}

}  // namespace

namespace detail {

// Without a device nothing was ever created, so there is nothing to destroy. The per-slot acquire
// semaphores survive here so that reconfiguring keeps them. Resetting acquired makes a pending
// present() a no-op, because its image index no longer exists.
void SurfaceShared::destroy_swapchain() {
    if (!device) return;
    vk::Device d = device->device;
    images.clear();
    for (vk::Semaphore s : present_semaphores) d.destroySemaphore(s);
    present_semaphores.clear();
    if (swapchain) d.destroySwapchainKHR(swapchain);
    swapchain = nullptr;
    acquired.reset();
}

// Waiting for idle first guarantees that no submission or present still uses a semaphore or the
// swapchain. The surface goes last because the swapchain was created from it.
SurfaceShared::~SurfaceShared() {
    if (device) {
        device->device.waitIdle();
        destroy_swapchain();
        for (Slot& slot : slots) device->device.destroySemaphore(slot.acquire);
    }
    if (surface) instance->instance.destroySurfaceKHR(surface);
}

}  // namespace detail

Result<Surface> Instance::create_surface(GLFWwindow* window) const {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    // A failure is turned into the error text of the Vulkan result, and no shared state is built.
    VkResult result = glfwCreateWindowSurface(shared_->instance, window, nullptr, &surface);
    if (result != VK_SUCCESS) return fail(vk_error_text(static_cast<vk::Result>(result)));
    auto shared = std::make_shared<SurfaceShared>();
    shared->instance = shared_;
    shared->surface = surface;
    Surface s;
    s.shared_ = std::move(shared);
    return s;
}

// Vulkan can list one format several times with different colour spaces, so duplicates are
// skipped. Formats the engine cannot express map to Undefined and are dropped. A failed query is
// reported through logged at warning level.
std::vector<TextureFormat> Surface::formats(const Adapter& adapter) const {
    std::vector<TextureFormat> out;
    logged(log::Level::Warn, "could not query surface formats", std::nullopt, [&] {
        for (const vk::SurfaceFormatKHR& f : adapter.data_->physical.getSurfaceFormatsKHR(shared_->surface)) {
            TextureFormat format = detail::from_vk(f.format);
            if (format != TextureFormat::Undefined && std::find(out.begin(), out.end(), format) == out.end()) {
                out.push_back(format);
            }
        }
    });
    return out;
}

// Takes the first offered format and the first offered present mode. Sizes are raised to at least
// 1, so a 0x600 request becomes 1x600. The result is nullopt when either list is empty, which
// includes a failed query.
std::optional<SurfaceConfiguration> Surface::get_default_config(const Adapter& adapter, std::uint32_t width,
                                                                std::uint32_t height) const {
    std::vector<TextureFormat> offered = formats(adapter);
    if (offered.empty()) return std::nullopt;
    SurfaceConfiguration config;
    config.format = offered.front();
    config.width = std::max(width, 1u);
    config.height = std::max(height, 1u);
    std::vector<vk::PresentModeKHR> modes;
    logged(log::Level::Warn, "could not query surface present modes", std::nullopt,
           [&] { modes = adapter.data_->physical.getSurfacePresentModesKHR(shared_->surface); });
    if (modes.empty()) return std::nullopt;
    config.present_mode = from_vk(modes.front());
    return config;
}

// Returns false both when the capability query fails and when the surface lacks transfer-source
// usage.
bool Surface::supports_copy_source(const Adapter& adapter) const {
    bool copy_source = false;
    logged(log::Level::Warn, "could not query surface capabilities", std::nullopt, [&] {
        const vk::SurfaceCapabilitiesKHR caps = adapter.data_->physical.getSurfaceCapabilitiesKHR(shared_->surface);
        copy_source = static_cast<bool>(caps.supportedUsageFlags & vk::ImageUsageFlagBits::eTransferSrc);
    });
    return copy_source;
}

// A surface is bound to the first device that configures it; a later call with another device
// fails before anything changes. The idle wait and the completion and release pass run before
// s.device is set, so resources tied to retired work are freed before the old images go.
Result<void> Surface::configure(const Device& device, const SurfaceConfiguration& config) const {
    SurfaceShared& s = *shared_;
    return guarded("configure window surface", [&]() -> Result<void> {
        DeviceShared& d = *device.shared_;
        if (s.device && s.device != device.shared_) return fail("surface is configured for another device");
        // Recreating the swapchain retires images the presentation engine may still hold.
        d.device.waitIdle();
        d.refresh_completed();
        d.run_releases();
        s.device = device.shared_;

        // Capabilities are read on every call, because the window size and limits may have changed
        // since the last one.
        vk::SurfaceCapabilitiesKHR caps = d.physical.getSurfaceCapabilitiesKHR(s.surface);
        vk::Extent2D extent{std::max(config.width, 1u), std::max(config.height, 1u)};
        // Where the window system fixes the size, the swapchain must have it; the image is then
        // scaled by the passes that draw into it.
        if (caps.currentExtent.width != 0xFFFFFFFFu) extent = caps.currentExtent;
        // Clamping to the limits can still give zero, as with a minimised window whose maximum
        // extent is 0x0; that case fails below. For example, a 1920x1080 request with a
        // currentExtent of 1280x720 ends as 1280x720.
        extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
        if (extent.width == 0 || extent.height == 0) return fail("surface has no area");

        // One image more than the frame latency, but never below the surface minimum. A
        // maxImageCount of 0 means there is no upper bound. For example, latency 2 with a minimum
        // of 3 and a maximum of 8 gives 3; latency 1 with a minimum of 2 gives 2.
        std::uint32_t count = std::max(config.desired_maximum_frame_latency + 1, caps.minImageCount);
        if (caps.maxImageCount > 0) count = std::min(count, caps.maxImageCount);

        // The colour space is taken from the first surface entry whose format matches the
        // requested one.
        vk::Format format = detail::to_vk(config.format);
        vk::ColorSpaceKHR color_space = vk::ColorSpaceKHR::eSrgbNonlinear;
        bool format_ok = false;
        for (const vk::SurfaceFormatKHR& f : d.physical.getSurfaceFormatsKHR(s.surface)) {
            if (f.format == format) {
                color_space = f.colorSpace;
                format_ok = true;
                break;
            }
        }
        if (!format_ok) return fail(std::string("surface does not support ") + format_name(config.format));

        vk::ImageUsageFlags usage = vk::ImageUsageFlagBits::eColorAttachment;
        // Transfer-source usage is added only when the configuration asks for CopySrc, so plain
        // configurations do not request it.
        if (config.usage & TextureUsage::CopySrc) usage |= vk::ImageUsageFlagBits::eTransferSrc;
        // Passing the current swapchain as oldSwapchain lets the presentation engine hand over to
        // the new one.
        vk::SwapchainKHR old = s.swapchain;
        vk::SwapchainCreateInfoKHR info{
            .surface = s.surface,
            .minImageCount = count,
            .imageFormat = format,
            .imageColorSpace = color_space,
            .imageExtent = extent,
            .imageArrayLayers = 1,
            .imageUsage = usage,
            .imageSharingMode = vk::SharingMode::eExclusive,
            .preTransform = caps.currentTransform,
            .compositeAlpha = choose_alpha(config.alpha_mode, caps.supportedCompositeAlpha),
            .presentMode = choose_present_mode(config.present_mode, d.physical.getSurfacePresentModesKHR(s.surface)),
            .clipped = true,
            .oldSwapchain = old};
        // If creation throws, guarded reports the error and s.swapchain still holds the old
        // swapchain.
        vk::SwapchainKHR created = d.device.createSwapchainKHR(info);
        // Nulling the handle first makes destroy_swapchain release only the images and present
        // semaphores. The old swapchain is destroyed explicitly afterwards, since it had to stay
        // alive through the create call that retires it.
        s.swapchain = nullptr;
        s.destroy_swapchain();
        if (old) d.device.destroySwapchainKHR(old);
        s.swapchain = created;
        d.name(created, "Window Swapchain");

        // Acquire semaphores are created once and kept across reconfigures. The idle wait above
        // means no submission is pending, so each serial returns to 0 and the next acquire will
        // not wait.
        for (SurfaceShared::Slot& slot : s.slots) {
            if (!slot.acquire) {
                slot.acquire = d.device.createSemaphore({});
                d.name(slot.acquire, "Surface Acquire");
            }
            slot.serial = 0;
        }
        // Each swapchain image gets one texture and one present semaphore at the same index, so
        // the index returned by acquire selects both.
        std::vector<vk::Image> images = d.device.getSwapchainImagesKHR(created);
        for (std::size_t i = 0; i < images.size(); ++i) {
            auto t = std::make_shared<TextureImpl>();
            t->device = device.shared_;
            t->image = images[i];
            t->width = extent.width;
            t->height = extent.height;
            t->format = config.format;
            t->usage = config.usage;
            t->label = "Surface Texture " + std::to_string(i);
            t->resting = vk::ImageLayout::ePresentSrcKHR;
            d.name(images[i], t->label);
            s.images.push_back(std::move(t));
            vk::Semaphore present = d.device.createSemaphore({});
            d.name(present, "Surface Present");
            s.present_semaphores.push_back(present);
        }
        return ok();
    });
}

// With no swapchain the result is Outdated, which tells the caller to configure first. A second
// acquire without a present is logged and returns the default status with no texture.
SurfaceTexture Surface::acquire() const {
    SurfaceShared& s = *shared_;
    SurfaceTexture out;
    if (!s.swapchain) {
        out.status = AcquireStatus::Outdated;
        return out;
    }
    DeviceShared& d = *s.device;
    if (s.acquired) {
        log::error(LOG_TARGET, "surface texture acquired twice without a present");
        return out;
    }
    // Two slots alternate by frame: frames 0, 2 and 4 use slot 0. Frame 5 uses slot 1, whose
    // serial was recorded for frame 3's work.
    SurfaceShared::Slot& slot = s.slots[s.frame % 2];
    d.refresh_completed();
    if (d.completed < slot.serial) {
        // The frame-in-flight limit: the submission two frames back must have finished before
        // its acquire semaphore can be used again.
        vk::SemaphoreWaitInfo wait{.semaphoreCount = 1, .pSemaphores = &d.timeline, .pValues = &slot.serial};
        (void)d.device.waitSemaphores(wait, UINT64_MAX);
        d.refresh_completed();
    }
    // The wait is bounded by ACQUIRE_TIMEOUT_NS. Only Success and Suboptimal fall through to hand
    // out a texture; Suboptimal still signals the acquire semaphore.
    std::uint32_t index = 0;
    VkResult result = vkAcquireNextImageKHR(d.device, s.swapchain, ACQUIRE_TIMEOUT_NS, slot.acquire, VK_NULL_HANDLE, &index);
    switch (result) {
        case VK_SUCCESS: out.status = AcquireStatus::Success; break;
        case VK_SUBOPTIMAL_KHR: out.status = AcquireStatus::Suboptimal; break;
        case VK_TIMEOUT:
        case VK_NOT_READY: out.status = AcquireStatus::Timeout; return out;
        case VK_ERROR_OUT_OF_DATE_KHR: out.status = AcquireStatus::Outdated; return out;
        case VK_ERROR_SURFACE_LOST_KHR: out.status = AcquireStatus::Lost; return out;
        default:
            log::warn(LOG_TARGET, "surface acquisition failed", {{"error", vk_error_text(static_cast<vk::Result>(result))}});
            out.status = AcquireStatus::Error;
            return out;
    }
    // The frame counter advances only on a successful acquisition, so a failed attempt retries
    // with the same slot. slot_serial lets the work that uses the texture record the serial that
    // this slot must wait for.
    const std::shared_ptr<TextureImpl>& t = s.images.at(index);
    t->acquire_semaphore = slot.acquire;
    t->present_semaphore = s.present_semaphores.at(index);
    t->used_since_acquire = false;
    t->slot_serial = &slot.serial;
    s.acquired = index;
    ++s.frame;
    out.texture.impl_ = t;
    return out;
}

// Does nothing when no image is held. acquired is cleared before presenting, so a failed present
// still allows the next acquire.
void Surface::present() const {
    SurfaceShared& s = *shared_;
    if (!s.acquired) return;
    DeviceShared& d = *s.device;
    const std::uint32_t index = *s.acquired;
    s.acquired.reset();
    TextureImpl& t = *s.images.at(index);
    logged(log::Level::Warn, "present failed", std::nullopt, [&] {
        // The layout change from undefined discards whatever the image held.
        if (!t.used_since_acquire) {
            // Nothing drew into the image: still consume the acquisition before presenting.
            vk::SemaphoreSubmitInfo wait{.semaphore = t.acquire_semaphore,
                                         .stageMask = vk::PipelineStageFlagBits2::eAllCommands};
            vk::SemaphoreSubmitInfo signal{.semaphore = t.present_semaphore,
                                           .stageMask = vk::PipelineStageFlagBits2::eAllCommands};
            // The command buffer goes back to the spare list paired with this submission's serial.
            // Writing that serial to the slot makes the next acquire on this slot wait for it.
            vk::CommandBuffer cb = d.take_command_buffer();
            cb.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
            vk::ImageMemoryBarrier2 b{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                      .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                      .oldLayout = vk::ImageLayout::eUndefined,
                                      .newLayout = vk::ImageLayout::ePresentSrcKHR,
                                      .image = t.image,
                                      .subresourceRange = {.aspectMask = vk::ImageAspectFlagBits::eColor,
                                                           .levelCount = 1,
                                                           .layerCount = 1}};
            cb.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
            cb.end();
            d.submit(std::span(&cb, 1), std::span(&wait, 1), std::span(&signal, 1));
            d.spare_command_buffers.emplace_back(d.submitted, cb);
            *t.slot_serial = d.submitted;
        }
        // Suboptimal and out-of-date results are not logged; any other non-success result is
        // logged as a warning.
        VkSwapchainKHR swapchain = s.swapchain;
        VkSemaphore wait = t.present_semaphore;
        VkPresentInfoKHR info{.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR,
                              .pNext = nullptr,
                              .waitSemaphoreCount = 1,
                              .pWaitSemaphores = &wait,
                              .swapchainCount = 1,
                              .pSwapchains = &swapchain,
                              .pImageIndices = &index,
                              .pResults = nullptr};
        VkResult result = vkQueuePresentKHR(d.queue, &info);
        if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR && result != VK_ERROR_OUT_OF_DATE_KHR) {
            log::warn(LOG_TARGET, "present failed", {{"error", vk_error_text(static_cast<vk::Result>(result))}});
        }
    });
    // Cleared whether or not the present succeeded, so the image carries no per-frame state into
    // its next acquisition.
    t.acquire_semaphore = nullptr;
    t.slot_serial = nullptr;
}

}  // namespace zinth::gpu
