/*
 * Runs shader tests on one shared GPU device. Float RGBA pixels are packed into a texture's byte
 * layout (half floats, 32-bit floats or 8-bit channels, with BGRA order swapped), a Draw's bind
 * groups and pipeline render into a fresh target, and that target is copied into a mappable buffer
 * and unpacked back into floats. get creates the device once, and texture, render and read all go
 * through it. Inside render, failed GPU calls become exceptions through need; they are turned back
 * into a failed Result at its end, as are validation errors counted during the draw.
 */
#include "gpu_harness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace zinth::test {

namespace {

// Converts a float to IEEE half-precision bits by re-biasing the exponent from 127 to 15 and
// keeping the top 10 of the 23 mantissa bits. For example, 1.0f has exponent field 127, so
// exponent becomes 15, the mantissa is 0, and the result is 15 << 10 = 0x3C00.
std::uint16_t to_half(float value) {
    std::uint32_t f;
    std::memcpy(&f, &value, 4);
    // Moves the float's sign from bit 31 to bit 15.
    const std::uint32_t sign = (f >> 16) & 0x8000u;
    const std::int32_t exponent = static_cast<std::int32_t>((f >> 23) & 0xFF) - 127 + 15;
    std::uint32_t mantissa = f & 0x7FFFFFu;
    // An all-ones exponent is infinity or NaN. A NaN keeps a set mantissa bit (0x200) so it stays
    // NaN in half precision, while infinity keeps a zero mantissa.
    if (((f >> 23) & 0xFF) == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00u | (mantissa ? 0x200u : 0));
    // Too large for a half: saturates to a signed infinity.
    if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
    // Below the smallest normal half, the value becomes a subnormal, or signed zero when even the
    // rounding bit would be shifted out.
    if (exponent <= 0) {
        if (exponent < -10) return static_cast<std::uint16_t>(sign);
        // Restores the implicit leading 1 so it is shifted into the subnormal mantissa. For
        // exponent 0 the shift is 14, and 0x800000 >> 14 = 0x200, which is 2^-15 as a half
        // subnormal.
        mantissa |= 0x800000u;
        const std::uint32_t shift = static_cast<std::uint32_t>(14 - exponent);
        std::uint32_t half = mantissa >> shift;
        // At exponent -10 the shift is 24 and the shifted value is 0, but bit 23 rounds it up to
        // 1, the smallest subnormal 2^-24.
        if ((mantissa >> (shift - 1)) & 1u) ++half;  // round half up
        return static_cast<std::uint16_t>(sign | half);
    }
    // The 13 dropped mantissa bits leave the top 10 bits.
    std::uint32_t half = sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
    // Bit 12 is the highest dropped bit. When the mantissa is all ones, the increment carries into
    // the exponent, and at exponent 30 it reaches 31, which is infinity.
    if (mantissa & 0x1000u) ++half;  // round half up, carrying into the exponent
    return static_cast<std::uint16_t>(half);
}

// Inverse of to_half. A normal half is (1024 + mantissa) * 2^(exponent - 25); for example, 0x3C00
// gives 1024 * 2^-10 = 1.
float from_half(std::uint16_t h) {
    const std::uint32_t sign = (h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1F;
    const std::uint32_t mantissa = h & 0x3FFu;
    float magnitude;
    // Exponent 0 is a subnormal or zero: mantissa * 2^-24, with no implicit bit.
    if (exponent == 0) magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31) magnitude = mantissa ? NAN : INFINITY;
    else magnitude = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
    // The sign is ORed into the bits rather than applied by negation, so 0x8000 decodes to -0.0f.
    std::uint32_t bits;
    std::memcpy(&bits, &magnitude, 4);
    bits |= sign;
    std::memcpy(&magnitude, &bits, 4);
    return magnitude;
}

bool is_bgra(gpu::TextureFormat f) {
    return f == gpu::TextureFormat::Bgra8Unorm || f == gpu::TextureFormat::Bgra8UnormSrgb;
}

// Packs `rgba` (four floats per texel) into the byte layout of `format`. Any format other than the
// two float formats is written as four 8-bit channels.
std::vector<std::byte> encode(gpu::TextureFormat format, std::span<const float> rgba) {
    std::vector<std::byte> out(rgba.size() / 4 * gpu::bytes_per_texel(format));
    for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
        for (std::size_t c = 0; c < 4; ++c) {
            const float v = rgba[i * 4 + c];
            switch (format) {
                case gpu::TextureFormat::Rgba16Float: {
                    std::uint16_t h = to_half(v);
                    std::memcpy(&out[i * 8 + c * 2], &h, 2);
                    break;
                }
                case gpu::TextureFormat::Rgba32Float: std::memcpy(&out[i * 16 + c * 4], &v, 4); break;
                default: {
                    // BGRA formats swap red and blue: R goes to byte 2, B to byte 0, while G and
                    // alpha keep bytes 1 and 3.
                    const std::size_t at = is_bgra(format) && c < 3 ? 2 - c : c;
                    // Clamps to [0, 1] and rounds to the nearest step, for example 0.5 * 255 =
                    // 127.5 becomes 128. No sRGB encoding is applied.
                    out[i * 4 + at] = static_cast<std::byte>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
                }
            }
        }
    }
    return out;
}

}  // namespace

Image decode(gpu::TextureFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t row_pitch,
             std::span<const std::byte> bytes) {
    Image image{width, height, std::vector<float>(static_cast<std::size_t>(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        // Rows start `row_pitch` bytes apart, so padding after each row's texels is skipped.
        const std::byte* row = bytes.data() + static_cast<std::size_t>(y) * row_pitch;
        for (std::uint32_t x = 0; x < width; ++x) {
            float* out = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            for (std::size_t c = 0; c < 4; ++c) {
                switch (format) {
                    case gpu::TextureFormat::Rgba16Float: {
                        std::uint16_t h;
                        std::memcpy(&h, row + x * 8 + c * 2, 2);
                        out[c] = from_half(h);
                        break;
                    }
                    case gpu::TextureFormat::Rgba32Float: std::memcpy(&out[c], row + x * 16 + c * 4, 4); break;
                    default: {
                        const std::size_t at = is_bgra(format) && c < 3 ? 2 - c : c;
                        // 8-bit channels come back as stored value / 255, so 128 reads as about
                        // 0.502, not the 0.5 that was written.
                        out[c] = static_cast<float>(std::to_integer<std::uint8_t>(row[x * 4 + at])) / 255.0f;
                    }
                }
            }
        }
    }
    return image;
}

// Unwraps a Result, turning a failure into a std::runtime_error that carries its message. render
// catches these and turns them back into a failed Result.
template <class T>
T need(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().what());
    return std::move(*r);
}

GpuHarness& GpuHarness::get() {
    // An object, not a pointer never freed: at exit it releases the device, so the leak checker
    // sees every test's GPU objects returned.
    static GpuHarness harness = [] {
        // The last argument 0 keeps a value already set in the environment; 2 is used only when
        // none is present.
        setenv("LP_NUM_THREADS", "2", 0);
        GpuHarness h;
        // Validation is on so that gpu::validation_error_count can report errors, both here and in
        // render.
        h.instance_ = need(gpu::Instance::create({.validation = true}));
        gpu::Adapter adapter = need(h.instance_.request_adapter());
        h.device_ = need(adapter.request_device({.label = "Test Device"}));
        h.queue_ = h.device_.queue();
        h.sampler_ = need(h.device_.create_sampler({.label = "Test Linear Sampler",
                                                    .mag_filter = gpu::FilterMode::Linear,
                                                    .min_filter = gpu::FilterMode::Linear}));
        // Creating the device must itself raise no validation error, or every later per-draw count
        // would start from a failure.
        if (gpu::validation_error_count() > 0) throw std::runtime_error("validation errors while creating the device");
        // The lambda runs once, on the first call; every later call returns the same object.
        return h;
    }();
    return harness;
}

Result<gpu::Texture> GpuHarness::texture(std::uint32_t width, std::uint32_t height, gpu::TextureFormat format,
                                         std::span<const float> rgba) const {
    // Exactly four floats per texel are required, for example 16 for a 2x2 texture. Anything else
    // fails before a texture is created.
    if (rgba.size() != static_cast<std::size_t>(width) * height * 4) return fail("pixel count does not match the size");
    auto texture = device_.create_texture({.label = "Test Input Texture",
                                           .width = width,
                                           .height = height,
                                           .format = format,
                                           .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst |
                                                    gpu::TextureUsage::CopySrc});
    // A failed creation is handed back as it is, with nothing written.
    if (!texture) return texture;
    std::vector<std::byte> bytes = encode(format, rgba);
    // Rows are uploaded tightly packed: width times bytes per texel.
    queue_.write_texture(*texture, bytes, width * gpu::bytes_per_texel(format));
    return texture;
}

Result<Image> read_texture(const gpu::Device& device, const gpu::Texture& texture) {
    // Rounds each row up to a multiple of 256 bytes, for example 4 texels of Rgba16Float (32
    // bytes) become 256. The same pitch sizes the buffer, drives the copy and tells decode where
    // rows begin.
    const std::uint32_t pitch = (texture.width() * gpu::bytes_per_texel(texture.format()) + 255) / 256 * 256;
    ZINTH_TRY_ASSIGN(const gpu::Buffer buffer,
                     device.create_buffer({.label = "Test Readback",
                                           .size = static_cast<std::uint64_t>(pitch) * texture.height(),
                                           .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst}));
    ZINTH_TRY_ASSIGN(gpu::CommandEncoder encoder, device.create_command_encoder("Test Readback Encoder"));
    encoder.copy_texture_to_buffer(texture, buffer, pitch);
    device.queue().submit(encoder.finish());
    // status starts as Error, so a callback that never ran cannot pass as success.
    bool done = false;
    gpu::MapStatus status = gpu::MapStatus::Error;
    buffer.map_async(gpu::MapMode::Read, [&](gpu::MapStatus s) {
        done = true;
        status = s;
    });
    // Polling with true waits for the submitted copy and lets the map callback run before the
    // flags are checked.
    device.poll(true);
    if (!done || status != gpu::MapStatus::Success) return fail("readback mapping failed");
    Image image = decode(texture.format(), texture.width(), texture.height(), pitch, buffer.mapped_range());
    // decode reads the mapped range directly, so the buffer is unmapped only after the pixels are
    // copied out.
    buffer.unmap();
    return image;
}

Result<Image> GpuHarness::read(const gpu::Texture& texture) const { return read_texture(device_, texture); }

// Builds everything for a single draw from `draw`, renders it and reads the target back. Every GPU
// object is created fresh for each call except the device, queue and sampler.
Result<Image> GpuHarness::render(const Draw& draw) const {
    try {
        // Only validation errors raised after this point count against this draw.
        const std::uint64_t errors_before = gpu::validation_error_count();
        std::uint32_t set_count = 0;
        // The number of bind groups is the highest set used plus one. Bindings in sets 0 and 2
        // give three groups, with set 1 getting an empty layout and group so the indices still
        // line up.
        for (const Binding& b : draw.bindings) set_count = std::max(set_count, b.set + 1);

        std::vector<gpu::BindGroupLayout> layouts;
        std::vector<gpu::BindGroup> groups;
        for (std::uint32_t set = 0; set < set_count; ++set) {
            gpu::BindGroupLayoutDescriptor layout_desc{.label = "Test Layout " + std::to_string(set), .entries = {}};
            gpu::BindGroupDescriptor group_desc{.label = "Test Group " + std::to_string(set), .layout = {}, .entries = {}};
            for (const Binding& b : draw.bindings) {
                if (b.set != set) continue;
                // The kind is chosen in order: a non-empty uniform, then a texture, and anything
                // else is bound as the shared linear sampler.
                if (!b.uniform.empty()) {
                    layout_desc.entries.push_back({b.binding, gpu::BindingType::UniformBuffer});
                    gpu::Buffer buffer = need(device_.create_buffer(
                        {.label = "Test Uniforms",
                         .size = b.uniform.size(),
                         .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst}));
                    // Each uniform gets its own buffer sized to its bytes, filled through the
                    // queue before the draw is submitted.
                    queue_.write_buffer(buffer, 0, b.uniform);
                    group_desc.entries.push_back(gpu::BindGroupEntry::of(b.binding, buffer));
                } else if (b.texture) {
                    layout_desc.entries.push_back({b.binding, gpu::BindingType::Texture});
                    group_desc.entries.push_back(gpu::BindGroupEntry::of(b.binding, need(b.texture.create_view())));
                } else {
                    layout_desc.entries.push_back({b.binding, gpu::BindingType::Sampler});
                    group_desc.entries.push_back(gpu::BindGroupEntry::of(b.binding, sampler_));
                }
            }
            layouts.push_back(need(device_.create_bind_group_layout(layout_desc)));
            // The group must use the layout just created for the same set, which the pipeline
            // layout also receives in set order.
            group_desc.layout = layouts.back();
            groups.push_back(need(device_.create_bind_group(group_desc)));
        }

        gpu::PipelineLayout layout = need(device_.create_pipeline_layout({"Test Pipeline Layout", layouts}));
        gpu::ShaderModule vertex = need(device_.create_shader_module({"Test Vertex", draw.vertex}));
        gpu::ShaderModule fragment = need(device_.create_shader_module({"Test Fragment", draw.fragment}));
        // Both stages enter at "main"; the specialization constants apply to the fragment stage
        // only.
        gpu::RenderPipeline pipeline = need(device_.create_render_pipeline({.label = "Test Pipeline",
                                                                            .layout = layout,
                                                                            .vertex = {vertex, "main", {}},
                                                                            .fragment = {fragment, "main", draw.constants},
                                                                            .color_format = draw.format,
                                                                            .cache = {}}));
        // CopySrc lets read copy the target out after the draw.
        gpu::Texture target = need(device_.create_texture(
            {.label = "Test Target",
             .width = draw.width,
             .height = draw.height,
             .format = draw.format,
             .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding |
                      gpu::TextureUsage::CopySrc}));
        gpu::CommandEncoder encoder = need(device_.create_command_encoder("Test Encoder"));
        {
            // The pass lives in its own scope, so it is ended and released before the encoder is
            // finished.
            gpu::RenderPass pass =
                encoder.begin_render_pass({.label = "Test Pass", .target = need(target.create_view()), .clear = draw.clear});
            pass.set_pipeline(pipeline);
            // Group i is bound at index i, matching set i of the pipeline layout.
            for (std::uint32_t i = 0; i < groups.size(); ++i) pass.set_bind_group(i, groups[i]);
            // Three vertices and one instance, with no vertex buffers, so the vertex shader must
            // make its positions from the vertex index. first_instance is passed through for
            // shaders that read the instance index.
            pass.draw(3, 1, 0, draw.first_instance);
            pass.end();
        }
        queue_.submit(encoder.finish());
        Result<Image> image = read(target);
        // Counted after the readback, so errors raised while copying the target out also fail the
        // draw.
        const std::uint64_t errors = gpu::validation_error_count() - errors_before;
        if (errors > 0) return fail(std::to_string(errors) + " validation errors during the draw");
        return image;
    } catch (const std::exception& e) {
        // Failures raised through need, and any other exception, become a failed Result.
        return fail(e.what());
    }
}

}  // namespace zinth::test
