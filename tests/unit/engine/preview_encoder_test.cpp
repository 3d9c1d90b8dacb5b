/*
 * Tests the path that turns captured RGBA frames into JPEG previews. First preview_size is checked
 * against a table, then the PreviewEncoder fixture pushes frames through a bounded channel into
 * encode_preview_frames and reads the shared preview slot it writes. Frames come from halves, are
 * decoded back with TurboJPEG and are compared per channel with a tolerance, because JPEG is
 * lossy. The fixture queues every frame and drops the sender before running the encoder on the
 * test thread, so a test sees the final state once run returns.
 */
#include "renderer/preview_encoder.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <limits>

#include "log_capture.hpp"
#include "shared_state_setup.hpp"
#include "temp_dir.hpp"

namespace zinth::engine::renderer {
namespace {

// Widths above 720 become 720, with the height scaled, rounded half up and kept at least 1; e.g.
// 4096x2160 gives 2160*720/4096 = 379.69, so 380; 2160x1 gives 0.33, which rounds to 0 and is
// raised to 1; 1x70000 stays as it is because only the width is capped.
TEST(PreviewSize, AtMost720WideWithTheHeightRoundedHalfAwayFromZero) {
    struct Case {
        std::uint32_t width, height;
        PreviewSize expected;
    };
    const Case cases[] = {
        {1280, 720, {720, 405}},   {1920, 1080, {720, 405}}, {1280, 800, {720, 450}},
        {4096, 2160, {720, 380}},  {640, 360, {640, 360}},   {100, 37, {100, 37}},
        {1440, 1, {720, 1}},       // 0.5 rounds up
        {2160, 1, {720, 1}},       // 0.33 rounds down, then at least 1
        {1, 70000, {1, 70000}},    {7200, 5, {720, 1}},       // 0.5 rounds up
    };
    for (const Case& c : cases) {
        // Streaming the size into the message names the failing case.
        EXPECT_EQ(preview_size(c.width, c.height), c.expected) << c.width << " x " << c.height;
    }
}

// Rows are packed with 3 bytes per pixel and no padding, which matches the pitch of 0 passed to
// tjDecompress2.
struct DecodedJpeg {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::array<int, 3> at(int x, int y) const {
        // Pixel (x, y) starts at (y*width + x)*3; the size_t cast keeps the product out of int
        // range, and there is no bounds check.
        const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// When decompression fails the result is reset to empty, so the size assertions fail instead of
// reading stale pixels; a failed header read allocates nothing.
DecodedJpeg decode(const std::vector<std::uint8_t>& jpeg) {
    DecodedJpeg out;
    tjhandle handle = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling, &colourspace) ==
        0) {
        out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
        // Pitch 0 makes TurboJPEG use width*3 bytes a row, and the output is plain RGB.
        if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) != 0)
            out = {};
    }
    tjDestroy(handle);
    return out;
}

// Left half pure red, right half pure blue, alpha 0 everywhere (alpha must not matter).
CapturedFrame halves(std::uint32_t width, std::uint32_t height) {
    // Zero-filled, so green and alpha stay 0 and only red and blue are set below.
    CapturedFrame frame{std::vector<std::uint8_t>(std::size_t{4} * width * height), width, height};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &frame.rgba[(std::size_t{y} * width + x) * 4];
            // With an odd width the middle column goes to the blue half, because width/2 rounds
            // down.
            p[0] = x < width / 2 ? 255 : 0;
            p[2] = x < width / 2 ? 0 : 255;
        }
    }
    return frame;
}

void expect_near(std::array<int, 3> got, std::array<int, 3> want, const char* where) {
    // A tolerance of 24 per channel absorbs JPEG error; callers sample well away from the red/blue
    // edge.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 24) << where << " channel " << i;
}

struct PreviewEncoder : ::testing::Test {
    test::TempDir dir;
    state::SharedState shared = test::make_shared_state(dir.path(), {.initial = protocol::ControlState{}});
    test::LogCapture logs;

    // Runs the encoder over `frames` until the channel closes, on this thread.
    void run(std::vector<CapturedFrame> frames, channel::Sender<SpentPixels> spent = {}) {
        // A capacity of one more than the frame count lets every try_send succeed while nothing
        // drains the channel.
        auto [sender, receiver] = channel::bounded<CapturedFrame>(frames.size() + 1);
        for (CapturedFrame& frame : frames) ASSERT_TRUE(sender.try_send(std::move(frame)));
        { auto gone = std::move(sender); }
        encode_preview_frames(std::move(receiver), shared, std::move(spent));
    }

    state::PreviewFrame preview() const { return shared.preview->copy(); }
};

TEST_F(PreviewEncoder, ScalesWideFramesTo720AndKeepsTheColours) {
    run({halves(1280, 720)});
    const state::PreviewFrame frame = preview();
    // Starting from a fresh shared state, one encoded frame gives sequence 1.
    EXPECT_EQ(frame.sequence, 1u);
    const DecodedJpeg image = decode(*frame.jpeg);
    ASSERT_EQ(image.width, 720);
    ASSERT_EQ(image.height, 405);
    // At 720 wide the edge falls at x=360, so x=100 and x=620 lie deep inside each half.
    expect_near(image.at(100, 200), {255, 0, 0}, "left");
    expect_near(image.at(620, 200), {0, 0, 255}, "right");
    // A clean encode logs nothing under the renderer's target.
    for (const log::Event& e : logs.events()) EXPECT_NE(e.target, "zinth_engine::renderer") << e.message;
}

TEST_F(PreviewEncoder, HandsEncodedBuffersBackWhileThereIsRoom) {
    std::vector<CapturedFrame> frames;
    frames.push_back(halves(64, 32));
    frames.push_back(halves(64, 32));
    // The address of the first frame's storage identifies which buffer comes back.
    const std::uint8_t* storage = frames[0].rgba.data();
    // With capacity 1 only one spent buffer fits, so the second hand-back fails.
    auto [spent, returned] = channel::bounded<SpentPixels>(1);
    run(std::move(frames), std::move(spent));
    // Both frames are still encoded even though one buffer could not be returned.
    EXPECT_EQ(preview().sequence, 2u);
    auto back = returned.try_recv();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data(), storage);  // the second found the slot taken and was let go
    EXPECT_FALSE(returned.try_recv());
}

TEST_F(PreviewEncoder, SmallFramesStayUnscaledAndLongerBuffersAreAccepted) {
    CapturedFrame frame = halves(100, 30);
    // 17 extra 0xAB bytes follow the pixels; only width*height*4 bytes are read, so the tail does
    // not change the picture.
    frame.rgba.resize(frame.rgba.size() + 17, 0xAB);
    run({std::move(frame)});
    const DecodedJpeg image = decode(*preview().jpeg);
    EXPECT_EQ(image.width, 100);
    EXPECT_EQ(image.height, 30);
    expect_near(image.at(10, 15), {255, 0, 0}, "left");
}

TEST_F(PreviewEncoder, FramesWithTooFewBytesAreDroppedWithAWarningAndTheNextIsEncoded) {
    CapturedFrame short_frame = halves(64, 32);
    // One byte short of 64*32*4 = 8192.
    short_frame.rgba.pop_back();
    // 4 * 4294967295 * 4294967295 is past 64-bit range, so the byte count cannot be formed without
    // overflow, and this frame is expected to be refused like the short one.
    CapturedFrame overflowing{std::vector<std::uint8_t>(16), std::numeric_limits<std::uint32_t>::max(),
                              std::numeric_limits<std::uint32_t>::max()};
    run({std::move(short_frame), std::move(overflowing), halves(64, 32)});
    const auto warnings = logs.with_message("GPU preview frame had an invalid byte count");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].target, "zinth_engine::renderer");
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_TRUE(warnings[0].fields.empty());
    // Only the third frame is encoded; dropped frames do not advance the sequence.
    EXPECT_EQ(preview().sequence, 1u);
    EXPECT_EQ(decode(*preview().jpeg).width, 64);
}

TEST_F(PreviewEncoder, TheSequenceSaturatesAtTheLargestValue) {
    // Starting one below the maximum means two encodes would pass it.
    shared.preview->write([](state::PreviewFrame& p) { p.sequence = std::numeric_limits<std::uint64_t>::max() - 1; });
    run({halves(16, 16), halves(32, 16)});
    // The second encode holds at the maximum instead of wrapping to 0.
    EXPECT_EQ(preview().sequence, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(decode(*preview().jpeg).width, 32);  // the newest frame is the one kept
}

}  // namespace
}  // namespace zinth::engine::renderer
