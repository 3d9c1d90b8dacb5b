/*
 * Checks that the renderer's media slots follow the clip each layer asks for, and that decoded
 * frames reach the GPU and the source shader. SplitClipLibrary runs ffmpeg to make a one-second
 * clip and opens a library over it. layers_playing turns a list of clip ids into layer states for
 * sync_media_sources. The first test reads each slot's decoder, clip_id and ready fields and
 * counts log messages across several syncs. The second test polls upload_media_frames until slot 0
 * is ready, checks the texture it leaves, then draws with the sources shaders and samples the two
 * colour bands.
 */
#include <chrono>
#include <cstdint>  // before the generated SPIR-V headers, which use uint32_t

#include "renderer/media_layers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>

#include "core/child_process.hpp"
#include "gpu_harness.hpp"
#include "log_capture.hpp"
#include "sanitizers.hpp"
#include "shader_reference.hpp"
#include "sources_frag.spv.h"
#include "sources_vert.spv.h"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace zinth::engine::renderer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The frame size the ffmpeg filter in SplitClipLibrary produces ("size=32x24"). The slot, texture
// and render checks compare against these, so both places must change together.
constexpr std::uint32_t CLIP_WIDTH = 32;
constexpr std::uint32_t CLIP_HEIGHT = 24;

// A library holding "clip-split": red over blue, 32 × 24, one second at 10 frames per second.
struct SplitClipLibrary {
    // Declared before library, so library is destroyed first and the folder it scans outlives it
    // (members are destroyed in reverse order).
    test::TempDir data;
    std::optional<media::MediaLibrary> library;

    SplitClipLibrary() {
        fs::create_directories(data / "Media");
        // The file name holds "--", which the library splits into id "clip-split" and name
        // "split.mp4", the id the tests ask for. drawbox fills rows 0–11, the top half of 24, red
        // over the blue background. Ten frames result from -t 1 at rate 10.
        child::Command command{"ffmpeg",
                               {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "color=c=blue:size=32x24:rate=10,drawbox=x=0:y=0:w=32:h=12:color=red:t=fill", "-t", "1",
                                "-c:v", "mpeg4", "-q:v", "2", "-y", (data / "Media" / "clip-split--split.mp4").string()},
                               child::Stream::Null,
                               child::Stream::Null};
        // If the run does not start, or ffmpeg exits non-zero, the constructor throws, and the
        // test fails before any slot is touched.
        auto made = child::run(command, zinth::test::scaled(std::chrono::minutes(2)));
        if (!made || !made->status.success()) throw std::runtime_error("ffmpeg could not generate the split clip");
        auto opened = media::MediaLibrary::open(data.path());
        if (!opened) throw std::runtime_error(opened.error().what());
        library.emplace(std::move(*opened));
    }
};

// Builds all LAYER_COUNT states and sets active_clip only on the first clips.size() layers. The
// rest stay default-constructed.
std::vector<protocol::LayerState> layers_playing(std::vector<std::optional<std::string>> clips) {
    std::vector<protocol::LayerState> layers(protocol::LAYER_COUNT);
    for (std::size_t i = 0; i < clips.size(); ++i) layers[i].active_clip = clips[i];
    return layers;
}

// The frame of a decoder that is running, taken from its channel.
bool frame_arrives(MediaLayerRuntime& slot) {
    // A slot without a decoder returns false at once. Otherwise recv_for waits up to the scaled
    // WAIT_LIMIT, so one call checks both that a decoder exists and that it is producing.
    return slot.decoder && slot.decoder->frames.recv_for(zinth::test::scaled(zinth::test::WAIT_LIMIT)).has_value();
}

TEST(MediaLayers, SlotsFollowTheActiveClips) {
    SplitClipLibrary media;
    test::LogCapture logs;
    MediaLayers slots;
    auto started = [&] { return logs.with_message("video decoder started").size(); };
    auto missing = [&] { return logs.with_message("requested media clip is missing").size(); };

    // There are four layers: a "gen:" id, a clip present in the library, an id absent from it, and
    // an empty layer. Only the library clip gets a decoder. The "gen:" layer keeps its id without
    // one, and the absent clip logs one warning naming it.
    sync_media_sources(slots, layers_playing({"gen:plasma-field", "clip-split", "clip-gone", std::nullopt}),
                       *media.library);
    EXPECT_FALSE(slots[0].decoder);
    EXPECT_EQ(slots[0].clip_id, "gen:plasma-field");
    ASSERT_TRUE(slots[1].decoder);
    EXPECT_EQ(slots[1].clip_id, "clip-split");
    EXPECT_FALSE(slots[2].decoder);
    EXPECT_FALSE(slots[3].clip_id);
    // This is an ASSERT, so that indexing [0] on the next line never runs on an empty result.
    ASSERT_EQ(missing(), 1u);
    auto warning = logs.with_message("requested media clip is missing")[0];
    EXPECT_EQ(warning.target, "zinth_engine::renderer");
    EXPECT_EQ(test::field_text(warning, "clip_id"), "clip-gone");
    EXPECT_TRUE(frame_arrives(slots[1]));

    // The same clips again change nothing: no restart, no second warning. The same clip on a
    // second layer runs a decoder of its own.
    slots[1].ready = true;
    // ready was set by hand on slot 1. Clearing a clip resets ready, as the last step shows, so
    // ready still being true here means the decoder was kept and not restarted. A started count of
    // 2 is slot 1's first start plus the new decoder on slot 4, which asks for the same clip.
    sync_media_sources(slots, layers_playing({"gen:plasma-field", "clip-split", "clip-gone", std::nullopt, "clip-split"}),
                       *media.library);
    EXPECT_TRUE(slots[1].ready);
    EXPECT_TRUE(frame_arrives(slots[1]));
    EXPECT_TRUE(frame_arrives(slots[4]));
    EXPECT_EQ(started(), 2u);
    EXPECT_EQ(missing(), 1u);

    // Another id and back warns again; clearing and switching to a generator stop the decoders.
    sync_media_sources(slots, layers_playing({"gen:plasma-field", std::nullopt, "clip-other", std::nullopt, "gen:plasma-field"}),
                       *media.library);
    // Slot 2 moves to "clip-other" and then back to "clip-gone", and each sync warns, so the
    // missing count goes from 1 to 3. A warning follows each change of requested id, not each
    // distinct id.
    sync_media_sources(slots, layers_playing({"gen:plasma-field", std::nullopt, "clip-gone", std::nullopt, "gen:plasma-field"}),
                       *media.library);
    EXPECT_EQ(missing(), 3u);
    EXPECT_FALSE(slots[1].decoder);
    EXPECT_FALSE(slots[1].ready);
    EXPECT_FALSE(slots[1].clip_id);
    EXPECT_FALSE(slots[4].decoder);
    EXPECT_EQ(slots[4].clip_id, "gen:plasma-field");
    EXPECT_TRUE(logs.with_message("could not create video decoder").empty());
}

TEST(MediaLayers, DecodedFramesReachTheSourceShader) {
    // Skipped under ThreadSanitizer, for the reason held in LAVAPIPE_TEARDOWN_RACE.
    if (test::UNDER_THREAD_SANITIZER) GTEST_SKIP() << test::LAVAPIPE_TEARDOWN_RACE;
    SplitClipLibrary media;
    auto& gpu = test::GpuHarness::get();
    MediaLayers slots;
    // Every slot starts with a 2×2 placeholder. The upload is expected to give slot 0 a clip-sized
    // texture that keeps the label and format. Slot 1 has no clip, so it stays 2 wide.
    for (MediaLayerRuntime& slot : slots) {
        auto placeholder = gpu.device().create_texture({.label = "Live Media Texture",
                                                        .width = 2,
                                                        .height = 2,
                                                        .format = gpu::TextureFormat::Rgba8UnormSrgb,
                                                        .usage = gpu::TextureUsage::TextureBinding |
                                                                 gpu::TextureUsage::CopyDst});
        ASSERT_TRUE(placeholder) << placeholder.error().what();
        slot.texture = *placeholder;
    }

    sync_media_sources(slots, layers_playing({"clip-split"}), *media.library);
    bool replaced = false;
    // The upload call sits left of ||, so it runs on every poll. OR-ing into replaced keeps a true
    // from an earlier poll, because ready may only turn true on a later call than the one that
    // replaced the texture.
    ASSERT_TRUE(test::wait_until([&] {
        replaced = upload_media_frames(slots, gpu.device(), gpu.queue()) || replaced;
        return slots[0].ready;
    }));
    EXPECT_TRUE(replaced);
    EXPECT_EQ(slots[0].width, CLIP_WIDTH);
    EXPECT_EQ(slots[0].height, CLIP_HEIGHT);
    EXPECT_EQ(slots[0].texture.width(), CLIP_WIDTH);
    EXPECT_EQ(slots[0].texture.label(), "Live Media Texture");
    EXPECT_EQ(slots[0].texture.format(), gpu::TextureFormat::Rgba8UnormSrgb);
    EXPECT_EQ(slots[1].texture.width(), 2u);

    // Later frames of the same size go into the texture there is.
    slots[0].ready = false;
    bool replaced_again = false;
    // ready was cleared by hand above. The next frame has the same 32×24 size and is copied into
    // the texture already there, so no call in this loop reports a replacement.
    ASSERT_TRUE(test::wait_until([&] {
        replaced_again = upload_media_frames(slots, gpu.device(), gpu.queue()) || replaced_again;
        return slots[0].ready;
    }));
    EXPECT_FALSE(replaced_again);

    // The media path of the source shader shows the frame: red above, blue below.
    test::shader_ref::Uniforms u{};
    // The render target, the frame and these uniform sizes are all 32×24. The clip therefore maps
    // one to one onto the output, and the red and blue halves land on known rows.
    u.time_resolution = {0.0f, float(CLIP_WIDTH), float(CLIP_HEIGHT), 1.0f};
    u.layer_controls[0] = {1.0f, 1.0f, float(CLIP_WIDTH) / float(CLIP_HEIGHT), 0.0f};
    u.layer_transforms[0] = {0.0f, 0.0f, 1.0f, 0.0f};
    test::Draw draw;
    draw.vertex = std::span<const std::uint32_t>(sources_vert_spv, std::size(sources_vert_spv));
    draw.fragment = std::span<const std::uint32_t>(sources_frag_spv, std::size(sources_frag_spv));
    draw.bindings.push_back(test::Binding::uniform_of(0, 0, u));
    // Set 1 binds the eight slot textures at bindings 0–7 and the linear sampler at 8. The loop
    // reads slots[0] to slots[7], so it needs at least eight slots.
    for (std::uint32_t i = 0; i < 8; ++i) draw.bindings.push_back(test::Binding::texture_of(1, i, slots[i].texture));
    draw.bindings.push_back(test::Binding::linear_sampler(1, 8));
    draw.width = CLIP_WIDTH;
    draw.height = CLIP_HEIGHT;
    auto image = gpu.render(draw);
    ASSERT_TRUE(image) << image.error().what();

    // Compares each RGBA channel within 0.08, because the frames are lossy mpeg4 and do not decode
    // to exact colours.
    auto near = [](std::array<float, 4> got, std::array<float, 4> want) {
        for (int c = 0; c < 4; ++c)
            if (std::abs(got[c] - want[c]) > 0.08f) return false;
        return true;
    };
    // Rows 2 and 8 lie in the red band (rows 0–11), and rows 15 and 21 lie in the blue band. All
    // of them are kept clear of the edge at row 12, where linear filtering blends the two colours.
    // Columns 2, 16 and 29 span the width.
    for (std::uint32_t y : {2u, 8u}) {
        for (std::uint32_t x : {2u, 16u, 29u}) EXPECT_TRUE(near(image->at(x, y), {1, 0, 0, 1})) << x << "," << y;
    }
    for (std::uint32_t y : {15u, 21u}) {
        for (std::uint32_t x : {2u, 16u, 29u}) EXPECT_TRUE(near(image->at(x, y), {0, 0, 1, 1})) << x << "," << y;
    }
}

}  // namespace
}  // namespace zinth::engine::renderer
