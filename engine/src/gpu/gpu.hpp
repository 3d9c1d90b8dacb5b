#pragma once

// A thin layer over Vulkan shaped like the WebGPU model: instance, adapter, device, queue,
// surface, textures, samplers, bind groups, render pipelines, command encoders and mappable
// buffers. Objects are reference-counted handles; Vulkan objects are released only once the
// GPU has finished every submission that may still use them. All objects live on one thread.
//
// Vulkan headers stay out of this file; the implementation lives in gpu/*.cpp.

#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct GLFWwindow;

namespace zinth::gpu {

namespace detail {
struct InstanceShared;
struct AdapterData;
struct DeviceShared;
struct SurfaceShared;
struct BufferImpl;
struct TextureImpl;
struct TextureViewImpl;
struct SamplerImpl;
struct BindGroupLayoutImpl;
struct BindGroupImpl;
struct QuerySetImpl;
struct ShaderModuleImpl;
struct PipelineLayoutImpl;
struct RenderPipelineImpl;
struct PipelineCacheImpl;
struct EncoderImpl;
}  // namespace detail

enum class TextureFormat : std::uint8_t {
    Undefined,
    Rgba8Unorm,
    Rgba8UnormSrgb,
    Bgra8Unorm,
    Bgra8UnormSrgb,
    Rgba16Float,
    Rgba32Float,
};
const char* format_name(TextureFormat format);
std::uint32_t bytes_per_texel(TextureFormat format);

using Flags = std::uint32_t;

namespace BufferUsage {
inline constexpr Flags MapRead = 1u << 0;
inline constexpr Flags MapWrite = 1u << 1;
inline constexpr Flags CopySrc = 1u << 2;
inline constexpr Flags CopyDst = 1u << 3;
inline constexpr Flags Uniform = 1u << 6;
}  // namespace BufferUsage

namespace TextureUsage {
inline constexpr Flags CopySrc = 1u << 0;
inline constexpr Flags CopyDst = 1u << 1;
inline constexpr Flags TextureBinding = 1u << 2;
inline constexpr Flags RenderAttachment = 1u << 4;
}  // namespace TextureUsage

enum class PresentMode { AutoVsync, AutoNoVsync, Fifo, FifoRelaxed, Immediate, Mailbox };
enum class CompositeAlphaMode { Auto, Opaque, PreMultiplied, PostMultiplied, Inherit };
enum class FilterMode { Nearest, Linear };
enum class AddressMode { ClampToEdge, Repeat, MirrorRepeat };

struct Color {
    double r = 0, g = 0, b = 0, a = 0;
};

struct Extent {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr std::uint64_t WHOLE_SIZE = ~std::uint64_t{0};

// Errors reported by the validation layer since the process started (tests expect none).
std::uint64_t validation_error_count();

// ---------------------------------------------------------------------------------------------

class Buffer;
class Texture;
class TextureView;
class Sampler;
class BindGroupLayout;
class BindGroup;
class ShaderModule;
class PipelineLayout;
class RenderPipeline;
class CommandBuffer;
class CommandEncoder;
class Queue;
class Device;
class Adapter;
class Surface;

struct BufferDescriptor {
    std::string label;
    std::uint64_t size = 0;
    Flags usage = 0;
};

enum class MapMode { Read };
// Statuses, not Results, here and for the acquire: WebGPU's outcomes, each of which the caller
// answers in its own way (read, skip the frame, reconfigure), with no context text to carry.
enum class MapStatus { Success, Error };

class Buffer {
public:
    Buffer() = default;
    explicit operator bool() const { return impl_ != nullptr; }
    std::uint64_t size() const;
    const std::string& label() const;
    // Starts a read mapping of the whole buffer. The callback runs inside Device::poll once the
    // GPU has finished every submission made so far; a buffer already mapped or being mapped
    // fails at once with MapStatus::Error.
    void map_async(MapMode mode, std::function<void(MapStatus)> callback) const;
    // The mapped bytes; empty unless a mapping has succeeded and not been undone.
    std::span<const std::byte> mapped_range() const;
    void unmap() const;

private:
    friend class Device;
    friend class Queue;
    friend class CommandEncoder;
    std::shared_ptr<detail::BufferImpl> impl_;
};

struct TextureDescriptor {
    std::string label;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    TextureFormat format = TextureFormat::Rgba8Unorm;
    Flags usage = 0;
};

class Texture {
public:
    Texture() = default;
    explicit operator bool() const { return impl_ != nullptr; }
    std::uint32_t width() const;
    std::uint32_t height() const;
    TextureFormat format() const;
    const std::string& label() const;
    // The default view: the whole texture, its own format.
    Result<TextureView> create_view(const std::string& label = {}) const;

private:
    friend class Device;
    friend class Queue;
    friend class Surface;
    friend class CommandEncoder;
    friend class TextureView;
    std::shared_ptr<detail::TextureImpl> impl_;
};

class TextureView {
public:
    TextureView() = default;
    explicit operator bool() const { return impl_ != nullptr; }
    Texture texture() const;

private:
    friend class Texture;
    friend class Device;
    friend class CommandEncoder;
    std::shared_ptr<detail::TextureViewImpl> impl_;
};

struct SamplerDescriptor {
    std::string label;
    AddressMode address_u = AddressMode::ClampToEdge;
    AddressMode address_v = AddressMode::ClampToEdge;
    AddressMode address_w = AddressMode::ClampToEdge;
    FilterMode mag_filter = FilterMode::Nearest;
    FilterMode min_filter = FilterMode::Nearest;
    FilterMode mipmap_filter = FilterMode::Nearest;
    float lod_min_clamp = 0.0f;
    float lod_max_clamp = 32.0f;
    std::uint16_t max_anisotropy = 1;
};

class Sampler {
public:
    Sampler() = default;
    explicit operator bool() const { return impl_ != nullptr; }

private:
    friend class Device;
    std::shared_ptr<detail::SamplerImpl> impl_;
};

// Every entry is visible to the fragment stage; textures are filterable float 2D textures,
// samplers are filtering samplers, uniform buffers have no dynamic offset.
enum class BindingType { UniformBuffer, Texture, Sampler };

struct BindGroupLayoutEntry {
    std::uint32_t binding = 0;
    BindingType type = BindingType::Texture;
};

struct BindGroupLayoutDescriptor {
    std::string label;
    std::vector<BindGroupLayoutEntry> entries;
};

class BindGroupLayout {
public:
    BindGroupLayout() = default;
    explicit operator bool() const { return impl_ != nullptr; }

private:
    friend class Device;
    std::shared_ptr<detail::BindGroupLayoutImpl> impl_;
};

// One resource of a bind group: exactly one of buffer, view or sampler is set.
struct BindGroupEntry {
    std::uint32_t binding = 0;
    Buffer buffer;
    std::uint64_t offset = 0;
    std::uint64_t size = WHOLE_SIZE;
    TextureView view;
    Sampler sampler;

    static BindGroupEntry of(std::uint32_t binding, Buffer buffer) {
        BindGroupEntry e;
        e.binding = binding;
        e.buffer = std::move(buffer);
        return e;
    }
    static BindGroupEntry of(std::uint32_t binding, TextureView view) {
        BindGroupEntry e;
        e.binding = binding;
        e.view = std::move(view);
        return e;
    }
    static BindGroupEntry of(std::uint32_t binding, Sampler sampler) {
        BindGroupEntry e;
        e.binding = binding;
        e.sampler = std::move(sampler);
        return e;
    }
};

struct BindGroupDescriptor {
    std::string label;
    BindGroupLayout layout;
    std::vector<BindGroupEntry> entries;
};

class BindGroup {
public:
    BindGroup() = default;
    explicit operator bool() const { return impl_ != nullptr; }

private:
    friend class Device;
    friend class RenderPass;
    std::shared_ptr<detail::BindGroupImpl> impl_;
};

struct ShaderModuleDescriptor {
    std::string label;
    std::span<const std::uint32_t> spirv;
};

class ShaderModule {
public:
    ShaderModule() = default;
    explicit operator bool() const { return impl_ != nullptr; }

private:
    friend class Device;
    std::shared_ptr<detail::ShaderModuleImpl> impl_;
};

struct PipelineLayoutDescriptor {
    std::string label;
    std::vector<BindGroupLayout> bind_group_layouts;  // group 0 first
};

class PipelineLayout {
public:
    PipelineLayout() = default;
    explicit operator bool() const { return impl_ != nullptr; }

private:
    friend class Device;
    std::shared_ptr<detail::PipelineLayoutImpl> impl_;
};

// A specialisation constant: the shader's constant_id and its 32-bit value (a bool as 0 or 1,
// an int, or a float's bits).
struct SpecializationConstant {
    std::uint32_t id = 0;
    std::uint32_t value = 0;
};

struct ProgrammableStage {
    ShaderModule module;
    std::string entry_point = "main";
    std::vector<SpecializationConstant> constants;
};

// Compiled shaders kept across pipeline creations; shared by threads that create pipelines.
class PipelineCache {
public:
    PipelineCache() = default;
    explicit operator bool() const { return impl_ != nullptr; }

private:
    friend class Device;
    std::shared_ptr<detail::PipelineCacheImpl> impl_;
};

// A full-screen style pipeline: no vertex buffers, triangle list, counter-clockwise front, no
// culling, no depth or stencil, one sample, one colour target with the replace blend state.
struct RenderPipelineDescriptor {
    std::string label;
    PipelineLayout layout;
    ProgrammableStage vertex;
    ProgrammableStage fragment;
    TextureFormat color_format = TextureFormat::Rgba8Unorm;
    PipelineCache cache;  // optional
};

class RenderPipeline {
public:
    RenderPipeline() = default;
    explicit operator bool() const { return impl_ != nullptr; }

private:
    friend class Device;
    friend class RenderPass;
    std::shared_ptr<detail::RenderPipelineImpl> impl_;
};

// GPU timestamps, written at the start and end of render passes (for profiling).
struct QuerySetDescriptor {
    std::string label;
    std::uint32_t count = 0;
};

class QuerySet {
public:
    QuerySet() = default;
    explicit operator bool() const { return impl_ != nullptr; }
    std::uint32_t count() const;
    // Nanoseconds of each timestamp written by finished work; none for one not (yet) written.
    std::vector<std::optional<double>> read_nanoseconds() const;

private:
    friend class Device;
    friend class CommandEncoder;
    friend class RenderPass;
    std::shared_ptr<detail::QuerySetImpl> impl_;
};

struct RenderPassTimestampWrites {
    QuerySet query_set;
    std::uint32_t beginning_index = 0;
    std::uint32_t end_index = 0;
};

// What a pass starts from: the clear colour, or undefined contents for a pass whose draws
// write every pixel (saving the clear's full write of the image).
enum class LoadOp { Clear, DontCare };

// A pass with one colour attachment, cleared (or not) at the start and stored at the end.
struct RenderPassDescriptor {
    std::string label;
    TextureView target{};
    Color clear{};
    std::optional<RenderPassTimestampWrites> timestamp_writes{};
    LoadOp load = LoadOp::Clear;
};

// Bind groups a pass holds, indices 0 to 3.
inline constexpr std::uint32_t MAX_BIND_GROUPS = 4;

class RenderPass {
public:
    RenderPass(RenderPass&& other) noexcept;
    RenderPass& operator=(RenderPass&&) = delete;
    ~RenderPass();  // ends the pass if end() was not called
    void set_pipeline(const RenderPipeline& pipeline);
    // `index` is below MAX_BIND_GROUPS.
    void set_bind_group(std::uint32_t index, const BindGroup& group);
    // A pipeline is set.
    void draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex = 0,
              std::uint32_t first_instance = 0);
    void end();

private:
    friend class CommandEncoder;
    RenderPass(std::shared_ptr<detail::EncoderImpl> encoder, std::shared_ptr<detail::TextureImpl> target,
               std::optional<RenderPassTimestampWrites> timestamps);
    std::shared_ptr<detail::EncoderImpl> encoder_;
    std::shared_ptr<detail::TextureImpl> target_;
    std::optional<RenderPassTimestampWrites> timestamps_;
};

class CommandBuffer {
public:
    CommandBuffer() = default;
    explicit operator bool() const { return impl_ != nullptr; }

private:
    friend class CommandEncoder;
    friend class Queue;
    std::shared_ptr<detail::EncoderImpl> impl_;
};

class CommandEncoder {
public:
    CommandEncoder() = default;
    explicit operator bool() const { return impl_ != nullptr; }
    RenderPass begin_render_pass(const RenderPassDescriptor& descriptor);
    // Copies the whole texture into the buffer, rows bytes_per_row apart (a multiple of 256).
    void copy_texture_to_buffer(const Texture& source, const Buffer& destination, std::uint32_t bytes_per_row);
    CommandBuffer finish();

private:
    friend class Device;
    std::shared_ptr<detail::EncoderImpl> impl_;
};

class Queue {
public:
    Queue() = default;
    explicit operator bool() const { return device_ != nullptr; }
    // Writes land before any command buffer submitted afterwards runs.
    void write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) const;
    // Writes the whole texture; rows of `data` are bytes_per_row apart.
    void write_texture(const Texture& texture, std::span<const std::byte> data, std::uint32_t bytes_per_row) const;
    void submit(const CommandBuffer& commands) const;

private:
    friend class Device;
    std::shared_ptr<detail::DeviceShared> device_;
};

struct DeviceDescriptor {
    std::string label;
};

class Device {
public:
    Device() = default;
    explicit operator bool() const { return shared_ != nullptr; }
    Queue queue() const;

    Result<Buffer> create_buffer(const BufferDescriptor& descriptor) const;
    // Textures start zeroed (transparent black).
    Result<Texture> create_texture(const TextureDescriptor& descriptor) const;
    Result<Sampler> create_sampler(const SamplerDescriptor& descriptor) const;
    Result<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& descriptor) const;
    Result<BindGroup> create_bind_group(const BindGroupDescriptor& descriptor) const;
    Result<ShaderModule> create_shader_module(const ShaderModuleDescriptor& descriptor) const;
    Result<PipelineLayout> create_pipeline_layout(const PipelineLayoutDescriptor& descriptor) const;
    // The one call that may run on another thread than the device's, alongside its work: the
    // objects of the descriptor must stay held on the device's thread meanwhile, so that the
    // last handle of each is dropped there.
    Result<RenderPipeline> create_render_pipeline(const RenderPipelineDescriptor& descriptor) const;
    Result<PipelineCache> create_pipeline_cache(const std::string& label) const;
    Result<CommandEncoder> create_command_encoder(const std::string& label) const;
    // Fails when the device's queue cannot write timestamps.
    Result<QuerySet> create_query_set(const QuerySetDescriptor& descriptor) const;

    // Completes finished mappings (running their callbacks) and releases objects the GPU no
    // longer uses. Never blocks unless `wait` is set, which first waits for all submitted work.
    void poll(bool wait = false) const;

private:
    friend class Adapter;
    friend class Surface;
    std::shared_ptr<detail::DeviceShared> shared_;
};

struct AdapterInfo {
    std::string name;
    std::string backend;
};

class Adapter {
public:
    Adapter() = default;
    explicit operator bool() const { return data_ != nullptr; }
    AdapterInfo info() const;
    Result<Device> request_device(const DeviceDescriptor& descriptor) const;

private:
    friend class Instance;
    friend class Surface;
    std::shared_ptr<detail::AdapterData> data_;
};

struct SurfaceConfiguration {
    Flags usage = TextureUsage::RenderAttachment;
    TextureFormat format = TextureFormat::Undefined;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PresentMode present_mode = PresentMode::AutoVsync;
    std::uint32_t desired_maximum_frame_latency = 2;
    CompositeAlphaMode alpha_mode = CompositeAlphaMode::Auto;
    std::vector<TextureFormat> view_formats;
};

enum class AcquireStatus { Success, Suboptimal, Timeout, Outdated, Lost, Error };

struct SurfaceTexture {
    AcquireStatus status = AcquireStatus::Error;
    Texture texture;  // set for Success and Suboptimal
};

class Surface {
public:
    Surface() = default;
    explicit operator bool() const { return shared_ != nullptr; }
    // The surface's formats in its own order (those this layer knows).
    std::vector<TextureFormat> formats(const Adapter& adapter) const;
    // Render-attachment usage, the first supported format, the given size (at least 1 x 1),
    // the first present mode, frame latency 2, automatic alpha; empty when nothing is offered.
    std::optional<SurfaceConfiguration> get_default_config(const Adapter& adapter, std::uint32_t width,
                                                           std::uint32_t height) const;
    // Whether a configuration may add CopySrc to its usage (false when it cannot be queried).
    bool supports_copy_source(const Adapter& adapter) const;
    Result<void> configure(const Device& device, const SurfaceConfiguration& config) const;
    // Waits only for the submission two frames back (the frame-in-flight limit).
    SurfaceTexture acquire() const;
    // Presents the texture handed out by the last successful acquire.
    void present() const;

private:
    friend class Instance;
    std::shared_ptr<detail::SurfaceShared> shared_;
};

struct InstanceDescriptor {
    // Enables the Khronos validation layer when it is installed.
    bool validation = false;
    // Enables the surface extensions the window library needs (it must be initialised).
    bool window_surfaces = false;
};

class Instance {
public:
    Instance() = default;
    explicit operator bool() const { return shared_ != nullptr; }
    static Result<Instance> create(const InstanceDescriptor& descriptor = {});
    Result<Surface> create_surface(GLFWwindow* window) const;
    // High-performance preference: discrete, then integrated, virtual and CPU devices; with a
    // surface, only adapters that can present to it.
    Result<Adapter> request_adapter(const Surface* compatible_surface = nullptr) const;

private:
    std::shared_ptr<detail::InstanceShared> shared_;
};

}  // namespace zinth::gpu
