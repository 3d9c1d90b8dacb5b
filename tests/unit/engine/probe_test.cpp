/*
 * Tests the media probe. clip_from_probe_json turns ffprobe JSON into a MediaClip, parse_rate and
 * validate_dimensions are checked directly, and probe runs the tool as a child process. The JSON
 * tests cover which stream is described, its shape after rotation and pixel aspect ratio, the
 * fallbacks to zero for duration and frame rate, and exact error chains. The process tests run the
 * real ffprobe and ffmpeg on a small clip, and put fake ffprobe scripts first on PATH through
 * PathOverride to check the fixed arguments, the deadline, exit statuses, signals, stderr trimming
 * and a missing tool.
 */
#include "media/probe.hpp"

#include <chrono>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <unistd.h>

#include "core/child_process.hpp"
#include "media_clips.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace zinth::engine::media {
namespace {

namespace fs = std::filesystem;

Result<protocol::MediaClip> from_json(const std::string& json) {
    // Path, id and name are fixed so each case varies only the JSON; the thumbnail URL is expected
    // to come from the id.
    return clip_from_probe_json(json, "/media/clip-1--a.mp4", "clip-1", "a.mp4");
}

// E.g. stream_json("\"width\":2", "null") yields {"streams":[{"width":2}],"format":null}; an empty
// format leaves the member out.
std::string stream_json(const std::string& members, const std::string& format = "") {
    std::string json = "{\"streams\":[{" + members + "}]";
    if (!format.empty()) json += ",\"format\":" + format;
    return json + "}";
}

TEST(Probe, ReadsTheFirstStream) {
    // Neither stream has a disposition, so the 1920x1080 one wins over the 1x1 one by size; index,
    // codec_type, tags and programs are ignored, and the stream's duration 12.5 is used over the
    // format's 99.
    auto clip = from_json(R"({"programs":[],"streams":[{"index":0,"codec_name":"h264",
        "codec_type":"video","width":1920,"height":1080,"avg_frame_rate":"30000/1001",
        "duration":"12.5","tags":{"x":1}},{"codec_name":"other","width":1,"height":1}],
        "format":{"duration":"99","size":"1"}})");
    ASSERT_TRUE(clip) << clip.error().what();
    EXPECT_EQ(clip->id, "clip-1");
    EXPECT_EQ(clip->name, "a.mp4");
    EXPECT_EQ(clip->path, "/media/clip-1--a.mp4");
    EXPECT_EQ(clip->width, 1920u);
    EXPECT_EQ(clip->height, 1080u);
    EXPECT_EQ(clip->fps, 30000.0f / 1001.0f);
    EXPECT_EQ(clip->duration_seconds, 12.5);
    EXPECT_EQ(clip->codec, "h264");
    EXPECT_EQ(clip->thumbnail_url, "/media/thumbnails/clip-1.jpg");

    // A null format is accepted; with no codec, rate or duration the clip gets "unknown", 0 and 0.
    auto minimal = from_json(stream_json(R"("width":640,"height":480)", "null"));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->codec, "unknown");
    EXPECT_EQ(minimal->fps, 0.0f);
    EXPECT_EQ(minimal->duration_seconds, 0.0);

    // The array form of the records is read too.
    auto arrays = from_json(R"([[["vp9",320,240,"25/1",null,null,null,null,null]],["4"]])");
    ASSERT_TRUE(arrays) << arrays.error().what();
    EXPECT_EQ(arrays->codec, "vp9");
    EXPECT_EQ(arrays->fps, 25.0f);
    EXPECT_EQ(arrays->duration_seconds, 4.0);
}

// The record describes the stream a player shows, as it shows it: of the video streams that are
// not cover art, the largest of those marked default, else the largest; turned upright; pixels
// made square (the width scaled, rounded to even).
TEST(Probe, DescribesTheStreamAPlayerShowsInItsDisplayedShape) {
    struct Case {
        std::string streams;  // the members of "streams"
        std::uint32_t width, height;
        // Cases that do not name a codec expect "unknown".
        std::string codec = "unknown";
    };
    const std::string small = R"({"codec_name":"small","width":320,"height":240)";
    const std::string main = R"({"codec_name":"main","width":1920,"height":1080)";
    // Among non-cover-art streams, the largest default wins, else the largest; attached_pic
    // excludes even a large default. Rotations of ±90 or 270 swap the sides, while -180 and 45 do
    // not. The width is scaled by the aspect ratio and made even: 720*64/45 = 1024, 1440*4/3 =
    // 1920, 99*3/2 = 148.5 gives 148, and 1*1/4 = 0.25 gives 2. Scaling comes before rotation
    // (1024x576, then 576x1024), and a zero, N/A or x:0 ratio is ignored.
    const Case cases[] = {
        {small + R"(,"disposition":{"default":0}},)" + main + R"(,"disposition":{"default":1}})", 1920, 1080, "main"},
        {small + R"(,"disposition":{"default":1}},)" + main + R"(,"disposition":{"default":0}})", 320, 240, "small"},
        {small + "}," + main + "}", 1920, 1080, "main"},
        {small + R"(,"disposition":{"default":1}},)" + main + "}," +
             R"({"codec_name":"hd","width":1280,"height":720,"disposition":{"default":1}})",
         1280, 720, "hd"},
        {R"({"codec_name":"mjpeg","width":3000,"height":3000,"disposition":{"default":1,"attached_pic":1}},)" + small + "}",
         320, 240, "small"},
        {R"({"width":1280,"height":720,"side_data_list":[{"rotation":90}]})", 720, 1280},
        {R"({"width":1280,"height":720,"side_data_list":[{"rotation":-90}]})", 720, 1280},
        {R"({"width":1280,"height":720,"side_data_list":[{},{"rotation":270.0}]})", 720, 1280},
        {R"({"width":1280,"height":720,"side_data_list":[{"rotation":-180}]})", 1280, 720},
        {R"({"width":1280,"height":720,"side_data_list":[{"rotation":45}]})", 1280, 720},
        {R"({"width":720,"height":576,"sample_aspect_ratio":"64:45"})", 1024, 576},
        {R"({"width":720,"height":576,"sample_aspect_ratio":"16:15"})", 768, 576},
        {R"({"width":1440,"height":1080,"sample_aspect_ratio":"4:3"})", 1920, 1080},
        {R"({"width":99,"height":100,"sample_aspect_ratio":"3:2"})", 148, 100},
        {R"({"width":720,"height":576,"sample_aspect_ratio":"64:45","side_data_list":[{"rotation":-90}]})", 576, 1024},
        {R"({"width":1,"height":1,"sample_aspect_ratio":"1:1"})", 1, 1},
        {R"({"width":1,"height":1,"sample_aspect_ratio":"1:4"})", 2, 1},
        {R"({"width":720,"height":576,"sample_aspect_ratio":"0:1"})", 720, 576},
        {R"({"width":720,"height":576,"sample_aspect_ratio":"N/A"})", 720, 576},
        {R"({"width":720,"height":576,"sample_aspect_ratio":"64:0"})", 720, 576},
    };
    for (const Case& c : cases) {
        auto clip = from_json(R"({"streams":[)" + c.streams + "]}");
        ASSERT_TRUE(clip) << c.streams << " " << clip.error().what();
        EXPECT_EQ(clip->width, c.width) << c.streams;
        EXPECT_EQ(clip->height, c.height) << c.streams;
        EXPECT_EQ(clip->codec, c.codec) << c.streams;
    }

    // Only cover art is no video; a displayed size out of range is refused like a stored one.
    for (const auto& [streams, error] : {std::pair<std::string, std::string>{
                                             R"({"width":64,"height":64,"disposition":{"attached_pic":1}})",
                                             "media has no video stream"},
                                         {R"({"width":8192,"height":100,"sample_aspect_ratio":"2:1"})",
                                          "unsupported video dimensions 16384x100"}}) {
        // 8192 at 2:1 becomes 16384 wide, so the limit is checked on the displayed size.
        auto refused = from_json(R"({"streams":[)" + streams + "]}");
        ASSERT_FALSE(refused) << streams;
        EXPECT_EQ(refused.error().what(), error);
    }
}

TEST(Probe, DurationAndFrameRateFallBackToZero) {
    struct Case {
        std::string stream;  // extra members of the stream
        std::string format;
        double duration;
        float fps;
    };
    // A stream duration is used first; the format's is used only when the stream's is absent or
    // null, so "N/A" gives 0. Negative, infinite, NaN, zero, space-led and out-of-range durations
    // give 0, while "+2.5e1" is read as 25. A rate must have a slash and lie in range: 1000/1 is
    // kept, but 2000/1 and negative rates give 0.
    const Case cases[] = {
        {"", R"({"duration":"8.04"})", 8.04, 0.0f},
        {R"("duration":"N/A")", R"({"duration":"8.04"})", 0.0, 0.0f},
        {R"("duration":null)", R"({"duration":"3"})", 3.0, 0.0f},
        {R"("duration":"-3")", "", 0.0, 0.0f},
        {R"("duration":"inf")", "", 0.0, 0.0f},
        {R"("duration":"nan")", "", 0.0, 0.0f},
        {R"("duration":"0")", "", 0.0, 0.0f},
        {R"("duration":" 2")", "", 0.0, 0.0f},
        {R"("duration":"1e400")", "", 0.0, 0.0f},
        {R"("duration":"+2.5e1")", "", 25.0, 0.0f},
        {"", R"({"size":"7"})", 0.0, 0.0f},
        {R"("avg_frame_rate":"0/0")", "", 0.0, 0.0f},
        {R"("avg_frame_rate":"25/1")", "", 0.0, 25.0f},
        {R"("avg_frame_rate":"30")", "", 0.0, 0.0f},
        {R"("avg_frame_rate":"2000/1")", "", 0.0, 0.0f},
        {R"("avg_frame_rate":"1000/1")", "", 0.0, 1000.0f},
        {R"("avg_frame_rate":"-25/1")", "", 0.0, 0.0f},
        {R"("avg_frame_rate":"inf/1")", "", 0.0, 0.0f},
    };
    for (const Case& c : cases) {
        std::string members = R"("width":64,"height":48)" + (c.stream.empty() ? "" : "," + c.stream);
        auto clip = from_json(stream_json(members, c.format));
        ASSERT_TRUE(clip) << members << " " << clip.error().what();
        EXPECT_EQ(clip->duration_seconds, c.duration) << members << " " << c.format;
        EXPECT_EQ(clip->fps, c.fps) << members;
    }
    // "-0" is not below zero, so it keeps its sign bit instead of becoming the positive zero
    // fallback.
    auto negative_zero = from_json(stream_json(R"("width":64,"height":48,"duration":"-0")"));
    ASSERT_TRUE(negative_zero);
    EXPECT_TRUE(std::signbit(negative_zero->duration_seconds));
}

// Chains run outermost first: a JSON reader failure gives exactly two entries, the fixed context
// plus the reader's own text, and every other error gives one.
TEST(Probe, ErrorTexts) {
    struct Case {
        std::string json;
        std::vector<std::string> chain;  // outermost first; the reader's own text is not fixed
    };
    const std::string json_error = "parse ffprobe JSON";
    // The reader is strict: widths given as a string, a float, a negative or past 32 bits are
    // refused, a numeric duration is refused, duplicate keys at any level are refused, and so are
    // trailing text, a top-level array or string, and empty input.
    const Case cases[] = {
        {R"({"streams":[]})", {"media has no video stream"}},
        {R"({"format":{"duration":"1"}})", {json_error, "missing field `streams`"}},
        {R"({"streams":null})", {json_error}},
        {R"({"streams":[{"width":640}]})", {"video height missing"}},
        {R"({"streams":[{"height":480}]})", {"video width missing"}},
        {R"({"streams":[{}]})", {"video width missing"}},
        {R"({"streams":[{"width":8193,"height":1080}]})", {"unsupported video dimensions 8193x1080"}},
        {R"({"streams":[{"width":0,"height":720}]})", {"unsupported video dimensions 0x720"}},
        {R"({"streams":[{"width":"640","height":480}]})", {json_error}},
        {R"({"streams":[{"width":640.0,"height":480}]})", {json_error}},
        {R"({"streams":[{"width":-1,"height":480}]})", {json_error}},
        {R"({"streams":[{"width":4294967296,"height":480}]})", {json_error}},
        {R"({"streams":[{"width":64,"height":48,"duration":12.5}]})", {json_error}},
        {R"({"streams":[{"width":64,"width":64,"height":48}]})", {json_error, "duplicate field `width`"}},
        {R"({"streams":[],"streams":[]})", {json_error, "duplicate field `streams`"}},
        {R"({"streams":[],"format":{"duration":"1","duration":"2"}})", {json_error}},
        {R"({"streams":[]} x)", {json_error}},
        {R"([])", {json_error}},
        {R"("streams")", {json_error}},
        {"", {json_error}},
    };
    for (const Case& c : cases) {
        auto clip = from_json(c.json);
        ASSERT_FALSE(clip) << c.json;
        const auto& chain = clip.error().chain();
        ASSERT_GE(chain.size(), c.chain.size()) << c.json;
        for (std::size_t i = 0; i < c.chain.size(); ++i) EXPECT_EQ(chain[i], c.chain[i]) << c.json;
        // Every case lists at least one entry, so front() is valid.
        if (c.chain.front() == json_error) {
            EXPECT_EQ(chain.size(), 2u) << c.json;
        } else {
            EXPECT_EQ(chain.size(), 1u) << c.json;
        }
    }
}

TEST(Probe, ParseRateAndDimensions) {
    struct Rate {
        const char* text;
        std::optional<float> rate;
    };
    // A rate needs exactly one slash with a number on each side and no whitespace; zero, negative
    // and NaN denominators and hex numbers are refused, while exponents, Infinity and negative
    // numerators are accepted.
    for (const Rate& r : {Rate{"30000/1001", 30000.0f / 1001.0f}, Rate{"25/1", 25.0f},
                          Rate{"0/1", 0.0f}, Rate{"-5/2", -2.5f}, Rate{"1/3/4", std::nullopt},
                          Rate{"0/0", std::nullopt}, Rate{"1/-1", std::nullopt},
                          Rate{"1/nan", std::nullopt}, Rate{"30", std::nullopt},
                          Rate{"/1", std::nullopt}, Rate{"1/", std::nullopt},
                          Rate{" 1/2", std::nullopt}, Rate{"1/2 ", std::nullopt},
                          Rate{"1e1/2", 5.0f}, Rate{"Infinity/2", INFINITY},
                          Rate{"0x10/1", std::nullopt}, Rate{"1/1e-50", std::nullopt}}) {
        EXPECT_EQ(parse_rate(r.text), r.rate) << r.text;
    }
    // NaN never compares equal, so the NaN numerator is checked apart.
    EXPECT_TRUE(std::isnan(*parse_rate("nan/1")));

    struct Size {
        std::uint32_t w, h;
        bool ok;
    };
    // Each side must lie in 1..8192 inclusive, and the error names both sides as given.
    for (const Size& s : {Size{1, 1, true}, Size{8192, 8192, true}, Size{0, 720, false},
                          Size{1280, 0, false}, Size{8193, 4320, false}, Size{4320, 8193, false},
                          Size{4294967295u, 1, false}}) {
        auto valid = validate_dimensions(s.w, s.h);
        EXPECT_EQ(valid.has_value(), s.ok) << s.w << "x" << s.h;
        if (!s.ok) {
            EXPECT_EQ(valid.error().what(), "unsupported video dimensions " + std::to_string(s.w) +
                                                "x" + std::to_string(s.h));
        }
    }
}

TEST(Probe, RunsTheRealProbeTool) {
    const fs::path& file = test::test_clip();
    // The sample clip is expected as 64x48 mpeg4 at 10 fps, about 1 s long, with the path kept as
    // passed.
    auto clip = probe(file, "id", "name");
    ASSERT_TRUE(clip) << clip.error().what();
    EXPECT_EQ(clip->width, 64u);
    EXPECT_EQ(clip->height, 48u);
    EXPECT_EQ(clip->fps, 10.0f);
    EXPECT_NEAR(clip->duration_seconds, 1.0, 0.05);
    EXPECT_EQ(clip->codec, "mpeg4");
    EXPECT_EQ(clip->path, file.string());

    test::TempDir dir;
    fs::path text = dir / "text.mp4";
    // A text file under a clip extension is rejected by the tool itself.
    std::ofstream(text) << "no video here";
    auto rejected = probe(text, "id", "text.mp4");
    ASSERT_FALSE(rejected);
    // The tool's reason, without the path and the component address it puts in front of it.
    const std::string& error = rejected.error().what();
    EXPECT_TRUE(error.starts_with("ffprobe rejected text.mp4: ")) << error;
    EXPECT_GT(error.size(), std::string("ffprobe rejected text.mp4: ").size()) << error;
    EXPECT_EQ(error.find(dir.path().string()), std::string::npos) << error;
    EXPECT_EQ(error.find(" @ 0x"), std::string::npos) << error;
    // The trimmed reason is the whole chain, a single entry.
    EXPECT_EQ(rejected.error().chain().size(), 1u);

    // An audio-only file has no video stream to select.
    fs::path audio = dir / "tone.mkv";
    // lavfi's sine source writes an audio-only file, so probing finds no video stream.
    child::Command make{"ffmpeg",
                        {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                         "sine=duration=0.2", "-y", audio.string()}};
    ASSERT_TRUE(child::run(make, test::scaled(std::chrono::minutes(2))));
    auto silent = probe(audio, "id", "name");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().what(), "media has no video stream");
}

// A text file named like a clip may hold a playlist or a list of other files: the tool reads only
// local files of the accepted containers, so it neither waits on a live playlist's segments nor
// takes another file's video for this one.
TEST(Probe, ListsInsideAFileAreNeverFollowed) {
    test::TempDir dir;
    std::ofstream(dir / "show.mp4") << test::LIVE_PLAYLIST;
    std::ofstream(dir / "list.mp4") << "ffconcat version 1.0\nfile '" << test::test_clip().string() << "'\n";
    for (const char* name : {"show.mp4", "list.mp4"}) {
        auto rejected = probe(dir / name, "id", name);
        ASSERT_FALSE(rejected) << name;
        // Both lists are refused by the tool, so each error carries only the file name after the
        // fixed prefix.
        EXPECT_TRUE(rejected.error().what().starts_with(std::string("ffprobe rejected ") + name + ": "))
            << rejected.error().what();
    }
}

TEST(Probe, AToolThatNeverAnswersIsKilledAtTheDeadline) {
    test::TempDir tools;
    // exec replaces the shell with sleep, so the sleeping process is the child that the deadline
    // ends.
    test::write_script(tools.path(), "ffprobe", "exec '" + test::program_path("sleep").string() + "' 100");
    test::PathOverride path(tools.path());
    // The 300 ms deadline appears in the message as 0.3 s.
    auto rejected = probe("/m/a.mp4", "id", "a.mp4", std::chrono::milliseconds(300));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().what(), "ffprobe rejected a.mp4: no answer within 0.3 s");
}

TEST(Probe, RelativeNameWithLeadingDashIsAFile) {
    test::TempDir dir;
    // A name that starts with a dash must still be read as a file, not taken as an option.
    fs::copy_file(test::test_clip(), dir / "-version.mp4");
    fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    auto clip = probe("-version.mp4", "id", "name");
    // The working directory is restored before the ASSERT, so a failure cannot return early and
    // leave it changed.
    fs::current_path(previous);
    ASSERT_TRUE(clip) << clip.error().what();
    EXPECT_EQ(clip->path, "-version.mp4");
    EXPECT_EQ(clip->width, 64u);
}

TEST(Probe, FixedArgumentsAndToolFailures) {
    test::TempDir tools;
    fs::path args = tools / "args";
    // The fake tool records its arguments, checks that its input is at end of file and answers.
    test::write_script(tools.path(), "ffprobe",
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() +
                           "'\nif read -r line; then exit 9; fi\n"
                           "printf '%s' '{\"streams\":[{\"width\":2,\"height\":2}]}'\n"
                           "printf 'noise' >&2");
    {
        test::PathOverride path(tools.path());
        // The script exits 9 if its input has a line, and its stderr noise must not turn a
        // successful answer into an error.
        auto clip = probe("/m/x y.mp4", "id", "name");
        ASSERT_TRUE(clip) << clip.error().what();
        EXPECT_EQ(clip->width, 2u);
    }
    std::vector<std::string> lines;
    std::ifstream in(args);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Each argument is on its own line, so the path with a space arrives as one argument, and it
    // comes last, after the protocol, format and entry restrictions.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "-v", "error", "-protocol_whitelist", "file", "-format_whitelist",
                         "mov,mp4,m4a,matroska,webm,avi", "-select_streams", "v", "-show_entries",
                         "stream=codec_name,width,height,avg_frame_rate,duration,sample_aspect_ratio"
                         ":stream_disposition=default,attached_pic:stream_tags=alpha_mode"
                         ":stream_side_data=rotation:format=duration",
                         "-of", "json", "/m/x y.mp4"}));

    struct Failure {
        const char* script;
        const char* error;
    };
    // A non-zero exit fails even with valid JSON. With no stderr the reason is the exit status;
    // otherwise it is the first non-blank stderr line, with the path prefix or a "[name @ 0x…]"
    // prefix cut off. A signal is reported by number.
    for (const Failure& f : {Failure{"printf '{\"streams\":[]}'; exit 1", "ffprobe rejected a.mp4: exit status 1"},
                             Failure{"printf '\\n/m/a.mp4: first\\nsecond\\n' >&2; exit 1", "ffprobe rejected a.mp4: first"},
                             Failure{"printf '[hls @ 0x5585024d0340] Format not on whitelist\\n' >&2; exit 1",
                                     "ffprobe rejected a.mp4: Format not on whitelist"},
                             Failure{"kill -TERM $$", "ffprobe rejected a.mp4: ended by signal 15"}}) {
        test::write_script(tools.path(), "ffprobe", f.script);
        test::PathOverride path(tools.path());
        auto rejected = probe("/m/a.mp4", "id", "a.mp4");
        ASSERT_FALSE(rejected);
        EXPECT_EQ(rejected.error().chain(), std::vector<std::string>{f.error}) << f.script;
    }
    {
        // PATH points at a directory that does not exist, so starting ffprobe fails.
        test::PathOverride path(tools / "nowhere");
        auto missing = probe("/m/\xFF.mp4", "id", "name");
        ASSERT_FALSE(missing);
        // The 0xFF byte in the path is shown as U+FFFD, and the OS error text follows the context.
        EXPECT_EQ(missing.error().chain(),
                  (std::vector<std::string>{"run ffprobe for /m/\uFFFD.mp4", "No such file or directory"}));
    }
}

}  // namespace
}  // namespace zinth::engine::media
