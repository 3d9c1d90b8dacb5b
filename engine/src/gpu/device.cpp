// Instance, adapter and device: creation, object labels, the deferred release of objects the
// GPU may still use, staging memory for queue writes, and the validation message log.

#include "core/log.hpp"
#include "gpu/internal.hpp"
#include "gpu/log_target.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace zinth::gpu {

namespace {

// Counts error-severity messages from the validation callback. Vulkan may call the callback on any
// thread, hence the atomic; relaxed ordering is enough because only the count itself is read back.
std::atomic<std::uint64_t> g_validation_errors{0};

constexpr const char* VALIDATION_LAYER = "VK_LAYER_KHRONOS_validation";

// Logs each message at the level matching its severity and tags it with the message id. A null id
// or text is replaced by an empty string, so the logger never receives null. Returning VK_FALSE
// lets the Vulkan call that raised the message carry on, as the Vulkan spec requires of
// applications.
VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    const char* id = data->pMessageIdName ? data->pMessageIdName : "";
    const char* text = data->pMessage ? data->pMessage : "";
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        g_validation_errors.fetch_add(1, std::memory_order_relaxed);
        log::error(LOG_TARGET, text, {{"id", id}});
    } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        log::warn(LOG_TARGET, text, {{"id", id}});
    } else {
        log::debug(LOG_TARGET, text, {{"id", id}});
    }
    return VK_FALSE;
}

// Lower ranks are preferred: request_adapter keeps the device with the smallest rank. Any type not
// listed gets 4, which is still below the starting best of 99, so such devices remain selectable
// as a last resort.
int device_rank(vk::PhysicalDeviceType type) {
    switch (type) {
        case vk::PhysicalDeviceType::eDiscreteGpu: return 0;
        case vk::PhysicalDeviceType::eIntegratedGpu: return 1;
        case vk::PhysicalDeviceType::eVirtualGpu: return 2;
        case vk::PhysicalDeviceType::eCpu: return 3;
        default: return 4;
    }
}

// Plain name comparison against a list from enumerateInstanceExtensionProperties or
// enumerateDeviceExtensionProperties.
bool has_extension(const std::vector<vk::ExtensionProperties>& list, const char* name) {
    return std::any_of(list.begin(), list.end(),
                       [&](const vk::ExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

// The features the layer relies on: dynamic rendering, synchronization2, timeline semaphores.
bool supports_required_features(vk::PhysicalDevice physical) {
    // The version is checked first, so the 1.2 and 1.3 feature structs are queried only from
    // devices that report Vulkan 1.3.
    if (physical.getProperties().apiVersion < VK_API_VERSION_1_3) return false;
    auto chain = physical.getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceVulkan12Features,
                                       vk::PhysicalDeviceVulkan13Features>();
    return chain.get<vk::PhysicalDeviceVulkan12Features>().timelineSemaphore &&
           chain.get<vk::PhysicalDeviceVulkan13Features>().dynamicRendering &&
           chain.get<vk::PhysicalDeviceVulkan13Features>().synchronization2;
}

}  // namespace

// A relaxed load gives a recent count, with no ordering against other work.
std::uint64_t validation_error_count() { return g_validation_errors.load(std::memory_order_relaxed); }

// The switch names every enumerator; the trailing return covers a value outside the enum that was
// cast into it.
const char* format_name(TextureFormat format) {
    switch (format) {
        case TextureFormat::Undefined: return "Undefined";
        case TextureFormat::Rgba8Unorm: return "Rgba8Unorm";
        case TextureFormat::Rgba8UnormSrgb: return "Rgba8UnormSrgb";
        case TextureFormat::Bgra8Unorm: return "Bgra8Unorm";
        case TextureFormat::Bgra8UnormSrgb: return "Bgra8UnormSrgb";
        case TextureFormat::Rgba16Float: return "Rgba16Float";
        case TextureFormat::Rgba32Float: return "Rgba32Float";
    }
    return "Undefined";
}

// The default of 4 covers the four 8-bit RGBA and BGRA formats. Rgba16Float is 4 channels of 2
// bytes (8), and Rgba32Float is 4 of 4 (16). Undefined gives 0, so a size computed from it comes
// out 0.
std::uint32_t bytes_per_texel(TextureFormat format) {
    switch (format) {
        case TextureFormat::Rgba16Float: return 8;
        case TextureFormat::Rgba32Float: return 16;
        case TextureFormat::Undefined: return 0;
        default: return 4;
    }
}

namespace detail {

// Each defined format maps to exactly one Vulkan format; Undefined falls through to eUndefined.
vk::Format to_vk(TextureFormat format) {
    switch (format) {
        case TextureFormat::Rgba8Unorm: return vk::Format::eR8G8B8A8Unorm;
        case TextureFormat::Rgba8UnormSrgb: return vk::Format::eR8G8B8A8Srgb;
        case TextureFormat::Bgra8Unorm: return vk::Format::eB8G8R8A8Unorm;
        case TextureFormat::Bgra8UnormSrgb: return vk::Format::eB8G8R8A8Srgb;
        case TextureFormat::Rgba16Float: return vk::Format::eR16G16B16A16Sfloat;
        case TextureFormat::Rgba32Float: return vk::Format::eR32G32B32A32Sfloat;
        case TextureFormat::Undefined: break;
    }
    return vk::Format::eUndefined;
}

// The inverse of to_vk for the six known formats. Any other Vulkan format becomes Undefined, so a
// surface format this layer does not know shows up as Undefined.
TextureFormat from_vk(vk::Format format) {
    switch (format) {
        case vk::Format::eR8G8B8A8Unorm: return TextureFormat::Rgba8Unorm;
        case vk::Format::eR8G8B8A8Srgb: return TextureFormat::Rgba8UnormSrgb;
        case vk::Format::eB8G8R8A8Unorm: return TextureFormat::Bgra8Unorm;
        case vk::Format::eB8G8R8A8Srgb: return TextureFormat::Bgra8UnormSrgb;
        case vk::Format::eR16G16B16A16Sfloat: return TextureFormat::Rgba16Float;
        case vk::Format::eR32G32B32A32Sfloat: return TextureFormat::Rgba32Float;
        default: return TextureFormat::Undefined;
    }
}

std::string vk_error_text(vk::Result result) { return vk::to_string(result); }

// The messenger belongs to the instance, so it is destroyed first. Its destroy function is looked
// up here through getProcAddr; if the lookup fails, the messenger is left alone.
InstanceShared::~InstanceShared() {
    if (messenger) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            instance.getProcAddr("vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(instance, messenger, nullptr);
    }
    if (instance) instance.destroy();
}

// The teardown order matters. First wait for the GPU and fail outstanding mappings. Then run every
// queued release. Then free the staging chunks (freeing memory also unmaps it). Then destroy the
// pool, which frees the spare command buffers and any unsubmitted pending one. Finally destroy the
// semaphore and the device.
DeviceShared::~DeviceShared() {
    if (!device) return;
    device.waitIdle();
    // Nothing is in use any more, not even by queue writes that were never submitted.
    completed = std::numeric_limits<std::uint64_t>::max();
    // Mappings that never completed report Error. Clearing map_pending first means a callback that
    // retries map_async is not rejected as already mapping.
    for (PendingMap& map : maps) {
        map.buffer->map_pending = false;
        if (map.callback) map.callback(MapStatus::Error);
    }
    maps.clear();
    run_releases();
    for (StagingChunk& chunk : staging) {
        device.destroyBuffer(chunk.buffer);
        device.freeMemory(chunk.memory);
    }
    device.destroyCommandPool(command_pool);
    device.destroySemaphore(timeline);
    device.destroy();
}

// Does nothing when the debug-utils naming function was not loaded, when the label is empty, or
// when the handle is null. Naming is therefore optional and never fails.
void DeviceShared::name(vk::ObjectType type, std::uint64_t handle, const std::string& label) const {
    if (!instance->set_object_name || label.empty() || handle == 0) return;
    VkDebugUtilsObjectNameInfoEXT info{
        .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT,
        .pNext = nullptr,
        .objectType = static_cast<VkObjectType>(type),
        .objectHandle = handle,
        .pObjectName = label.c_str(),
    };
    instance->set_object_name(device, &info);
}

void DeviceShared::release(std::function<void()> destroy) {
    // Queue writes not submitted yet may still name the object: it goes after the submission
    // that will carry them.
    const std::uint64_t last_use = pending ? submitted + 1 : submitted;
    // Refreshing first lets an object whose last use has already finished be destroyed at once
    // instead of being queued.
    refresh_completed();
    if (completed >= last_use) {
        destroy();
        return;
    }
    // Entries join in non-decreasing last_use order: submitted only grows, and a submit that
    // consumes `pending` moves submitted to exactly the old submitted + 1. run_releases relies on
    // this order. Example: with submitted 5 and pending set, last_use is 6; the entry runs once
    // the timeline reaches 6.
    releases.emplace_back(last_use, std::move(destroy));
}

void DeviceShared::refresh_completed() {
    // The semaphore is queried only while work is outstanding. The destructor's max value for
    // `completed` therefore stays untouched.
    if (completed < submitted) completed = device.getSemaphoreCounterValue(timeline);
}

void DeviceShared::run_releases() {
    // Stops at the first entry that is not finished, because later entries never have an earlier
    // serial.
    while (!releases.empty() && releases.front().first <= completed) {
        // The callback is moved out and popped before it runs, so a destroy that queues further
        // releases does not disturb the entry being run.
        auto destroy = std::move(releases.front().second);
        releases.pop_front();
        destroy();
    }
}

Result<std::uint32_t> DeviceShared::memory_type(std::uint32_t type_bits, vk::MemoryPropertyFlags wanted,
                                                vk::MemoryPropertyFlags fallback) const {
    // Tries the whole `wanted` set first, then `fallback`. Within each pass the lowest type index
    // wins that is allowed by type_bits and has every requested flag. Example: type_bits 0b0110
    // allows only types 1 and 2.
    for (vk::MemoryPropertyFlags flags : {wanted, fallback}) {
        for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
            if ((type_bits & (1u << i)) && (memory_properties.memoryTypes[i].propertyFlags & flags) == flags) return i;
        }
    }
    return fail("no suitable memory type");
}

vk::CommandBuffer DeviceShared::take_command_buffer() {
    refresh_completed();
    for (auto it = spare_command_buffers.begin(); it != spare_command_buffers.end(); ++it) {
        // Reuses the first spare buffer whose submission has finished. reset() is allowed because
        // the pool was created with eResetCommandBuffer in request_device.
        if (it->first <= completed) {
            vk::CommandBuffer buffer = it->second;
            spare_command_buffers.erase(it);
            buffer.reset();
            return buffer;
        }
    }
    // No spare is free yet, so a new buffer is allocated. Spares are never freed one by one;
    // destroying the pool frees them all.
    return device.allocateCommandBuffers({.commandPool = command_pool, .level = vk::CommandBufferLevel::ePrimary,
                                          .commandBufferCount = 1})
        .front();
}

vk::CommandBuffer DeviceShared::pending_commands() {
    // Every queue write until the next submit is recorded into this one buffer; it is opened
    // lazily on the first write.
    if (pending) return pending;
    pending = take_command_buffer();
    name(pending, "Queue Writes");
    // One-time submit fits: the buffer is recorded once, submitted once, then reset before any
    // reuse.
    pending.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    // Writes must not overtake earlier submissions that still read what they overwrite.
    vk::MemoryBarrier2 before{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                              .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                              .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer |
                                              vk::PipelineStageFlagBits2::eClear,
                              .dstAccessMask = vk::AccessFlagBits2::eTransferWrite};
    pending.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &before});
    return pending;
}

// Hands out a 16-byte-aligned slice of host-visible memory for a queue write. The slice is used by
// the next submission, which carries the pending writes. The returned pointer points into
// `staging`; a later call that adds a chunk may move it, so use it before staging again.
std::pair<StagingChunk*, vk::DeviceSize> DeviceShared::stage(vk::DeviceSize size) {
    constexpr vk::DeviceSize ALIGN = 16;
    constexpr vk::DeviceSize CHUNK = 4u << 20;
    const std::uint64_t next = submitted + 1;
    // The current fill level is rounded up to 16. Example: used 20 becomes offset 32, and a
    // 100-byte write then fits if 132 <= size.
    auto fits = [&](StagingChunk& c) { return ((c.used + ALIGN - 1) & ~(ALIGN - 1)) + size <= c.size; };
    if (current_chunk < staging.size() && fits(staging[current_chunk])) {
        StagingChunk& c = staging[current_chunk];
        vk::DeviceSize offset = (c.used + ALIGN - 1) & ~(ALIGN - 1);
        c.used = offset + size;
        // Marks the chunk busy until the next submission finishes, because that submission carries
        // this write.
        c.serial = next;
        return {&c, offset};
    }
    refresh_completed();
    for (std::size_t i = 0; i < staging.size(); ++i) {
        StagingChunk& c = staging[i];
        // Any chunk whose last submission has finished and that is large enough is restarted from
        // offset 0. This includes the current chunk.
        if (c.serial <= completed && c.size >= size) {
            current_chunk = i;
            c.used = size;
            c.serial = next;
            return {&c, 0};
        }
    }
    StagingChunk c;
    // Chunks are 4 MiB; a larger write gets a chunk of exactly its own size.
    c.size = std::max(CHUNK, size);
    // Owned from creation until the chunk joins `staging`, whose owner frees it: a failure in
    // between must not leak the buffer or its memory.
    vk::UniqueBuffer buffer = device.createBufferUnique({.size = c.size, .usage = vk::BufferUsageFlagBits::eTransferSrc});
    vk::MemoryRequirements req = device.getBufferMemoryRequirements(*buffer);
    auto type = memory_type(req.memoryTypeBits,
                            vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent,
                            vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent);
    if (!type) throw std::runtime_error("no host-visible memory for staging");
    vk::UniqueDeviceMemory memory = device.allocateMemoryUnique({.allocationSize = req.size, .memoryTypeIndex = *type});
    device.bindBufferMemory(*buffer, *memory, 0);
    // The chunk stays mapped for its whole life; freeMemory in the destructor unmaps it.
    c.mapped = static_cast<std::byte*>(device.mapMemory(*memory, 0, c.size));
    // Reserving before releasing the unique handles means push_back cannot throw after they have
    // stopped owning the buffer and memory.
    staging.reserve(staging.size() + 1);
    c.buffer = buffer.release();
    c.memory = memory.release();
    c.used = size;
    c.serial = next;
    name(c.buffer, "Queue Write Staging");
    staging.push_back(c);
    current_chunk = staging.size() - 1;
    return {&staging.back(), 0};
}

void DeviceShared::submit(std::span<const vk::CommandBuffer> buffers, std::span<const vk::SemaphoreSubmitInfo> waits,
                          std::span<const vk::SemaphoreSubmitInfo> signals) {
    std::vector<vk::CommandBufferSubmitInfo> list;
    // Pending queue writes go first in the submission, so they run before the caller's command
    // buffers.
    if (pending) {
        vk::MemoryBarrier2 after{.srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer |
                                                 vk::PipelineStageFlagBits2::eClear,
                                 .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                 .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                 .dstAccessMask = vk::AccessFlagBits2::eMemoryRead};
        // The closing barrier makes the transfer and clear writes visible to every later command's
        // reads.
        pending.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &after});
        pending.end();
        list.push_back({.commandBuffer = pending});
    }
    for (vk::CommandBuffer b : buffers) list.push_back({.commandBuffer = b});
    const std::uint64_t serial = submitted + 1;
    std::vector<vk::SemaphoreSubmitInfo> all_signals(signals.begin(), signals.end());
    // Every submission also signals the timeline with the next serial. The timeline's value is
    // therefore the newest finished submission.
    all_signals.push_back({.semaphore = timeline, .value = serial, .stageMask = vk::PipelineStageFlagBits2::eAllCommands});
    vk::SubmitInfo2 info{.waitSemaphoreInfoCount = static_cast<std::uint32_t>(waits.size()),
                         .pWaitSemaphoreInfos = waits.data(),
                         .commandBufferInfoCount = static_cast<std::uint32_t>(list.size()),
                         .pCommandBufferInfos = list.data(),
                         .signalSemaphoreInfoCount = static_cast<std::uint32_t>(all_signals.size()),
                         .pSignalSemaphoreInfos = all_signals.data()};
    queue.submit2(info);
    // The serial is recorded only after submit2 has returned. A throwing submit leaves `submitted`
    // unchanged.
    submitted = serial;
    if (pending) {
        // The writes buffer becomes a spare tagged with this serial, and can be reused once the
        // timeline reaches it.
        spare_command_buffers.emplace_back(serial, pending);
        pending = nullptr;
    }
    // Each submit also destroys whatever queued releases have already finished.
    refresh_completed();
    run_releases();
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------

Result<Instance> Instance::create(const InstanceDescriptor& descriptor) {
    return guarded("create GPU instance", [&]() -> Result<Instance> {
        auto shared = std::make_shared<InstanceShared>();
        std::vector<vk::ExtensionProperties> available = vk::enumerateInstanceExtensionProperties();
        std::vector<const char*> extensions;
        if (descriptor.window_surfaces) {
            // Only what the window system in use needs: merely enabling another platform's
            // surface extension makes some drivers probe that platform.
            std::uint32_t count = 0;
            // GLFW returns null when it finds no Vulkan support. That case is an error before any
            // instance is created.
            const char** required = glfwGetRequiredInstanceExtensions(&count);
            if (!required) return fail("the window system offers no Vulkan surface");
            for (std::uint32_t i = 0; i < count; ++i) {
                // Every extension the window system needs must be offered; otherwise creation
                // fails with the missing extension's name.
                if (!has_extension(available, required[i])) {
                    return fail(std::string("missing instance extension ") + required[i]);
                }
                extensions.push_back(required[i]);
            }
            shared->surfaces = true;
        }
        // Debug utils is enabled whenever it is offered, with or without validation, so object
        // names and command labels work without the layer.
        shared->debug_utils = has_extension(available, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        if (shared->debug_utils) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

        std::vector<const char*> layers;
        if (descriptor.validation) {
            // The layer is enabled only when it is listed. A missing layer only logs a warning and
            // creation goes on.
            for (const vk::LayerProperties& layer : vk::enumerateInstanceLayerProperties()) {
                if (std::strcmp(layer.layerName, VALIDATION_LAYER) == 0) layers.push_back(VALIDATION_LAYER);
            }
            if (layers.empty()) log::warn(LOG_TARGET, "validation layer requested but not installed");
        }

        // The 1.3 API version matches what supports_required_features demands of adapters.
        vk::ApplicationInfo app{.pApplicationName = "Zinth", .applicationVersion = 1, .pEngineName = "Zinth",
                                .engineVersion = 1, .apiVersion = VK_API_VERSION_1_3};
        vk::DebugUtilsMessengerCreateInfoEXT messenger_info{
            .messageSeverity = vk::DebugUtilsMessageSeverityFlagBitsEXT::eError |
                               vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning,
            .messageType = vk::DebugUtilsMessageTypeFlagBitsEXT::eGeneral |
                           vk::DebugUtilsMessageTypeFlagBitsEXT::eValidation |
                           vk::DebugUtilsMessageTypeFlagBitsEXT::ePerformance,
            .pfnUserCallback = &on_debug_message};
        // Chaining the messenger info into instance creation also routes messages raised while the
        // instance itself is created and destroyed.
        vk::InstanceCreateInfo info{.pNext = shared->debug_utils ? &messenger_info : nullptr,
                                    .pApplicationInfo = &app,
                                    .enabledLayerCount = static_cast<std::uint32_t>(layers.size()),
                                    .ppEnabledLayerNames = layers.data(),
                                    .enabledExtensionCount = static_cast<std::uint32_t>(extensions.size()),
                                    .ppEnabledExtensionNames = extensions.data()};
        shared->instance = vk::createInstance(info);
        if (shared->debug_utils) {
            auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
                shared->instance.getProcAddr("vkCreateDebugUtilsMessengerEXT"));
            VkDebugUtilsMessengerCreateInfoEXT c_info = messenger_info;
            // If the create function cannot be loaded, the messenger stays null and the destructor
            // skips it. The naming and label pointers may stay null too, which name() checks.
            if (create) create(shared->instance, &c_info, nullptr, &shared->messenger);
            shared->set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
                shared->instance.getProcAddr("vkSetDebugUtilsObjectNameEXT"));
            shared->begin_label = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
                shared->instance.getProcAddr("vkCmdBeginDebugUtilsLabelEXT"));
            shared->end_label = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
                shared->instance.getProcAddr("vkCmdEndDebugUtilsLabelEXT"));
        }
        Instance instance;
        instance.shared_ = std::move(shared);
        return instance;
    });
}

Result<Adapter> Instance::request_adapter(const Surface* compatible_surface) const {
    return guarded("", [&]() -> Result<Adapter> {
        std::vector<vk::PhysicalDevice> devices = shared_->instance.enumeratePhysicalDevices();
        std::shared_ptr<AdapterData> best;
        // 99 is above every rank device_rank returns, so the first suitable device always replaces
        // it.
        int best_rank = 99;
        for (vk::PhysicalDevice physical : devices) {
            // Devices lacking Vulkan 1.3, timeline semaphores, dynamic rendering or
            // synchronization2 are never considered.
            if (!supports_required_features(physical)) continue;
            std::vector<vk::QueueFamilyProperties> families = physical.getQueueFamilyProperties();
            for (std::uint32_t f = 0; f < families.size(); ++f) {
                if (!(families[f].queueFlags & vk::QueueFlagBits::eGraphics)) continue;
                if (compatible_surface &&
                    !physical.getSurfaceSupportKHR(f, compatible_surface->shared_->surface)) {
                    continue;
                }
                vk::PhysicalDeviceProperties props = physical.getProperties();
                int rank = device_rank(props.deviceType);
                // The comparison is strict, so among devices of equal rank the first one
                // enumerated wins.
                if (rank < best_rank) {
                    best_rank = rank;
                    best = std::make_shared<AdapterData>();
                    best->instance = shared_;
                    best->physical = physical;
                    best->queue_family = f;
                    best->name = props.deviceName.data();
                }
                // Only a device's first usable family is examined, whether or not that device
                // became the best.
                break;
            }
        }
        if (!best) return fail("no Vulkan 1.3 device with graphics and presentation support");
        Adapter adapter;
        adapter.data_ = std::move(best);
        return adapter;
    });
}

AdapterInfo Adapter::info() const { return {data_->name, "Vulkan"}; }

Result<Device> Adapter::request_device(const DeviceDescriptor& descriptor) const {
    return guarded("", [&]() -> Result<Device> {
        auto shared = std::make_shared<DeviceShared>();
        shared->instance = data_->instance;
        shared->physical = data_->physical;
        shared->queue_family = data_->queue_family;
        shared->memory_properties = data_->physical.getMemoryProperties();

        std::vector<const char*> extensions;
        // Swapchains are enabled only when the instance enabled surface extensions and the device
        // offers the extension.
        if (data_->instance->surfaces &&
            has_extension(data_->physical.enumerateDeviceExtensionProperties(), VK_KHR_SWAPCHAIN_EXTENSION_NAME)) {
            extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
        }
        // A single queue from the adapter's family. The priority variable must outlive
        // createDevice, which reads it through the pointer.
        const float priority = 1.0f;
        vk::DeviceQueueCreateInfo queue_info{.queueFamilyIndex = data_->queue_family, .queueCount = 1,
                                             .pQueuePriorities = &priority};
        // maintenance4 lets a vertex stage write outputs that a fragment stage does not read.
        auto offered = data_->physical.getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceVulkan13Features>();
        // synchronization2 and dynamicRendering are known to be supported from adapter selection.
        // maintenance4 is enabled only when the device offers it.
        vk::PhysicalDeviceVulkan13Features features13{
            .synchronization2 = true,
            .dynamicRendering = true,
            .maintenance4 = offered.get<vk::PhysicalDeviceVulkan13Features>().maintenance4};
        // The chain is DeviceCreateInfo, then the 1.2 features (timeline semaphores), then the 1.3
        // features.
        vk::PhysicalDeviceVulkan12Features features12{.pNext = &features13, .timelineSemaphore = true};
        vk::DeviceCreateInfo info{.pNext = &features12,
                                  .queueCreateInfoCount = 1,
                                  .pQueueCreateInfos = &queue_info,
                                  .enabledExtensionCount = static_cast<std::uint32_t>(extensions.size()),
                                  .ppEnabledExtensionNames = extensions.data()};
        shared->device = data_->physical.createDevice(info);
        shared->queue = shared->device.getQueue(data_->queue_family, 0);
        // The reset flag is what lets take_command_buffer reset spare buffers one at a time.
        shared->command_pool = shared->device.createCommandPool(
            {.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer, .queueFamilyIndex = data_->queue_family});
        // The timeline starts at 0 and each submit signals submitted + 1, so its value counts
        // finished submissions.
        vk::SemaphoreTypeCreateInfo timeline_type{.semaphoreType = vk::SemaphoreType::eTimeline, .initialValue = 0};
        shared->timeline = shared->device.createSemaphore({.pNext = &timeline_type});
        shared->name(shared->device, descriptor.label);
        // The suffixes mean the queue and timeline get names even when the device label is empty;
        // the device itself is then left unnamed.
        shared->name(shared->queue, descriptor.label + " Queue");
        shared->name(shared->timeline, descriptor.label + " Timeline");
        Device device;
        device.shared_ = std::move(shared);
        return device;
    });
}

Queue Device::queue() const {
    Queue q;
    // The queue shares the device's state, so writes and submissions go through the same pending
    // buffer and serials.
    q.device_ = shared_;
    return q;
}

void Device::poll(bool wait) const {
    DeviceShared& d = *shared_;
    if (wait) {
        // Pending writes are submitted first, so waiting also covers them and mappings tagged with
        // their serial can complete.
        if (d.pending) d.submit({}, {}, {});
        if (d.completed < d.submitted) {
            // Waits with no timeout for the newest submission; the result is discarded and
            // `completed` is read back afterwards.
            vk::SemaphoreWaitInfo info{.semaphoreCount = 1, .pSemaphores = &d.timeline, .pValues = &d.submitted};
            (void)d.device.waitSemaphores(info, UINT64_MAX);
        }
    }
    d.refresh_completed();
    // Finished mappings are moved out before any callback runs, so a callback that starts a new
    // mapping cannot disturb this scan of `maps`.
    std::vector<PendingMap> ready;
    for (auto it = d.maps.begin(); it != d.maps.end();) {
        if (it->serial <= d.completed) {
            ready.push_back(std::move(*it));
            it = d.maps.erase(it);
        } else {
            ++it;
        }
    }
    for (PendingMap& map : ready) {
        BufferImpl& b = *map.buffer;
        b.map_pending = false;
        MapStatus status = MapStatus::Success;
        // If the map or invalidate step fails, `mapped` is false: the pointer is cleared and the
        // callback gets Error instead of Success.
        const bool mapped = logged(log::Level::Error, "buffer mapping failed", log::Field("buffer", b.label), [&] {
            b.mapped = static_cast<const std::byte*>(d.device.mapMemory(b.memory, 0, VK_WHOLE_SIZE));
            // Non-coherent memory is invalidated so that the CPU sees what the GPU wrote.
            if (!b.coherent) {
                d.device.invalidateMappedMemoryRanges(
                    vk::MappedMemoryRange{.memory = b.memory, .offset = 0, .size = VK_WHOLE_SIZE});
            }
        });
        if (!mapped) {
            b.mapped = nullptr;
            status = MapStatus::Error;
        }
        if (map.callback) map.callback(status);
    }
    // Releases run after the callbacks, which may themselves have dropped the last handles to
    // objects.
    d.run_releases();
}

}  // namespace zinth::gpu
