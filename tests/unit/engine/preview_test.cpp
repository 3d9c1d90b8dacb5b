/*
 * Tests PreviewReadback, which copies a program texture into a mappable GPU buffer on every sixth
 * frame and sends the unpadded RGBA bytes through a channel. The fixture builds textures from a
 * fixed picture, and frame() runs one render-loop step in the renderer's order: let the GPU finish
 * if asked, poll to collect a finished mapping, record capture, submit, then begin_map only if a
 * copy was recorded. TearDown fails a test that raised GPU validation errors. The cases cover row
 * padding, the BGRA swap, captures skipped while a mapping is pending, resizes, a full channel and
 * buffer reuse.
 */
#include "renderer/preview.hpp"

#include <gtest/gtest.h>

#include "gpu_harness.hpp"

namespace zinth::engine::renderer {
namespace {

using gpu::TextureFormat;

// Each channel uses a different formula, wrapped mod 256 by the cast, so swapped channels or
// shifted rows change the bytes.
std::uint8_t red_of(std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>(x * 3 + y); }
std::uint8_t green_of(std::uint32_t, std::uint32_t y) { return static_cast<std::uint8_t>(y * 7 + 1); }
std::uint8_t blue_of(std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>(x + y * 5 + 2); }

// The expected RGBA bytes of the test picture, shifted by `seed` so two pictures differ.
std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // The seed shifts red and blue only, wrapping mod 256; alpha is always 255.
            rgba.insert(rgba.end(), {static_cast<std::uint8_t>(red_of(x, y) + seed), green_of(x, y),
                                     static_cast<std::uint8_t>(blue_of(x, y) + seed), 255});
        }
    }
    return rgba;
}

struct ReadbackFixture : ::testing::Test {
    test::GpuHarness& gpu = test::GpuHarness::get();
    // A snapshot taken when the fixture is built, so TearDown counts only the errors this test
    // raised.
    std::uint64_t validation_errors = gpu::validation_error_count();

    void TearDown() override { EXPECT_EQ(gpu::validation_error_count(), validation_errors); }

    // A program texture holding `picture` (stored in the format's own byte order).
    gpu::Texture program(std::uint32_t width, std::uint32_t height, TextureFormat format, std::uint8_t seed = 0) {
        const std::vector<std::uint8_t> bytes = picture(width, height, seed);
        std::vector<float> rgba(bytes.size());
        // The harness takes float RGBA, so each byte is passed as byte/255.
        for (std::size_t i = 0; i < bytes.size(); ++i) rgba[i] = static_cast<float>(bytes[i]) / 255.0f;
        auto texture = gpu.texture(width, height, format, rgba);
        EXPECT_TRUE(texture) << (texture ? "" : texture.error().what());
        // On failure the EXPECT has already recorded the error; a default Texture lets the test go
        // on and fail at its checks.
        return texture ? *texture : gpu::Texture{};
    }

    // One drawn frame as the renderer runs it: collect, record the capture at the end of the
    // frame's commands, submit, start the mapping. With `settle` the GPU first finishes what was
    // submitted, so a pending mapping is ready to be collected.
    bool frame(PreviewReadback& readback, const gpu::Texture& texture, bool settle = true, bool collect = true) {
        // poll(true) waits for submitted work, so a pending mapping can complete before
        // readback.poll collects it.
        if (settle) gpu.device().poll(true);
        if (collect) readback.poll();
        auto encoder = gpu.device().create_command_encoder("Test Frame Encoder");
        EXPECT_TRUE(encoder);
        const bool copied = readback.capture(*encoder, texture);
        gpu.queue().submit(encoder->finish());
        // The mapping starts only after the copy's commands are submitted, and only in a frame
        // that recorded one.
        if (copied) readback.begin_map();
        return copied;
    }

    // Returns the frame_counter value of each frame in which capture recorded a copy.
    std::vector<std::uint32_t> copies_over(PreviewReadback& readback, const gpu::Texture& texture, int frames) {
        std::vector<std::uint32_t> at;
        for (int i = 0; i < frames; ++i)
            if (frame(readback, texture)) at.push_back(readback.frame_counter());
        return at;
    }
};

TEST_F(ReadbackFixture, EverySixthFrameArrivesAsRgbaRowsWithoutTheRowPadding) {
    struct Case {
        TextureFormat format;
        std::uint32_t width, height, pitch;
        bool swap;
    };
    // The pitch is width*4 rounded up to a multiple of 256: 100*4 = 400 becomes 512, 64*4 = 256
    // stays, 128*4 = 512 needs no padding; BGRA formats set the swap.
    const Case cases[] = {
        {TextureFormat::Rgba8Unorm, 100, 3, 512, false},  // 400 bytes a row, padded to 512
        {TextureFormat::Rgba8UnormSrgb, 64, 2, 256, false},
        {TextureFormat::Bgra8UnormSrgb, 100, 3, 512, true},
        {TextureFormat::Bgra8Unorm, 128, 2, 512, true},  // no gap between rows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(gpu::format_name(c.format) + std::string(" ") + std::to_string(c.width));
        auto [sender, frames] = channel::bounded<CapturedFrame>(4);
        auto readback = PreviewReadback::create(gpu.device(), sender, c.width, c.height, c.format);
        ASSERT_TRUE(readback) << readback.error().what();
        EXPECT_EQ(readback->padded_bytes_per_row(), c.pitch);
        EXPECT_EQ(readback->buffer().size(), std::uint64_t{c.pitch} * c.height);
        EXPECT_EQ(readback->buffer().label(), "Program Preview Readback");
        EXPECT_EQ(readback->swap_red_blue(), c.swap);

        const gpu::Texture texture = program(c.width, c.height, c.format);
        // Over 13 frames copies happen at counts 6 and 12; frame 13's poll collects the second
        // one.
        EXPECT_EQ(copies_over(*readback, texture, 13), (std::vector<std::uint32_t>{6, 12}));
        for (int n = 0; n < 2; ++n) {
            auto got = frames.try_recv();
            ASSERT_TRUE(got) << "frame " << n;
            EXPECT_EQ(got->width, c.width);
            EXPECT_EQ(got->height, c.height);
            // Each row was copied without its padding and BGRA bytes were put back in RGBA order,
            // so the bytes equal the source picture.
            EXPECT_EQ(got->rgba, picture(c.width, c.height));
        }
        EXPECT_FALSE(frames.try_recv());
        EXPECT_FALSE(readback->map_pending());
    }
}

TEST_F(ReadbackFixture, ACaptureDueWhileTheMappingIsPendingIsSkippedNotDeferred) {
    auto [sender, frames] = channel::bounded<CapturedFrame>(4);
    auto readback = PreviewReadback::create(gpu.device(), sender, 16, 4, TextureFormat::Rgba8Unorm);
    ASSERT_TRUE(readback);
    const gpu::Texture texture = program(16, 4, TextureFormat::Rgba8Unorm);
    EXPECT_EQ(copies_over(*readback, texture, 6), (std::vector<std::uint32_t>{6}));
    // Without settling or collecting, the mapping from frame 6 stays pending, and frame 12, though
    // due, records no copy.
    for (int i = 7; i <= 12; ++i) EXPECT_FALSE(frame(*readback, texture, false, false)) << "frame " << i;
    EXPECT_TRUE(readback->map_pending());
    // The next copy comes at 18, not at a late 12 or 13: the count kept running through the
    // skipped frames, and the first frame here collects the pending mapping.
    EXPECT_EQ(copies_over(*readback, texture, 6), (std::vector<std::uint32_t>{18}));
    EXPECT_TRUE(frames.try_recv());
}

TEST_F(ReadbackFixture, AResizeWhileAMappingIsPendingDiscardsItAndRestartsTheCount) {
    auto [sender, frames] = channel::bounded<CapturedFrame>(4);
    auto readback = PreviewReadback::create(gpu.device(), sender, 100, 3, TextureFormat::Bgra8UnormSrgb);
    ASSERT_TRUE(readback);
    const gpu::Texture before = program(100, 3, TextureFormat::Bgra8UnormSrgb);
    EXPECT_EQ(copies_over(*readback, before, 6), (std::vector<std::uint32_t>{6}));
    ASSERT_TRUE(readback->map_pending());

    // 40*4 = 160 bytes pad to 256; the pending mapping is dropped and the count starts again from
    // 0.
    readback->resize(40, 5, TextureFormat::Rgba8Unorm);
    EXPECT_FALSE(readback->map_pending());
    EXPECT_EQ(readback->frame_counter(), 0u);
    EXPECT_EQ(readback->padded_bytes_per_row(), 256u);
    EXPECT_EQ(readback->buffer().size(), 256u * 5);
    EXPECT_FALSE(readback->swap_red_blue());

    const gpu::Texture after = program(40, 5, TextureFormat::Rgba8Unorm, 9);
    // Seven frames after the reset give one copy at 6, collected on the seventh.
    EXPECT_EQ(copies_over(*readback, after, 7), (std::vector<std::uint32_t>{6}));
    auto got = frames.try_recv();
    ASSERT_TRUE(got);  // the only frame is the one taken at the new size
    EXPECT_EQ(got->width, 40u);
    EXPECT_EQ(got->height, 5u);
    EXPECT_EQ(got->rgba, picture(40, 5, 9));
    EXPECT_FALSE(frames.try_recv());
}

TEST_F(ReadbackFixture, AFrameThatFindsTheEncoderBusyIsDropped) {
    // A channel of capacity 1, so one undrained frame fills it.
    auto [sender, frames] = channel::bounded<CapturedFrame>(1);
    auto readback = PreviewReadback::create(gpu.device(), sender, 8, 2, TextureFormat::Rgba8Unorm);
    ASSERT_TRUE(readback);
    const gpu::Texture first = program(8, 2, TextureFormat::Rgba8Unorm, 1);
    const gpu::Texture second = program(8, 2, TextureFormat::Rgba8Unorm, 2);
    // Seven frames: the copy at 6 is collected at 7 and fills the channel.
    copies_over(*readback, first, 7);
    // The count carries on from 7, so the next copy is at 12; it is collected at 13 and dropped
    // because the channel is full.
    EXPECT_EQ(copies_over(*readback, second, 6), (std::vector<std::uint32_t>{12}));
    auto got = frames.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rgba, picture(8, 2, 1));
    EXPECT_FALSE(frames.try_recv());
    // The mapping is released even though its frame could not be sent.
    EXPECT_FALSE(readback->map_pending());
}

// The render thread fills buffers the encoder handed back rather than fresh ones.
TEST_F(ReadbackFixture, BuffersTheEncoderHandsBackAreFilledAgain) {
    auto [sender, frames] = channel::bounded<CapturedFrame>(1);
    auto [spent, returned] = channel::bounded<SpentPixels>(1);
    // The returned receiver lets the readback take buffers back from the encoder side.
    auto readback = PreviewReadback::create(gpu.device(), sender, 8, 2, TextureFormat::Rgba8Unorm, std::move(returned));
    ASSERT_TRUE(readback);
    copies_over(*readback, program(8, 2, TextureFormat::Rgba8Unorm, 1), 7);
    auto first = frames.try_recv();
    ASSERT_TRUE(first);
    const std::uint8_t* storage = first->rgba.data();
    // Sending the vector itself hands its heap storage back.
    ASSERT_TRUE(spent.try_send(std::move(first->rgba)));

    copies_over(*readback, program(8, 2, TextureFormat::Rgba8Unorm, 2), 6);
    auto second = frames.try_recv();
    ASSERT_TRUE(second);
    // The same data pointer shows the handed-back buffer was refilled rather than replaced by a
    // new allocation.
    EXPECT_EQ(second->rgba.data(), storage);
    EXPECT_EQ(second->rgba, picture(8, 2, 2));
}

}  // namespace
}  // namespace zinth::engine::renderer
