/*
 * Tests the GPU wrapper on a real device through the shared GpuHarness. Most cases upload an input
 * texture, render one full-screen draw with the cover vertex shader and the probe fragment shader
 * into a target of a chosen format, and read the pixels back as floats with image->at(x, y). Other
 * cases use the device directly: fresh textures that read as zero, textures dropped with writes
 * still pending, buffer mapping that completes only in poll, and Debug assertions on misused
 * passes. validation_error_count is a free counter, so each test that reads it compares it with an
 * earlier value or with zero.
 */
#include "gpu/gpu.hpp"
#include "gpu_harness.hpp"
#include "zinth/protocol/assert.hpp"

#include "cover_vert.spv.h"
#include "probe_frag.spv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using zinth::gpu::TextureFormat;
using zinth::test::Binding;
using zinth::test::Draw;
using zinth::test::GpuHarness;
using zinth::test::Image;

// Uniform block for the probe shader, made of two vec4s. The tests expect color plus the sampled
// texel when scale.z is 0, and fragment x, y and the instance index when scale.z is 1; scale.xy is
// set to the target size.
struct Probe {
    float color[4];
    float scale[4];
};

// Row-major RGBA floats, top row first: red is x/8, green y/4, blue 0 and alpha 0.5. Every value
// is a multiple of 1/8 and exact in half floats, and ramp(4, 3) gives 48 floats.
std::vector<float> ramp(std::uint32_t width, std::uint32_t height) {
    std::vector<float> rgba;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            rgba.insert(rgba.end(), {0.125f * static_cast<float>(x), 0.25f * static_cast<float>(y), 0.0f, 0.5f});
        }
    }
    return rgba;
}

// Binds the probe uniform at group 0 binding 0, the input texture at group 1 binding 0 and a
// linear sampler at group 1 binding 1; the input handle is moved into its binding.
Draw probe_draw(const Probe& probe, zinth::gpu::Texture input, TextureFormat format, std::uint32_t w, std::uint32_t h) {
    Draw draw;
    draw.vertex = cover_vert_spv;
    draw.fragment = probe_frag_spv;
    draw.width = w;
    draw.height = h;
    draw.format = format;
    draw.bindings = {Binding::uniform_of(0, 0, probe), Binding::texture_of(1, 0, std::move(input)),
                     Binding::linear_sampler(1, 1)};
    return draw;
}

// A linear sampler read at a pixel's centre must return that texel unblended, and row 0 of the
// upload must land at y = 0 of the image. All sums stay multiples of 1/8, so exact comparisons
// hold through the half-float target.
TEST(GpuHarness, SamplesInputTexelsAtPixelCentresTopRowFirst) {
    GpuHarness& gpu = GpuHarness::get();
    const std::vector<float> pixels = ramp(4, 3);
    for (TextureFormat input_format : {TextureFormat::Rgba16Float, TextureFormat::Rgba32Float}) {
        auto input = gpu.texture(4, 3, input_format, pixels);
        ASSERT_TRUE(input) << input.error().what();
        Probe probe{{0.25f, 0.5f, 1.5f, 0.25f}, {4, 3, 0, 0}};
        auto image = gpu.render(probe_draw(probe, *input, TextureFormat::Rgba16Float, 4, 3));
        ASSERT_TRUE(image) << image.error().what();
        for (std::uint32_t y = 0; y < 3; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) {
                auto p = image->at(x, y);
                // For example, pixel (3, 2) expects 0.25 + 0.375 = 0.625 in red and 0.5 + 0.5 =
                // 1.0 in green, and alpha is 0.25 + 0.5.
                EXPECT_FLOAT_EQ(p[0], 0.25f + 0.125f * static_cast<float>(x)) << x << "," << y;
                EXPECT_FLOAT_EQ(p[1], 0.5f + 0.25f * static_cast<float>(y)) << x << "," << y;
                EXPECT_FLOAT_EQ(p[2], 1.5f);
                EXPECT_FLOAT_EQ(p[3], 0.75f);
            }
        }
    }
}

TEST(GpuHarness, FragmentCoordinatesAreTopLeftPixelCentresAndInstanceReachesTheShader) {
    GpuHarness& gpu = GpuHarness::get();
    std::vector<float> zeros(2 * 2 * 4, 0.0f);
    auto input = gpu.texture(2, 2, TextureFormat::Rgba16Float, zeros);
    ASSERT_TRUE(input);
    // scale.z = 1 selects the coordinate output, and the 32-bit float target keeps values such as
    // 4.5 exact.
    Draw draw = probe_draw({{0, 0, 0, 1}, {5, 3, 1, 0}}, *input, TextureFormat::Rgba32Float, 5, 3);
    draw.first_instance = 13;
    auto image = gpu.render(draw);
    ASSERT_TRUE(image) << image.error().what();
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) {
            auto p = image->at(x, y);
            EXPECT_FLOAT_EQ(p[0], static_cast<float>(x) + 0.5f);
            EXPECT_FLOAT_EQ(p[1], static_cast<float>(y) + 0.5f);
            // The instance index of 13 arrives in blue, which shows that first_instance reaches
            // the shader.
            EXPECT_FLOAT_EQ(p[2], 13.0f);
        }
    }
}

// The shader writes linear 0.2 in red. A Unorm target stores it as it is, while both sRGB targets
// store the encoded value; the readback returns that value without decoding, with channels back in
// RGBA order for the BGRA target.
TEST(GpuHarness, EightBitTargetsStoreLinearOrSrgbEncodedValues) {
    GpuHarness& gpu = GpuHarness::get();
    std::vector<float> zeros(2 * 2 * 4, 0.0f);
    auto input = gpu.texture(2, 2, TextureFormat::Rgba8UnormSrgb, zeros);
    ASSERT_TRUE(input);
    const float linear = 0.2f;
    // Upper branch of the sRGB encoding, which applies because 0.2 is far above its linear
    // cut-off: 0.2^(1/2.4) ≈ 0.5114, times 1.055 minus 0.055 ≈ 0.4845, about 123.5 of 255.
    const float srgb = 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
    struct Case {
        TextureFormat format;
        float expected;
    };
    for (Case c : {Case{TextureFormat::Rgba8Unorm, linear}, Case{TextureFormat::Rgba8UnormSrgb, srgb},
                   Case{TextureFormat::Bgra8UnormSrgb, srgb}}) {
        auto image = gpu.render(probe_draw({{linear, 0, 1, 1}, {2, 2, 0, 0}}, *input, c.format, 2, 2));
        ASSERT_TRUE(image) << image.error().what();
        auto p = image->at(1, 1);
        // 0.6/255 covers rounding to the nearest 8-bit step, which is half a step either way, plus
        // a little.
        EXPECT_NEAR(p[0], c.expected, 0.6f / 255.0f) << zinth::gpu::format_name(c.format);
        EXPECT_FLOAT_EQ(p[1], 0.0f);
        EXPECT_FLOAT_EQ(p[2], 1.0f);
        EXPECT_FLOAT_EQ(p[3], 1.0f);
    }
}

// A texture that was never written reads back as all zeros; CopySrc is in its usage so the harness
// can copy it out.
TEST(GpuHarness, NewTexturesReadAsTransparentBlack) {
    GpuHarness& gpu = GpuHarness::get();
    auto texture = gpu.device().create_texture({.label = "Fresh",
                                                .width = 3,
                                                .height = 2,
                                                .format = TextureFormat::Rgba8UnormSrgb,
                                                .usage = zinth::gpu::TextureUsage::TextureBinding |
                                                         zinth::gpu::TextureUsage::CopySrc});
    ASSERT_TRUE(texture);
    auto image = gpu.read(*texture);
    ASSERT_TRUE(image);
    for (float v : image->rgba) EXPECT_EQ(v, 0.0f);
}

// A texture written and dropped before anything was submitted: the queue writes that name it
// still run, and only then is it destroyed.
TEST(GpuHarness, TextureDroppedBeforeItsWritesAreSubmittedOutlivesThem) {
    GpuHarness& gpu = GpuHarness::get();
    // Taken as a baseline so that only errors raised by this test count.
    const std::uint64_t errors_before = zinth::gpu::validation_error_count();
    for (int i = 0; i < 3; ++i) {
        auto texture = gpu.device().create_texture({.label = "Dropped",
                                                    .width = 4,
                                                    .height = 4,
                                                    .format = TextureFormat::Rgba8UnormSrgb,
                                                    .usage = zinth::gpu::TextureUsage::TextureBinding |
                                                             zinth::gpu::TextureUsage::CopyDst});
        ASSERT_TRUE(texture);
        // 4 × 4 pixels at 4 bytes each; the 16 passed below is the byte count of one row.
        std::vector<std::byte> pixels(4 * 4 * 4, std::byte{0x7f});
        // Each texture goes out of scope at the end of its iteration while this write is still
        // only queued.
        gpu.queue().write_texture(*texture, pixels, 16);
    }
    // poll(true) is where pending work completes, as the mapping test below shows.
    gpu.device().poll(true);
    // A further upload confirms that the device still takes work after the dropped textures.
    auto kept = gpu.texture(1, 1, TextureFormat::Rgba8Unorm, std::vector<float>{0.5f, 0.5f, 0.5f, 1.0f});
    ASSERT_TRUE(kept);
    EXPECT_EQ(zinth::gpu::validation_error_count(), errors_before);
}

// map_async only queues the request: its callback waits for poll, and a second request on a buffer
// that already has one pending fails with Error at once.
TEST(GpuBuffer, MappingCompletesOnlyInPollAndRefusesASecondRequest) {
    GpuHarness& gpu = GpuHarness::get();
    auto buffer = gpu.device().create_buffer({.label = "Map Test",
                                              .size = 256,
                                              .usage = zinth::gpu::BufferUsage::MapRead |
                                                       zinth::gpu::BufferUsage::CopyDst});
    ASSERT_TRUE(buffer);
    int calls = 0;
    zinth::gpu::MapStatus status = zinth::gpu::MapStatus::Error;
    buffer->map_async(zinth::gpu::MapMode::Read, [&](zinth::gpu::MapStatus s) {
        ++calls;
        status = s;
    });
    EXPECT_EQ(calls, 0);
    // Starts at Success so that the check proves the callback ran, synchronously, with Error.
    zinth::gpu::MapStatus second = zinth::gpu::MapStatus::Success;
    buffer->map_async(zinth::gpu::MapMode::Read, [&](zinth::gpu::MapStatus s) { second = s; });
    EXPECT_EQ(second, zinth::gpu::MapStatus::Error);
    gpu.device().poll(true);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, zinth::gpu::MapStatus::Success);
    // Once the mapping completes, the whole 256-byte buffer is visible, and a buffer that nothing
    // wrote to holds zeros.
    ASSERT_EQ(buffer->mapped_range().size(), 256u);
    for (std::byte b : buffer->mapped_range()) EXPECT_EQ(b, std::byte{0});
    buffer->unmap();
    // unmap drops the range, so it reads as empty afterwards.
    EXPECT_TRUE(buffer->mapped_range().empty());
    // This compares with 0 instead of a baseline, so any validation error raised earlier in the
    // run also fails this check.
    EXPECT_EQ(zinth::gpu::validation_error_count(), 0u);
}

// Runs `step` in a pass over a small target, with nothing set yet.
void in_a_pass(const std::function<void(zinth::gpu::RenderPass&)>& step) {
    const zinth::gpu::Device& device = GpuHarness::get().device();
    // The target allows only RenderAttachment use, and each .value() assumes its create call
    // succeeds.
    zinth::gpu::Texture target = device
                                     .create_texture({.label = "Test Target",
                                                      .width = 4,
                                                      .height = 4,
                                                      .format = TextureFormat::Rgba16Float,
                                                      .usage = zinth::gpu::TextureUsage::RenderAttachment})
                                     .value();
    zinth::gpu::CommandEncoder encoder = device.create_command_encoder("Test Encoder").value();
    // The label "Test Pass" set here is the one the second assertion message quotes.
    zinth::gpu::RenderPass pass = encoder.begin_render_pass({.label = "Test Pass", .target = target.create_view().value()});
    step(pass);
}

// Misuses of a pass are faults of the renderer, which Debug builds stop at; the child that dies
// starts afresh (threadsafe style), since the device runs threads of its own.
TEST(GpuRenderPassDeathTest, ABindGroupPastFourOrADrawWithoutAPipelineAborts) {
    // Without assertions these misuses would not abort, so the test is skipped.
    if (!ZINTH_ASSERTS_ENABLED) GTEST_SKIP() << "assertions are compiled out of this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // MAX_BIND_GROUPS is the first index past the valid ones.
    EXPECT_DEATH(in_a_pass([](zinth::gpu::RenderPass& pass) { pass.set_bind_group(zinth::gpu::MAX_BIND_GROUPS, {}); }),
                 "bind group index past");
    // A draw with no pipeline set aborts, and the message names the pass by its label.
    EXPECT_DEATH(in_a_pass([](zinth::gpu::RenderPass& pass) { pass.draw(3, 1); }), "draw without a pipeline in Test Pass");
}

}  // namespace
