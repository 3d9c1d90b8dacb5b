#pragma once

// Private to the gpu layer: the Vulkan objects behind the public handles.

#include "core/log.hpp"
#include "gpu/gpu.hpp"
#include "gpu/log_target.hpp"

#include <vulkan/vulkan.hpp>

#include <deque>

namespace zinth::gpu::detail {

// Vulkan-Hpp reports failures as exceptions, which never leave this layer; every call that can
// throw goes through one of these two.
//
// An operation that returns a Result turns an exception into an error, with `what` as its
// outermost context when `what` is not empty.
template <class F>
auto guarded(const std::string& what, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        Error error(e.what());
        if (!what.empty()) error = std::move(error).context(what);
        return fail(std::move(error));
    }
}

// An operation whose caller cannot act on a failure (queue writes, submission, presentation,
// queries) logs it and returns: the message at `level`, with `subject` (the object concerned)
// when given and the error. Returns whether the body ran to its end.
template <class F>
bool logged(log::Level level, std::string_view message, std::optional<log::Field> subject, F&& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        if (subject) {
            log::write(level, LOG_TARGET, message, {*subject, {"error", e.what()}});
        } else {
            log::write(level, LOG_TARGET, message, {{"error", e.what()}});
        }
        return false;
    }
}

vk::Format to_vk(TextureFormat format);
TextureFormat from_vk(vk::Format format);
std::string vk_error_text(vk::Result result);

struct InstanceShared {
    vk::Instance instance;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    bool debug_utils = false;
    bool surfaces = false;  // window-system surface extensions enabled
    PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
    PFN_vkCmdBeginDebugUtilsLabelEXT begin_label = nullptr;
    PFN_vkCmdEndDebugUtilsLabelEXT end_label = nullptr;
    ~InstanceShared();
};

struct AdapterData {
    std::shared_ptr<InstanceShared> instance;
    vk::PhysicalDevice physical;
    std::uint32_t queue_family = 0;
    std::string name;
};

// A host-visible staging chunk used by queue writes; reused once its last user has finished.
struct StagingChunk {
    vk::Buffer buffer;
    vk::DeviceMemory memory;
    std::byte* mapped = nullptr;
    vk::DeviceSize size = 0;
    vk::DeviceSize used = 0;
    std::uint64_t serial = 0;
};

struct PendingMap {
    std::shared_ptr<BufferImpl> buffer;
    std::uint64_t serial = 0;
    std::function<void(MapStatus)> callback;
};

struct DeviceShared {
    std::shared_ptr<InstanceShared> instance;
    vk::PhysicalDevice physical;
    vk::PhysicalDeviceMemoryProperties memory_properties;
    vk::Device device;
    vk::Queue queue;
    std::uint32_t queue_family = 0;
    vk::CommandPool command_pool;
    vk::Semaphore timeline;  // value n is signalled when submission n has finished
    std::uint64_t submitted = 0;
    std::uint64_t completed = 0;

    // Commands recorded by queue writes and texture creation; they run first in the next submit.
    vk::CommandBuffer pending;
    std::vector<StagingChunk> staging;
    std::size_t current_chunk = SIZE_MAX;

    std::vector<std::pair<std::uint64_t, vk::CommandBuffer>> spare_command_buffers;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> releases;
    std::vector<PendingMap> maps;

    ~DeviceShared();

    void name(vk::ObjectType type, std::uint64_t handle, const std::string& label) const;
    template <class T>
    void name(T object, const std::string& label) const {
        name(T::objectType, reinterpret_cast<std::uint64_t>(static_cast<typename T::CType>(object)), label);
    }
    // Destroys an object once every submission made so far has finished.
    void release(std::function<void()> destroy);
    void refresh_completed();
    void run_releases();
    Result<std::uint32_t> memory_type(std::uint32_t type_bits, vk::MemoryPropertyFlags wanted,
                                      vk::MemoryPropertyFlags fallback) const;
    vk::CommandBuffer take_command_buffer();
    vk::CommandBuffer pending_commands();
    // A staging region of `size` bytes that lives until the next submission has finished.
    std::pair<StagingChunk*, vk::DeviceSize> stage(vk::DeviceSize size);
    void submit(std::span<const vk::CommandBuffer> buffers, std::span<const vk::SemaphoreSubmitInfo> waits,
                std::span<const vk::SemaphoreSubmitInfo> signals);
};

struct BufferImpl {
    std::shared_ptr<DeviceShared> device;
    vk::Buffer buffer;
    vk::DeviceMemory memory;
    vk::DeviceSize size = 0;
    Flags usage = 0;
    std::string label;
    bool coherent = true;
    bool map_pending = false;
    const std::byte* mapped = nullptr;
    ~BufferImpl();
};

struct TextureImpl {
    std::shared_ptr<DeviceShared> device;
    vk::Image image;
    vk::DeviceMemory memory;  // null for swapchain images
    std::uint32_t width = 0, height = 0;
    TextureFormat format = TextureFormat::Undefined;
    Flags usage = 0;
    std::string label;
    // Layout between operations; each operation moves the image out of it and back.
    vk::ImageLayout resting = vk::ImageLayout::eShaderReadOnlyOptimal;
    // Swapchain images: waited on and signalled by the submission that draws into them.
    vk::Semaphore acquire_semaphore;
    vk::Semaphore present_semaphore;
    bool used_since_acquire = false;
    std::uint64_t* slot_serial = nullptr;
    ~TextureImpl();
};

struct TextureViewImpl {
    std::shared_ptr<TextureImpl> texture;
    vk::ImageView view;
    ~TextureViewImpl();
};

struct SamplerImpl {
    std::shared_ptr<DeviceShared> device;
    vk::Sampler sampler;
    ~SamplerImpl();
};

struct BindGroupLayoutImpl {
    std::shared_ptr<DeviceShared> device;
    vk::DescriptorSetLayout layout;
    std::vector<BindGroupLayoutEntry> entries;
    ~BindGroupLayoutImpl();
};

struct BindGroupImpl {
    std::shared_ptr<DeviceShared> device;
    std::shared_ptr<BindGroupLayoutImpl> layout;
    vk::DescriptorPool pool;
    vk::DescriptorSet set;
    std::vector<std::shared_ptr<void>> keep_alive;
    ~BindGroupImpl();
};

struct QuerySetImpl {
    std::shared_ptr<DeviceShared> device;
    vk::QueryPool pool;
    std::uint32_t count = 0;
    double period_ns = 1.0;
    ~QuerySetImpl();
};

struct ShaderModuleImpl {
    std::shared_ptr<DeviceShared> device;
    vk::ShaderModule module;
    ~ShaderModuleImpl();
};

struct PipelineLayoutImpl {
    std::shared_ptr<DeviceShared> device;
    vk::PipelineLayout layout;
    std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups;
    ~PipelineLayoutImpl();
};

struct RenderPipelineImpl {
    std::shared_ptr<DeviceShared> device;
    std::shared_ptr<PipelineLayoutImpl> layout;
    vk::Pipeline pipeline;
    TextureFormat color_format = TextureFormat::Undefined;
    ~RenderPipelineImpl();
};

struct PipelineCacheImpl {
    std::shared_ptr<DeviceShared> device;
    vk::PipelineCache cache;
    ~PipelineCacheImpl();
};

struct SurfaceShared {
    std::shared_ptr<InstanceShared> instance;
    vk::SurfaceKHR surface;
    std::shared_ptr<DeviceShared> device;
    vk::SwapchainKHR swapchain;
    std::vector<std::shared_ptr<TextureImpl>> images;
    std::vector<vk::Semaphore> present_semaphores;  // one per image
    struct Slot {
        vk::Semaphore acquire;
        std::uint64_t serial = 0;  // the submission that last waited on `acquire`
    };
    Slot slots[2];
    std::uint64_t frame = 0;
    std::optional<std::uint32_t> acquired;
    ~SurfaceShared();
    void destroy_swapchain();
};

struct EncoderImpl {
    std::shared_ptr<DeviceShared> device;
    vk::CommandBuffer commands;
    bool finished = false;
    bool submitted = false;
    bool in_pass = false;
    // Everything the recorded commands use stays alive until they have run.
    std::vector<std::shared_ptr<void>> keep_alive;
    std::vector<std::shared_ptr<TextureImpl>> surface_textures;
    // Render pass state: bindings are applied at the next draw once a pipeline is set.
    std::shared_ptr<RenderPipelineImpl> pipeline;
    bool pipeline_dirty = false;
    std::shared_ptr<BindGroupImpl> groups[MAX_BIND_GROUPS];
    std::uint32_t dirty_groups = 0;
    std::string pass_label;
    ~EncoderImpl();
};

}  // namespace zinth::gpu::detail
