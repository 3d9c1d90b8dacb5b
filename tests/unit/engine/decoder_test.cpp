/*
 * Exercises VideoDecoder::spawn and the frames channel that its thread fills. Spawn itself fails
 * only on bad sizes; every later problem (no ffmpeg, an undecodable file) shows as the channel
 * closing, plus log events. Clips come either from probing a real file or from sized_clip, which
 * sets a size by hand. PathOverride points the tool search at an empty directory or at wrapper
 * scripts, so a test decides which ffmpeg runs. It then reads back that process's arguments and
 * PID to check the command line and that dropping the decoder kills and reaps it.
 */
#include "media/decoder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>

#include "log_capture.hpp"
#include "media/probe.hpp"
#include "media_clips.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace zinth::engine::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::MediaClip;

// The shared limit of a wait for what is to happen: a loaded machine may take seconds for one
// frame, and no test asserts how fast anything is.
const std::chrono::milliseconds DEADLINE = zinth::test::scaled(zinth::test::WAIT_LIMIT);

// gtest's ASSERT macros cannot return a value from a helper, so a probe failure becomes an
// exception, which fails the calling test.
MediaClip generated_clip(std::string id) {
    auto clip = probe(test::test_clip(), id, "testsrc.mp4");
    if (!clip) throw std::runtime_error(clip.error().what());
    return *clip;
}

// Never probed: only id, name, path and size are set, so spawn sees exactly the dimensions passed
// in. The default path names no file.
MediaClip sized_clip(std::uint32_t width, std::uint32_t height, std::string path = "/nonexistent.mp4") {
    MediaClip clip;
    clip.id = "clip-sized";
    clip.name = "sized.mp4";
    clip.path = std::move(path);
    clip.width = width;
    clip.height = height;
    return clip;
}

// The channel closes without a frame: the thread ended before producing one.
bool ends_without_frame(VideoDecoder& decoder) {
    // A timeout gives some error other than Disconnected, so a decoder that hangs without closing
    // fails this check rather than passing it.
    auto frame = decoder.frames.recv_for(DEADLINE);
    return !frame && frame.error() == channel::RecvError::Disconnected;
}

// Signal 0 sends nothing and only tests that the process exists. ESRCH comes only once the child
// has been waited for, because an unreaped zombie still exists.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Each entry under /proc/self/task is one thread of this process; its comm file holds the thread's
// name on one line.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// Returns 0 for a missing field. std::get throws if the field holds another type, so a wrongly
// typed field fails the test through the exception.
std::uint64_t unsigned_field(const log::Event& event, std::string_view name) {
    for (const auto& f : event.fields)
        if (f.name == name) return std::get<std::uint64_t>(f.value);
    return 0;
}

TEST(VideoDecoder, SizeChecks) {
    struct Case {
        std::uint32_t width, height;
        const char* error;
    };
    // Each side must lie in 1..8192. The length check comes first: 2^31 × 2^31 × 4 bytes is 2^64,
    // which overflows, whereas 2^31 × (2^31 − 1) × 4 is 2^64 − 2^33, which fits and so reaches the
    // dimension check.
    const Case cases[] = {
        {8193, 4320, "unsupported video dimensions 8193x4320"},
        {0, 48, "unsupported video dimensions 0x48"},
        {64, 0, "unsupported video dimensions 64x0"},
        {4320, 8193, "unsupported video dimensions 4320x8193"},
        // The frame length check comes first.
        {1u << 31, 1u << 31, "video dimensions exceed addressable memory"},
        {4294967295u, 4294967295u, "video dimensions exceed addressable memory"},
        {1u << 31, (1u << 31) - 1, "unsupported video dimensions 2147483648x2147483647"},
    };
    for (const Case& c : cases) {
        auto decoder = VideoDecoder::spawn(sized_clip(c.width, c.height));
        ASSERT_FALSE(decoder) << c.width << "x" << c.height;
        EXPECT_EQ(decoder.error().what(), c.error);
        // One link in the chain: the size error comes back unwrapped.
        EXPECT_EQ(decoder.error().chain().size(), 1u);
    }

    // The largest size is accepted; with no ffmpeg to run, the thread ends without a frame.
    test::TempDir empty;
    // With the tool search pointed at an empty directory, 8192x8192 passes the checks and spawn
    // succeeds; the missing ffmpeg shows only as the channel closing.
    test::PathOverride no_tools(empty.path());
    auto largest = VideoDecoder::spawn(sized_clip(8192, 8192));
    ASSERT_TRUE(largest) << largest.error().what();
    EXPECT_TRUE(ends_without_frame(*largest));
}

TEST(VideoDecoder, DeliversWholeFramesOfTheProbedSizeInALoop) {
    test::LogCapture logs;
    MediaClip clip = generated_clip("x");
    ASSERT_EQ(clip.width, 64u);
    ASSERT_EQ(clip.height, 48u);
    auto decoder = VideoDecoder::spawn(clip);
    ASSERT_TRUE(decoder) << decoder.error().what();

    // The clip holds 10 pictures; its first one must come round again.
    std::vector<std::vector<std::uint8_t>> seen;
    bool looped = false;
    // Stops at the first repeat of frame 0. With 10 pictures that repeat is frame 11. The cap of
    // 40 ends the loop if no repeat comes, and the byte comparison relies on each decode of a
    // picture giving the same bytes.
    while (!looped && seen.size() < 40) {
        auto frame = decoder->frames.recv_for(DEADLINE);
        ASSERT_TRUE(frame) << "no frame after " << seen.size();
        ASSERT_EQ(frame->width, 64u);
        ASSERT_EQ(frame->height, 48u);
        // 64 × 48 × 4 = 12288 bytes: four bytes a pixel with no row padding.
        ASSERT_EQ(frame->pixels.size(), 64u * 48u * 4u);
        looped = !seen.empty() && frame->pixels == seen.front();
        seen.push_back(std::move(frame->pixels));
    }
    EXPECT_TRUE(looped);
    EXPECT_GE(seen.size(), 10u);
    // Frames 0 and 1 differ, so a decoder repeating one picture cannot pass the loop check by
    // matching frame 0 at once.
    EXPECT_NE(seen[0], seen[1]);
    // Opaque RGBA: every fourth byte is alpha.
    for (std::size_t i = 3; i < seen[0].size(); i += 4) ASSERT_EQ(seen[0][i], 255);

    auto names = thread_names();
    // The name is built from the clip id "x"; at 15 characters the whole name fits what Linux
    // keeps for a thread's name.
    EXPECT_NE(std::find(names.begin(), names.end(), "zinth-decoder-x"), names.end());

    auto started = logs.with_message("video decoder started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].target, "zinth_engine::media");
    EXPECT_EQ(test::field_text(started[0], "clip"), "testsrc.mp4");
    EXPECT_EQ(unsigned_field(started[0], "width"), 64u);
    EXPECT_EQ(unsigned_field(started[0], "height"), 48u);
    // No stop message while frames still flow.
    EXPECT_TRUE(logs.with_message("video decoder stopped producing frames").empty());
}

// The frames come from the stream the clip was probed on, the default one that a player shows,
// not the first one: each is one whole blue picture of the probed size.
TEST(VideoDecoder, DecodesTheStreamAPlayerShows) {
    auto clip = probe(test::two_stream_clip(), "two", "two-streams.mp4");
    ASSERT_TRUE(clip) << clip.error().what();
    auto decoder = VideoDecoder::spawn(*clip);
    ASSERT_TRUE(decoder) << decoder.error().what();
    for (int i = 0; i < 3; ++i) {
        auto frame = decoder->frames.recv_for(DEADLINE);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->pixels.size(), 640u * 480u * 4u);
        for (std::size_t p = 0; p < frame->pixels.size(); p += 4) {
            // Byte p is red and p + 2 is blue in RGBA order, so every pixel of all three frames
            // must be strongly blue.
            ASSERT_LT(frame->pixels[p], 60) << "pixel " << p / 4 << " of frame " << i;
            ASSERT_GT(frame->pixels[p + 2], 200) << "pixel " << p / 4 << " of frame " << i;
        }
    }
}

// Every shape comes out as a player shows it: upright, with square pixels, from the stream a
// player picks, with its alpha; the record's size is exactly the size of every frame.
TEST(VideoDecoder, DeliversEveryShapeAsAPlayerShowsIt) {
    for (const test::ClipShape& shape : test::clip_shapes()) {
        SCOPED_TRACE(shape.file_name);
        auto clip = probe(shape.file(), "shape", shape.file_name);
        ASSERT_TRUE(clip) << clip.error().what();
        EXPECT_EQ(clip->width, shape.width);
        EXPECT_EQ(clip->height, shape.height);
        auto decoder = VideoDecoder::spawn(*clip);
        ASSERT_TRUE(decoder) << decoder.error().what();
        for (int i = 0; i < 2; ++i) {
            auto frame = decoder->frames.recv_for(DEADLINE);
            // ADD_FAILURE and break instead of ASSERT, because ASSERT would return from the whole
            // test and skip the remaining shapes.
            if (!frame) {
                ADD_FAILURE() << "no frame " << i;
                break;
            }
            EXPECT_EQ(frame->width, clip->width);
            EXPECT_EQ(frame->height, clip->height);
            const test::Picture picture{frame->width, frame->height, std::move(frame->pixels)};
            for (const test::Sample& sample : shape.samples)
                EXPECT_TRUE(test::shows(picture, sample, true)) << "frame " << i << " at " << sample.x << "," << sample.y;
        }
    }
}

TEST(VideoDecoder, RunsFfmpegWithItsArgumentsAndDroppingKillsAndReapsIt) {
    test::TempDir tools;
    const fs::path pid_file = tools / "pid";
    const fs::path args_file = tools / "args";
    // The wrapper writes its PID, which exec keeps for the real ffmpeg, then writes each argument
    // on its own line, then runs the real ffmpeg with the same arguments.
    test::write_script(tools.path(), "ffmpeg",
                       "echo $$ > '" + pid_file.string() + "'\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                           args_file.string() + "'\nexec '" + test::program_path("ffmpeg").string() + "' \"$@\"");
    // A pass-through ffprobe, so both tools resolve from the tools directory while the override
    // holds.
    test::write_script(tools.path(), "ffprobe", "exec '" + test::program_path("ffprobe").string() + "' \"$@\"");
    test::LogCapture logs;
    // Probed before the override, so probing uses the real tools and leaves no entry in the args
    // file.
    MediaClip clip = generated_clip("clip-kill");
    std::optional<VideoDecoder> decoder;
    {
        // The override ends once a frame has arrived, by which time ffmpeg has been started
        // through the wrapper.
        test::PathOverride wrapped(tools.path());
        auto spawned = VideoDecoder::spawn(clip);
        ASSERT_TRUE(spawned) << spawned.error().what();
        // Held in an optional so reset() can drop the decoder at a chosen point.
        decoder.emplace(std::move(*spawned));
        ASSERT_TRUE(decoder->frames.recv_for(DEADLINE));
    }

    std::vector<std::string> args;
    std::ifstream in(args_file);
    for (std::string line; std::getline(in, line);) args.push_back(line);
    // Compared as a whole vector, so order counts too. The scale filter carries the probed 64x48,
    // and rawvideo in rgba on pipe:1 gives the bare frame bytes the channel delivers.
    const std::vector<std::string> expected = {
        "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file", "-format_whitelist",
        "mov,mp4,m4a,matroska,webm,avi", "-stream_loop", "-1", "-re", "-i", clip.path, "-map", "0:v:0",
        "-an", "-sn", "-dn", "-vf", "scale=64:48", "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"};
    EXPECT_EQ(args, expected);

    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // ffmpeg still runs before the drop.
    EXPECT_FALSE(reaped(pid));

    // The drop joins the thread, which has reaped ffmpeg by then.
    decoder.reset();
    // No stop warning: killing ffmpeg during the drop is not logged as a failure to produce
    // frames.
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(logs.with_message("video decoder stopped producing frames").empty());
    EXPECT_TRUE(logs.with_message("could not start FFmpeg decoder").empty());
}

TEST(VideoDecoder, DroppingItWhileFfmpegIsSilentKillsFfmpegToEndTheWait) {
    test::TempDir tools;
    const fs::path pid_file = tools / "pid";
    // An ffmpeg that never writes a byte: the thread waits in its read until ffmpeg dies.
    test::write_script(tools.path(), "ffmpeg",
                       "echo $$ > '" + pid_file.string() + "'\nexec '" + test::program_path("sleep").string() + "' 600");
    test::LogCapture logs;
    std::optional<VideoDecoder> decoder;
    {
        test::PathOverride wrapped(tools.path());
        auto spawned = VideoDecoder::spawn(sized_clip(64, 48));
        ASSERT_TRUE(spawned) << spawned.error().what();
        decoder.emplace(std::move(*spawned));
        // Checking for a non-empty file avoids reading a PID file the shell has created but not
        // yet written.
        ASSERT_TRUE(test::wait_until(
            [&] { return logs.count("video decoder started") == 1 && fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    }
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);

    // reset returns only once the thread's read has ended, and that needs ffmpeg dead; the reap
    // check then confirms the drop also waited on it.
    decoder.reset();
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(logs.with_message("video decoder stopped producing frames").empty());
}

TEST(VideoDecoder, MissingFfmpegWarnsOnceAndNoFrameArrives) {
    // Probed before the override takes the tools away.
    MediaClip clip = generated_clip("clip-missing");
    test::TempDir empty;
    test::LogCapture logs;
    test::PathOverride no_tools(empty.path());
    auto decoder = VideoDecoder::spawn(clip);
    ASSERT_TRUE(decoder) << decoder.error().what();
    EXPECT_TRUE(ends_without_frame(*decoder));

    auto warnings = logs.with_message("could not start FFmpeg decoder");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(test::field_text(warnings[0], "clip"), "testsrc.mp4");
    // The error text is the system's message for a program that cannot be found.
    EXPECT_EQ(test::field_text(warnings[0], "error"), "No such file or directory");
    // No start message: it is logged only after ffmpeg has been launched.
    EXPECT_TRUE(logs.with_message("video decoder started").empty());
}

TEST(VideoDecoder, UndecodableFileStopsAfterStarting) {
    test::TempDir dir;
    // ffmpeg does start on this file, so "started" comes first, but it never delivers a whole
    // 64x48 frame.
    std::ofstream(dir / "broken.mp4") << "not a video at all";
    test::LogCapture logs;
    auto decoder = VideoDecoder::spawn(sized_clip(64, 48, (dir / "broken.mp4").string()));
    ASSERT_TRUE(decoder) << decoder.error().what();
    EXPECT_TRUE(ends_without_frame(*decoder));

    auto events = logs.events();
    std::vector<std::string> messages;
    // Only the media target counts, so events from other parts do not disturb the expected order.
    for (const auto& e : events)
        if (e.target == "zinth_engine::media") messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"video decoder started", "video decoder stopped producing frames"}));
    auto stopped = logs.with_message("video decoder stopped producing frames");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(test::field_text(stopped[0], "error"), "failed to fill whole buffer");
    // The clip is named by the record's name, not its path.
    EXPECT_EQ(test::field_text(stopped[0], "clip"), "sized.mp4");
}

}  // namespace
}  // namespace zinth::engine::media
