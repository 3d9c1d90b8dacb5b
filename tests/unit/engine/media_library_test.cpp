/*
 * Exercises the media library: opening a data folder and scanning its Media subfolder, splitting
 * file names into id and display name, sorting, probing with ffprobe, making thumbnails with
 * ffmpeg, the probe cache kept between starts, and stopping a scan midway. Most scan tests write
 * shell scripts named ffprobe and ffmpeg into a temporary folder and point PATH at it through
 * test::PathOverride while MediaLibrary::open runs. The scripts record their arguments, or leave
 * marker files, so the test can see what the library asked for and in what order. The Thumbnails
 * fixture opens an empty library once per test and calls ensure_thumbnail directly. Outcomes are
 * read back from clips(), from files on disk and from log events captured by test::LogCapture.
 */
#include "media/library.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "child_descriptors.hpp"
#include "files.hpp"
#include "log_capture.hpp"
#include "media_clips.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"
#include "media/probe.hpp"
#include "media/probe_cache.hpp"

namespace zinth::engine::media {
namespace {

namespace fs = std::filesystem;
using protocol::MediaClip;

// Projections so that a whole clip order can be compared in one EXPECT_EQ.
std::vector<std::string> names_of(const std::vector<MediaClip>& clips) {
    std::vector<std::string> names;
    for (const auto& c : clips) names.push_back(c.name);
    return names;
}

std::vector<std::string> ids_of(const std::vector<MediaClip>& clips) {
    std::vector<std::string> ids;
    for (const auto& c : clips) ids.push_back(c.id);
    return ids;
}

// A clip with only id and name set. Every other field keeps its default.
MediaClip clip_named(std::string id, std::string name) {
    MediaClip clip;
    clip.id = std::move(id);
    clip.name = std::move(name);
    return clip;
}

// The temporary stream is written and then closed at the end of the statement, so the file is
// complete before the next line runs.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(MediaLibrary, OpenScansTheFolder) {
    test::TempDir data;
    fs::path media = data / "Media";
    fs::create_directories(media / ".thumbnails");
    fs::copy_file(test::test_clip(), media / "clip-18c9a2b3--Intro Loop.MOV");
    fs::copy_file(test::test_clip(), media / "b.webm");
    write_file(media / "notes.txt", "not media");
    write_file(media / "broken.mp4", "not a video at all");
    // Four entries look like uploads. open is expected to delete only the plain files whose names
    // start with a dot and end in ".upload", the bare ".upload" included. It keeps kept.upload,
    // which has no leading dot, and the .dir.upload directory.
    write_file(media / ".a.mp4.upload", "partial");
    write_file(media / ".upload", "partial");
    write_file(media / "kept.upload", "no leading dot");
    fs::create_directory(media / ".dir.upload");

    // The capture starts before open, so warnings from the scan are recorded.
    test::LogCapture logs;
    auto library = MediaLibrary::open(data.path());
    ASSERT_TRUE(library) << library.error().what();
    EXPECT_EQ(library->root(), media);

    EXPECT_FALSE(fs::exists(media / ".a.mp4.upload"));
    EXPECT_FALSE(fs::exists(media / ".upload"));
    EXPECT_TRUE(fs::exists(media / "kept.upload"));
    EXPECT_TRUE(fs::is_directory(media / ".dir.upload"));

    // Only two files enter. notes.txt is not a media extension, and broken.mp4 is rejected by
    // ffprobe. b.webm holds no "--", so its whole file name serves as both id and name. It sorts
    // first because "b.webm" comes before "intro loop.mov" once lower-cased.
    auto clips = library->clips();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].id, "b.webm");
    EXPECT_EQ(clips[0].name, "b.webm");
    const MediaClip& intro = clips[1];
    EXPECT_EQ(intro.id, "clip-18c9a2b3");
    EXPECT_EQ(intro.name, "Intro Loop.MOV");
    EXPECT_EQ(intro.path, (media / "clip-18c9a2b3--Intro Loop.MOV").string());
    // 64×48, 10 fps, about one second and mpeg4 are what ffprobe reports for the shared test clip.
    EXPECT_EQ(intro.width, 64u);
    EXPECT_EQ(intro.height, 48u);
    EXPECT_FLOAT_EQ(intro.fps, 10.0f);
    EXPECT_NEAR(intro.duration_seconds, 1.0, 0.05);
    EXPECT_EQ(intro.codec, "mpeg4");
    // The thumbnail address and file are named by the clip id, not by the file name.
    EXPECT_EQ(intro.thumbnail_url, "/media/thumbnails/clip-18c9a2b3.jpg");
    for (std::string id : {"clip-18c9a2b3", "b.webm"}) {
        EXPECT_GT(fs::file_size(media / ".thumbnails" / (id + ".jpg")), 0u) << id;
    }

    // The unreadable file is left on disk and out of the list, with one warning.
    EXPECT_TRUE(fs::exists(media / "broken.mp4"));
    auto ignored = logs.with_message("ignored unreadable media");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].level, log::Level::Warn);
    EXPECT_EQ(ignored[0].target, "zinth_engine::media");
    EXPECT_EQ(test::field_text(ignored[0], "path"), (media / "broken.mp4").string());
    EXPECT_TRUE(test::field_text(ignored[0], "error").starts_with("ffprobe rejected broken.mp4: "))
        << test::field_text(ignored[0], "error");
}

// Stand-ins for the tools, so that the naming rules can be checked on many files quickly: the
// probe answers a fixed 64x48 stream (and rejects names containing "broken") and records the
// path it was given; the thumbnail maker writes the smallest whole JPEG as its output file.
void install_fake_ffmpeg(const fs::path& bin) {
    // The loop leaves the last argument in last, which is the output path the library passes. The
    // script writes four fixed bytes there and ignores every input.
    test::write_script(bin, "ffmpeg", "for a in \"$@\"; do last=$a; done\nprintf '\\377\\330\\377\\331' > \"$last\"");
}

// Each call appends its last argument, the file path, as one line of probed. This lets the test
// count calls and compare every path byte for byte. Any path containing "broken" exits 1, so the
// library treats it as unreadable.
void install_fake_tools(const fs::path& bin, const fs::path& probed) {
    test::write_script(bin, "ffprobe",
                       "for a in \"$@\"; do last=$a; done\n"
                       "printf '%s\\n' \"$last\" >> '" + probed.string() + "'\n"
                       "case \"$last\" in *broken*) exit 1;; esac\n"
                       "printf '{\"streams\":[{\"width\":64,\"height\":48}]}'");
    install_fake_ffmpeg(bin);
}

TEST(MediaLibrary, ScanSplitsNamesAndTakesThemAsData) {
    test::TempDir data;
    test::TempDir bin;
    fs::path media = data / "Media";
    fs::create_directories(media);
    // The name starts with a dash and holds command substitutions, backticks, quotes and a glob.
    // If it went through a shell or were read as an option, touch would run or the arguments would
    // change. The later checks for a missing "pwned" file and for the exact path in probed show it
    // travelled as one plain argument.
    const std::string dashed = "-v; $(touch pwned) `touch pwned` 'q' *.mp4";
    // "a--b--c.mp4" splits at the first "--" into id "a" and name "b--c.mp4". "--x.mp4" gets an
    // empty id. "x--one.mp4" and "x--two.mp4" share id "x". "broken--y.mp4" is refused by the
    // probe script.
    for (std::string name : {"a--b--c.mp4", "--x.mp4", "x--one.mp4", "x--two.mp4", dashed.c_str(),
                             "broken--y.mp4"}) {
        write_file(media / name, "video");
    }
    // The symlink to a readable file enters under its own name, with no "--", so "linked.mkv" is
    // its id too. The dangling link and the directory named folder.mp4 never reach ffprobe.
    fs::create_symlink(media / "a--b--c.mp4", media / "linked.mkv");
    fs::create_symlink(media / "missing.mp4", media / "dangling.mp4");
    fs::create_directory(media / "folder.mp4");
    write_file(media / "\xFF\xFE.mp4", "video");  // not UTF-8: skipped
    install_fake_tools(bin.path(), bin / "probed");

    std::optional<MediaLibrary> library;
    {
        // PATH points at the scripts only while open runs. The scope ends before the library is
        // used.
        test::PathOverride path(bin.path());
        auto opened = MediaLibrary::open(data.path());
        ASSERT_TRUE(opened);
        library.emplace(std::move(*opened));
    }
    auto clips = library->clips();
    // Clips are ordered by lower-cased name. The dashed name starts with "-", which sorts below
    // letters, so it comes first. Then follow "b--c.mp4", "linked.mkv", "one.mp4", "two.mp4" and
    // "x.mp4". The ids below are listed in that same order.
    EXPECT_EQ(names_of(clips), (std::vector<std::string>{dashed, "b--c.mp4", "linked.mkv",
                                                         "one.mp4", "two.mp4", "x.mp4"}));
    EXPECT_EQ(ids_of(clips), (std::vector<std::string>{dashed, "a", "linked.mkv", "x", "x", ""}));
    EXPECT_EQ(clips[0].path, (media / dashed).string());

    // Every file went to the tool as one argument, byte for byte.
    auto probed = read_lines(bin / "probed");
    std::set<std::string> probed_set(probed.begin(), probed.end());
    // Seven calls: the six regular files plus the symlink. The dangling link, the directory and
    // the non-UTF-8 name are not probed.
    EXPECT_EQ(probed.size(), 7u);
    EXPECT_TRUE(probed_set.count((media / dashed).string()));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(media / "pwned"));
    // The empty id still gets a thumbnail, stored as ".jpg".
    for (const std::string& id : std::vector<std::string>{"a", "", "x", "linked.mkv", dashed}) {
        EXPECT_TRUE(fs::exists(media / ".thumbnails" / (id + ".jpg"))) << id;
    }

    // Of the clips sharing id "x" the one that sorts first is found; an import of "x"
    // replaces both.
    auto found = library->find("x");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "one.mp4");
    // Lookup compares ids exactly, so the case matters.
    EXPECT_FALSE(library->find("X"));
    library->finish_import(clip_named("x", "new.mp4"));
    // After the import one "x" clip is left. It sits where "new.mp4" sorts, after "linked.mkv" and
    // before "x.mp4", whose id is empty.
    EXPECT_EQ(ids_of(library->clips()),
              (std::vector<std::string>{dashed, "a", "linked.mkv", "x", ""}));
}

TEST(MediaLibrary, OpenFailsOnlyWhenAFolderCannotBeCreated) {
    test::TempDir data;
    // A plain file named Media blocks creating the folder. The error chain holds three entries,
    // and the outer two are checked.
    write_file(data / "Media", "");
    auto blocked = MediaLibrary::open(data.path());
    ASSERT_FALSE(blocked);
    ASSERT_EQ(blocked.error().chain().size(), 3u);
    EXPECT_EQ(blocked.error().chain()[0], "open media library");
    EXPECT_EQ(blocked.error().chain()[1], "create " + (data / "Media").string());

    test::TempDir other;
    fs::create_directory(other / "Media");
    // Here Media exists, but a file takes the name .thumbnails, so creating the thumbnail
    // directory fails with its own message.
    write_file(other / "Media" / ".thumbnails", "");
    auto no_thumbnails = MediaLibrary::open(other.path());
    ASSERT_FALSE(no_thumbnails);
    EXPECT_EQ(no_thumbnails.error().chain()[0], "open media library");
    EXPECT_EQ(no_thumbnails.error().chain()[1],
              "create thumbnail directory in " + (other / "Media").string());

    // Missing parents are created; an empty folder gives an empty library.
    test::TempDir fresh;
    // open creates every missing parent of Media, and then .thumbnails inside it.
    auto library = MediaLibrary::open(fresh / "deep" / "data");
    ASSERT_TRUE(library) << library.error().what();
    EXPECT_TRUE(fs::is_directory(fresh / "deep" / "data" / "Media" / ".thumbnails"));
    EXPECT_TRUE(library->clips().empty());
}

TEST(MediaLibrary, UnlistableFolderLeavesTheListAlone) {
    test::TempDir data;
    auto library = MediaLibrary::open(data.path());
    ASSERT_TRUE(library);
    library->finish_import(clip_named("clip-1", "kept.mp4"));
    fs::remove_all(data / "Media");
    test::LogCapture logs;
    // The folder was removed under an open library. rescan logs one warning carrying the OS error
    // text and leaves the list as it was, with the clip added by finish_import, rather than
    // emptying it.
    library->rescan();
    auto warnings = logs.with_message("could not scan media library");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(test::field_text(warnings[0], "path"), (data / "Media").string());
    EXPECT_EQ(test::field_text(warnings[0], "error"), "No such file or directory");
    EXPECT_EQ(names_of(library->clips()), std::vector<std::string>{"kept.mp4"});
    cleanup_stale_uploads(data / "Media");  // silently nothing
}

TEST(MediaLibrary, SortsByFullLowerCaseStably) {
    struct Case {
        std::vector<std::string> listed;
        std::vector<std::string> sorted;
    };
    // Each case pairs scan order with the order sort_clips must give. The first two show ties:
    // "Alpha" and "alpha" share one lower-cased key and keep their input order, so the sort is
    // stable. In the Greek case, ς (U+03C2) comes before σ (U+03C3). That puts "ΣΑΣ.mp4", lowered
    // to "σασ.mp4", last. "σας.mp4" comes before "ΣΑΣ2.mp4" because "." sorts below "2".
    const Case cases[] = {
        {{"beta.mp4", "Alpha.mp4", "alpha.mp4"}, {"Alpha.mp4", "alpha.mp4", "beta.mp4"}},
        {{"beta.mp4", "alpha.mp4", "Alpha.mp4"}, {"alpha.mp4", "Alpha.mp4", "beta.mp4"}},
        // "É" lower-cases to "é", so "Été" sorts after "éclair" (an ASCII-only mapping would put
        // it first); non-ASCII comes after ASCII as UTF-8 bytes; "İ" becomes "i" + a dot above.
        {{"Ωmega.mp4", "Été.mp4", "zed.mp4", "éclair.mp4", "İ.mp4", "i.mp4", "ETE.mp4"},
         {"ETE.mp4", "i.mp4", "İ.mp4", "zed.mp4", "éclair.mp4", "Été.mp4", "Ωmega.mp4"}},
        // Final sigma: before "2" it ends the word, before ".mp4" it does not ("." is skipped).
        {{"ΣΑΣ.mp4", "σας.mp4", "ΣΑΣ2.mp4"}, {"σας.mp4", "ΣΑΣ2.mp4", "ΣΑΣ.mp4"}},
        {{}, {}},
    };
    // The empty case checks that sorting no clips is accepted.
    for (const Case& c : cases) {
        std::vector<MediaClip> clips;
        for (const auto& name : c.listed) clips.push_back(clip_named(name, name));
        sort_clips(clips);
        EXPECT_EQ(names_of(clips), c.sorted);
    }
}

TEST(MediaLibrary, FinishImportInsertsReplacesAndSharesTheList) {
    test::TempDir data;
    auto library = MediaLibrary::open(data.path());
    ASSERT_TRUE(library);
    MediaLibrary copy = *library;  // copies share one list
    library->finish_import(clip_named("c", "Charlie.mp4"));
    library->finish_import(clip_named("a", "alpha.mp4"));
    library->finish_import(clip_named("b", "Bravo.mp4"));
    library->finish_import(clip_named("a2", "ALPHA.mp4"));  // equal once lower-cased: after
    // Imports made through library are seen through copy. Each clip lands at its sorted place.
    EXPECT_EQ(ids_of(copy.clips()), (std::vector<std::string>{"a", "a2", "b", "c"}));

    MediaClip replaced = clip_named("b", "zulu.mp4");
    replaced.width = 320;
    copy.finish_import(replaced);
    // Replacing "b" with a name that sorts last moves it to the end. A change made through copy is
    // seen through library. find returns the whole new clip, width 320 included.
    EXPECT_EQ(ids_of(library->clips()), (std::vector<std::string>{"a", "a2", "c", "b"}));
    EXPECT_EQ(library->find("b"), replaced);
}

TEST(MediaLibrary, PrepareImport) {
    test::TempDir data;
    auto library = MediaLibrary::open(data.path());
    ASSERT_TRUE(library);
    struct Case {
        const char* upload;
        const char* name;  // sanitized name, or the error text
        bool ok;
    };
    // These cases show the naming rules. Only the last path component is kept, after dropping a
    // trailing "/" or "/.". Backslashes, and characters outside letters, digits, ".", "-" and "_",
    // each become one "_". The two-byte "é" and the four-byte "𐐀" give one "_" each, as does an
    // invalid byte. An empty result, ".", "..", or a name starting with a dot is invalid. "é"
    // becomes "_", which has no extension, so it is unsupported.
    const Case cases[] = {
        {"My Clip (1).mov", "My_Clip__1_.mov", true},
        {"été.mp4", "_t_.mp4", true},
        {"../../x.mp4", "x.mp4", true},
        {"a\\b.mp4", "a_b.mp4", true},
        {"a/b/c.mp4", "c.mp4", true},
        {"c.mp4/", "c.mp4", true},
        {"c.mp4/.", "c.mp4", true},
        {"MOVIE.MP4", "MOVIE.MP4", true},
        {"-rf; $(reboot).mp4", "-rf____reboot_.mp4", true},
        {"a\xFF.mkv", "a_.mkv", true},
        {"𐐀.webm", "_.webm", true},
        {"c.mp4/..", "media file name is invalid", false},
        {".hidden.mp4", "media file name is invalid", false},
        {"", "media file name is invalid", false},
        {"/", "media file name is invalid", false},
        {".", "media file name is invalid", false},
        {"dir/..", "media file name is invalid", false},
        {"movie", "unsupported media format", false},
        {"movie.mp4.zip", "unsupported media format", false},
        {"é", "unsupported media format", false},
    };
    for (const Case& c : cases) {
        // prepare_import only reserves a name. The file must not exist yet, and the path has the
        // form Media/<id>--<name> that the scan splits again.
        auto pending = library->prepare_import(c.upload);
        if (!c.ok) {
            ASSERT_FALSE(pending) << c.upload;
            EXPECT_EQ(pending.error().what(), c.name) << c.upload;
            EXPECT_EQ(pending.error().chain().size(), 1u);
            continue;
        }
        ASSERT_TRUE(pending) << c.upload << ": " << pending.error().what();
        EXPECT_EQ(pending->name, c.name);
        EXPECT_EQ(pending->path, data / "Media" / (pending->id + "--" + c.name));
        EXPECT_FALSE(fs::exists(pending->path));
    }

    // The id is "clip-" and the nanoseconds since the epoch in lower-case hexadecimal.
    auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    auto before = now_ns();
    auto first = library->prepare_import("a.mp4");
    ASSERT_TRUE(first);
    // rfind with position 0 succeeds only if the id starts with "clip-".
    ASSERT_EQ(first->id.rfind("clip-", 0), 0u);
    std::string digits = first->id.substr(5);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
    // There is no leading zero, so the hex text is the shortest form of the number.
    EXPECT_NE(digits.front(), '0');
    long long stamp = std::stoll(digits, nullptr, 16);
    EXPECT_GE(stamp, before);
    // An upload in a later nanosecond gets another id.
    while (now_ns() <= stamp) {
    }
    // The busy loop above ends only once the clock has passed the first stamp, so a second id
    // taken from the clock must be larger.
    auto second = library->prepare_import("a.mp4");
    ASSERT_TRUE(second);
    EXPECT_GT(std::stoll(second->id.substr(5), nullptr, 16), stamp);
}

TEST(MediaLibrary, SupportedMedia) {
    struct Case {
        const char* path;
        bool supported;
    };
    // Case does not matter for the extension, and a trailing "/" is ignored. A final ".." is
    // rejected. ".mp4" has nothing before its dot and is rejected, while "..mp4" is accepted.
    // ".mpeg", ".upload" and a non-UTF-8 extension are rejected.
    for (const Case& c : {Case{"a.MKV", true}, Case{"a.m4v", true}, Case{"x/y.Mov", true},
                          Case{"a.mp4/", true}, Case{"b.avi", true}, Case{"c.WebM", true},
                          Case{".mp4", false}, Case{"a.", false}, Case{"a.mpeg", false},
                          Case{"clip.mp4.upload", false}, Case{"..", false}, Case{"a.mp4/..", false},
                          Case{"", false}, Case{"mp4", false}, Case{"..mp4", true},
                          Case{"a.\xFF", false}}) {
        EXPECT_EQ(is_supported_media(c.path), c.supported) << c.path;
    }
}

TEST(MediaLibrary, SeekTimeIsPlainDecimal) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Each value is the shortest text that reads back as the same double, written without an
    // exponent. 10 × 0.18 is 1.7999999999999998 in binary floating point. 1e21 gets all its zeros,
    // and 1e-7 its leading zeros. Whole numbers get no fraction part.
    for (const Case& c : {Case{0.0, "0"}, Case{10.0 * 0.18, "1.7999999999999998"},
                          Case{12.5 * 0.18, "2.25"}, Case{1e21, "1000000000000000000000"},
                          Case{1e-7, "0.0000001"}, Case{3.0, "3"}}) {
        EXPECT_EQ(plain_decimal(c.seconds), c.text);
    }
}

class Thumbnails : public ::testing::Test {
protected:
    // Each test gets a new library over an empty data folder. tools/bin holds the test's own
    // scripts and is on PATH only inside the scopes that override it.
    void SetUp() override {
        auto opened = MediaLibrary::open(data.path());
        ASSERT_TRUE(opened);
        library.emplace(std::move(*opened));
        fs::create_directory(tools.path() / "bin");
    }

    // The stand-in tools never open the input; only the real ffmpeg gets the generated clip.
    MediaClip clip(std::string id, double duration, bool real = false) {
        // With real set, the path is the shared test clip, so the real ffmpeg has something to
        // decode. Otherwise the path does not exist.
        MediaClip c = clip_named(std::move(id), "Clip Name.mp4");
        c.path = real ? test::test_clip().string() : "/nowhere/clip.mp4";
        c.width = 64;
        c.height = 48;
        c.duration_seconds = duration;
        return c;
    }

    // The file ensure_thumbnail is expected to leave: the id plus ".jpg" under Media/.thumbnails.
    fs::path thumbnail(const std::string& id) const { return data / "Media" / ".thumbnails" / (id + ".jpg"); }

    // data is declared before library, so the library is destroyed while its folder still exists.
    test::TempDir data;
    test::TempDir tools;
    std::optional<MediaLibrary> library;
};

TEST_F(Thumbnails, RunsFfmpegWithTheFixedArguments) {
    // The script writes each argument on its own line to args, so read_lines gives the argument
    // list back exactly.
    fs::path args = tools / "args";
    // It leaves a whole JPEG, so that it is run once.
    test::write_script(tools / "bin", "ffmpeg",
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; last=$a; done > '" + args.string() +
                           "'\nprintf '\\377\\330\\377\\331' > \"$last\"");
    {
        test::PathOverride path(tools / "bin");
        library->ensure_thumbnail(clip("ten", 10.0), 0);
    }
    // ffmpeg is told to write a dot-prefixed ".partial" file, not "ten.jpg" itself.
    const fs::path partial = data / "Media" / ".thumbnails" / ".ten.jpg.partial";
    // Duration 10 gives -ss 1.7999999999999998, which is 10 × 0.18 written by plain_decimal. The
    // protocol and format allow-lists limit what ffmpeg will open. -map 0:v:0 takes the first
    // video stream. scale=480:360 keeps the 4:3 shape of 64×48 at width 480. -update 1 writes one
    // image to the exact name.
    EXPECT_EQ(read_lines(args),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file",
                                        "-format_whitelist", "mov,mp4,m4a,matroska,webm,avi", "-ss",
                                        "1.7999999999999998", "-i", "/nowhere/clip.mp4", "-map", "0:v:0",
                                        "-frames:v", "1", "-vf", "scale=480:360,setsar=1", "-q:v", "3", "-f", "image2",
                                        "-c:v", "mjpeg", "-update", "1", "-y", partial.string()}));
    {
        test::PathOverride path(tools / "bin");
        library->ensure_thumbnail(clip("unknown", std::nan("")), 0);
    }
    // Index 8 is the value after -ss. A NaN duration seeks to 0.
    EXPECT_EQ(read_lines(args).at(8), "0");
}

// Started from a shell as a background job, the engine's input is the terminal: an ffmpeg that
// read it would get the whole process group stopped. It reads the null device instead, and
// holds none of the engine's descriptors.
TEST_F(Thumbnails, FfmpegReadsTheNullDeviceAndHoldsNothingOfTheEngine) {
    fs::path report = tools / "report";
    // exec replaces the script with a shell that prints the descriptor report into report. The
    // report therefore describes the process the library started, not a child of it.
    test::write_script(tools / "bin", "ffmpeg",
                       "exec > '" + report.string() + "'\nexec /bin/sh -c '" + test::descriptor_report + "'");
    {
        test::ForeignDescriptors foreign;
        test::PathOverride path(tools / "bin");
        library->ensure_thumbnail(clip("inherits", 1.0), 0);
    }
    EXPECT_EQ(test::read_file(report), test::clean_descriptor_report);
}

// Any entry under the thumbnail's name counts as done, even a folder or an empty file. Such an
// entry stops a new attempt, even with the real ffmpeg and a readable clip.
TEST_F(Thumbnails, ExistingEntriesAreNeverRemade) {
    fs::create_directory(thumbnail("folder"));
    write_file(thumbnail("empty"), "");
    library->ensure_thumbnail(clip("folder", 1.0, true), 0);
    library->ensure_thumbnail(clip("empty", 1.0, true), 0);
    EXPECT_TRUE(fs::is_directory(thumbnail("folder")));
    EXPECT_EQ(fs::file_size(thumbnail("empty")), 0u);

    library->ensure_thumbnail(clip("real", 1.0, true), 0);
    EXPECT_GT(fs::file_size(thumbnail("real")), 0u);
    // A "%d" in the id is no frame-number pattern for ffmpeg: the file gets exactly its name.
    library->ensure_thumbnail(clip("a%d", 1.0, true), 0);
    EXPECT_GT(fs::file_size(thumbnail("a%d")), 0u);
    // "a1.jpg" is the name ffmpeg would give if it expanded "%d" with frame number 1.
    EXPECT_FALSE(fs::exists(thumbnail("a1")));
}

// The size in a JPEG's start-of-frame header.
std::pair<unsigned, unsigned> jpeg_size(const std::string& jpeg) {
    // The loop starts at offset 2, past the start marker. Each segment is 0xFF, a marker byte, and
    // a big-endian length that counts its own two bytes, so the next segment starts at i + 2 +
    // length. For example, length 16 at i = 2 moves i to 20. Markers 0xC0–0xC3 hold the height at
    // i+5..6 and the width at i+7..8, and the pair is returned width first. A missing 0xFF where a
    // marker belongs, or running out of bytes, gives {0, 0}.
    for (std::size_t i = 2; i + 9 < jpeg.size();) {
        if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return {0, 0};
        auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(jpeg[k])); };
        if (marker >= 0xC0 && marker <= 0xC3)
            return {byte(i + 7) << 8 | byte(i + 8), byte(i + 5) << 8 | byte(i + 6)};
        i += 2 + (byte(i + 2) << 8 | byte(i + 3));
    }
    return {0, 0};
}

// The picture comes from the stream the clip was probed on, the default one that a player shows
// (640x480, so 480x360 once scaled), not from the first one (32x16).
TEST_F(Thumbnails, ShowsTheStreamAPlayerShows) {
    // ask_ffprobe probes the file, and clip_from_answer builds the clip from that answer.
    // chosen_stream supplies the stream index passed to ensure_thumbnail, so the thumbnail and the
    // clip's description come from the same stream.
    auto answer = ask_ffprobe(test::two_stream_clip(), "two-streams.mp4");
    ASSERT_TRUE(answer && answer->accepted);
    auto two = clip_from_answer(*answer, test::two_stream_clip(), "two", "two-streams.mp4");
    ASSERT_TRUE(two) << two.error().what();
    EXPECT_EQ(library->ensure_thumbnail(*two, chosen_stream(*answer)).outcome, ThumbnailResult::Outcome::Made);
    // 640×480 scaled to width 480 gives 360. A picture from the 32×16 stream would come out
    // 480×240.
    EXPECT_EQ(jpeg_size(test::read_file(thumbnail("two"))), (std::pair<unsigned, unsigned>{480, 360}));
}

// Every shape's thumbnail is what a player shows, 480 pixels wide: upright, with square pixels,
// from the stream a player picks; a clip too short to seek into and one whose timestamps start
// late show their first frame.
TEST_F(Thumbnails, ShowEveryShapeAsAPlayerShowsIt) {
    for (const test::ClipShape& shape : test::clip_shapes()) {
        SCOPED_TRACE(shape.file_name);
        const std::string id = "shape-" + shape.file_name;
        auto answer = ask_ffprobe(shape.file(), shape.file_name);
        ASSERT_TRUE(answer && answer->accepted);
        auto clip = clip_from_answer(*answer, shape.file(), id, shape.file_name);
        ASSERT_TRUE(clip) << clip.error().what();
        // A shape without a thumbnail is reported with its reason, and the loop goes on, so one
        // run lists every failing shape.
        ThumbnailResult made = library->ensure_thumbnail(*clip, chosen_stream(*answer));
        if (made.outcome != ThumbnailResult::Outcome::Made) {
            ADD_FAILURE() << "no thumbnail: " << made.reason;
            continue;
        }
        const test::Picture picture = test::read_picture(thumbnail(id));
        EXPECT_EQ(picture.width, 480u);
        // The height is 480 × height / width, within 2 pixels for rounding. For example, a 4:3
        // shape gives 360.
        EXPECT_NEAR(picture.height, 480.0 * shape.height / shape.width, 2.0);
        for (const test::Sample& sample : shape.samples)
            EXPECT_TRUE(test::shows(picture, sample, false)) << "at " << sample.x << "," << sample.y;
    }
}

// ffmpeg leaving part of a thumbnail behind (a full disk) leaves nothing under the thumbnail's
// name, so that the next attempt makes it whole.
TEST_F(Thumbnails, AThumbnailCutShortIsNotKept) {
    const MediaClip full = clip("full", 1.0, true);
    // The script writes 4096 zero bytes to its output, prints a disk-full message on stderr and
    // fails. The library must return that message as the reason and leave .thumbnails empty, with
    // neither a partial file nor a thumbnail.
    test::write_script(tools / "bin", "ffmpeg",
                       "for a in \"$@\"; do last=$a; done\n'" + test::program_path("head").string() +
                           "' -c 4096 /dev/zero > \"$last\"\n"
                       "echo 'No space left on device' >&2\nexit 1");
    ThumbnailResult failed;
    {
        test::PathOverride path(tools / "bin");
        failed = library->ensure_thumbnail(full, 0);
    }
    EXPECT_EQ(failed.outcome, ThumbnailResult::Outcome::Failed);
    EXPECT_EQ(failed.reason, "No space left on device");
    EXPECT_TRUE(fs::is_empty(data / "Media" / ".thumbnails"));

    // With PATH back to normal, the real ffmpeg makes the thumbnail because nothing was left under
    // its name. A size above 4096 shows the file is not the zero-filled output.
    EXPECT_EQ(library->ensure_thumbnail(full, 0).outcome, ThumbnailResult::Outcome::Made);
    EXPECT_GT(fs::file_size(thumbnail("full")), 4096u);
}

TEST_F(Thumbnails, FailuresOnlyLog) {
    // One ffmpeg exits 3, and one cannot be found because tools/nowhere does not exist. Each gives
    // its own warning, and ensure_thumbnail returns normally for both.
    test::write_script(tools / "bin", "ffmpeg", "exit 3");
    test::LogCapture logs;
    {
        test::PathOverride path(tools / "bin");
        library->ensure_thumbnail(clip("failing", 1.0), 0);
    }
    {
        test::PathOverride path(tools / "nowhere");
        library->ensure_thumbnail(clip("missing", 1.0), 0);
    }
    auto failed = logs.with_message("FFmpeg could not generate thumbnail");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Warn);
    EXPECT_EQ(test::field_text(failed[0], "clip"), "Clip Name.mp4");
    auto not_started = logs.with_message("could not start thumbnail generator");
    ASSERT_EQ(not_started.size(), 1u);
    EXPECT_EQ(test::field_text(not_started[0], "clip"), "Clip Name.mp4");
    EXPECT_EQ(test::field_text(not_started[0], "error"), "No such file or directory");
}

TEST(MediaLibrary, WithoutFfmpegClipsStillEnter) {
    test::TempDir data;
    test::TempDir bin;
    fs::create_directories(data / "Media");
    write_file(data / "Media" / "a.mp4", "video");
    write_file(data / "Media" / "b.mp4", "video");
    install_fake_tools(bin.path(), bin / "probed");
    // Only ffprobe remains, so probing works but every thumbnail start fails. That gives one
    // warning per clip, two here.
    fs::remove(bin / "ffmpeg");
    test::LogCapture logs;
    std::optional<MediaLibrary> library;
    {
        test::PathOverride path(bin.path());
        auto opened = MediaLibrary::open(data.path());
        ASSERT_TRUE(opened);
        library.emplace(std::move(*opened));
    }
    EXPECT_EQ(names_of(library->clips()), (std::vector<std::string>{"a.mp4", "b.mp4"}));
    EXPECT_EQ(logs.with_message("could not start thumbnail generator").size(), 2u);
    // No address of a thumbnail that does not exist.
    for (const MediaClip& clip : library->clips()) EXPECT_EQ(clip.thumbnail_url, "") << clip.name;
}

// The folder's entries in listing order, as the scan walks them.
std::vector<std::string> listing(const fs::path& folder) {
    // The expected warning order is read from the folder itself, because directory_iterator does
    // not sort its entries.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

std::optional<MediaLibrary> open_with_path(const fs::path& data, const fs::path& bin) {
    // The override lives only until the function returns, which is after open has finished. A
    // failed open becomes nullopt.
    test::PathOverride path(bin);
    auto opened = MediaLibrary::open(data);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

// Every probe waits until a second one has started (the tool and ffmpeg plus two marks in its
// folder): a scan that ran them one after the other would see each give up and reject its file.
TEST(MediaScan, ProbesFilesAtTheSameTimeAndKeepsTheSerialOrderOfWarnings) {
    test::TempDir data;
    test::TempDir bin;
    fs::path media = data / "Media";
    fs::create_directories(media);
    for (int i = 0; i < 6; ++i) write_file(media / ("clip" + std::to_string(i) + ".mp4"), "video");
    for (int i = 0; i < 4; ++i) write_file(media / ("broken" + std::to_string(i) + ".mp4"), "video");
    const std::string ls = test::program_path("ls").string();
    const std::string wc = test::program_path("wc").string();
    const std::string touch = test::program_path("touch").string();
    const std::string sleep = test::program_path("sleep").string();
    test::write_script(bin.path(), "ffprobe",
                       "for a in \"$@\"; do last=$a; done\n"
                       "'" + touch + "' '" + (bin / "started-").string() + "'\"${last##*/}\"\n"
                       "n=0\nwhile [ \"$('" + ls + "' '" + bin.path().string() + "' | '" + wc +
                           "' -l)\" -lt 4 ]; do\n"
                       "  n=$((n+1)); [ $n -gt 500 ] && exit 1; '" + sleep + "' 0.01\ndone\n"
                       "case \"$last\" in *broken*) echo \"$last: refused\" >&2; exit 1;; esac\n"
                       "printf '{\"streams\":[{\"width\":64,\"height\":48}]}'");
    install_fake_ffmpeg(bin.path());

    test::LogCapture logs;
    auto library = open_with_path(data.path(), bin.path());
    ASSERT_TRUE(library);
    EXPECT_EQ(names_of(library->clips()),
              (std::vector<std::string>{"clip0.mp4", "clip1.mp4", "clip2.mp4", "clip3.mp4", "clip4.mp4", "clip5.mp4"}));

    // Warnings must follow listing order, as a one-by-one scan would give them, even though the
    // probes ran at the same time. Each text is "ffprobe rejected", the file name, and the
    // script's message.
    std::vector<std::string> expected;
    for (const std::string& name : listing(media))
        if (name.starts_with("broken")) expected.push_back("ffprobe rejected " + name + ": refused");
    std::vector<std::string> warned;
    for (const auto& event : logs.with_message("ignored unreadable media")) warned.push_back(test::field_text(event, "error"));
    EXPECT_EQ(warned, expected);
}

// An unchanged file is neither probed nor thumbnailed again: with no tools at all, the second
// start finds the same clips and gives the same warnings. A changed file is probed again, and a
// damaged cache only costs a full scan.
TEST(MediaScan, RemembersProbeAnswersOfUnchangedFilesBetweenStarts) {
    test::TempDir data;
    test::TempDir no_tools;
    fs::path media = data / "Media";
    fs::create_directories(media);
    fs::copy_file(test::test_clip(), media / "clip-1--Intro.mp4");
    fs::copy_file(test::test_clip(), media / "Outro.mkv");
    write_file(media / "broken.mp4", "not a video");

    test::LogCapture first_logs;
    auto first = MediaLibrary::open(data.path());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->clips().size(), 2u);
    const auto first_warnings = first_logs.with_message("ignored unreadable media");
    ASSERT_EQ(first_warnings.size(), 1u);

    {
        test::LogCapture logs;
        // PATH points at an empty folder, so no tool can run. Equal clips, the same warning text
        // and no thumbnail start show that both the answers and the thumbnail state came from the
        // cache.
        auto again = open_with_path(data.path(), no_tools.path());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->clips(), first->clips());
        auto warnings = logs.with_message("ignored unreadable media");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(test::field_text(warnings[0], "error"), test::field_text(first_warnings[0], "error"));
        EXPECT_EQ(logs.count("could not start thumbnail generator"), 0u);
    }

    // Same name, other content and time: asked again, and without a tool it cannot be read.
    write_file(media / "Outro.mkv", "replaced");
    {
        test::LogCapture logs;
        // New content changes the size and modification time that version_of reads. Outro.mkv is
        // therefore probed again, and with no ffprobe it drops out.
        auto changed = open_with_path(data.path(), no_tools.path());
        ASSERT_TRUE(changed);
        EXPECT_EQ(names_of(changed->clips()), std::vector<std::string>{"Intro.mp4"});
        auto warnings = logs.with_message("ignored unreadable media");
        ASSERT_EQ(warnings.size(), 2u);
        // Which of the two warnings belongs to Outro.mkv depends on listing order, so it is picked
        // by path.
        const auto& outro = test::field_text(warnings[0], "path").ends_with("Outro.mkv") ? warnings[0] : warnings[1];
        EXPECT_EQ(test::field_text(outro, "error"), "run ffprobe for " + (media / "Outro.mkv").string());
    }

    fs::copy_file(test::test_clip(), media / "Outro.mkv", fs::copy_options::overwrite_existing);
    // Outro.mkv is restored first. Both an empty cache file and one with the header line but a
    // malformed entry cost only a full rescan with the real tools, which gives back the first
    // clips.
    for (const std::string& damage : {std::string(), std::string("zinth media probe cache 1\n9 9 1 0 99 2\nab\n")}) {
        write_file(ProbeCache::path_in(media), damage);
        auto rescanned = MediaLibrary::open(data.path());
        ASSERT_TRUE(rescanned);
        EXPECT_EQ(rescanned->clips(), first->clips());
    }
}

// A cache written when answers held the first video stream alone, as stored, is not taken for
// one of today's: its files are probed again, and a phone clip is described upright.
TEST(MediaScan, ACacheOfAnOlderFormIsProbedAgain) {
    test::TempDir data;
    fs::path media = data / "Media";
    fs::create_directories(media);
    fs::copy_file(test::clip_shape("rotated-90.mp4").file(), media / "phone.mp4");
    struct stat info;
    ASSERT_EQ(::stat((media / "phone.mp4").c_str(), &info), 0);
    // The entry is keyed by the file's real size and nanosecond modification time, so only the
    // header can keep it from being used. The answer it stores claims 64×32.
    ProbeCache old;
    old.put("phone.mp4", CachedProbe{{static_cast<std::uint64_t>(info.st_size),
                                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec},
                                     {true, R"({"streams":[{"width":64,"height":32}]})"},
                                     false});
    const fs::path cache = ProbeCache::path_in(media);
    ASSERT_TRUE(old.save(cache));
    std::string bytes = test::read_file(cache);
    // The header is replaced with the "cache 1" text. The clip comes out 32×64, from a fresh probe
    // of the rotated file rather than the stored 64×32, so a cache with that header must not be
    // used.
    bytes.replace(0, bytes.find('\n'), "zinth media probe cache 1");
    write_file(cache, bytes);

    auto library = MediaLibrary::open(data.path());
    ASSERT_TRUE(library);
    ASSERT_EQ(library->clips().size(), 1u);
    EXPECT_EQ(library->clips()[0].width, 32u);
    EXPECT_EQ(library->clips()[0].height, 64u);
}

// A clip whose thumbnail ffmpeg could not make keeps its place without an address, and the next
// start does not try again.
TEST(MediaScan, AFailedThumbnailIsNotRetriedAtEveryStart) {
    test::TempDir data;
    test::TempDir bin;
    fs::create_directories(data / "Media");
    fs::copy_file(test::test_clip(), data / "Media" / "a.mp4");
    // ffprobe is the real tool through a symlink. The ffmpeg script records each run in calls and
    // fails.
    fs::create_symlink(test::program_path("ffprobe"), bin / "ffprobe");
    const fs::path calls = bin / "calls";
    test::write_script(bin.path(), "ffmpeg", "echo run >> '" + calls.string() + "'\necho 'no frame' >&2\nexit 1");
    // Across two starts ffmpeg runs once in all. The failure is remembered, so the second start
    // neither runs ffmpeg nor warns. The clip stays listed without a thumbnail address both times.
    for (int start = 0; start < 2; ++start) {
        test::LogCapture logs;
        auto library = open_with_path(data.path(), bin.path());
        ASSERT_TRUE(library);
        ASSERT_EQ(library->clips().size(), 1u);
        EXPECT_EQ(library->clips()[0].thumbnail_url, "");
        EXPECT_EQ(logs.count("FFmpeg could not generate thumbnail"), start == 0 ? 1u : 0u);
        EXPECT_EQ(read_lines(calls).size(), 1u);
    }
}

// Size, and modification time in nanoseconds (seconds × 1 000 000 000 plus the nanosecond part).
// For example, 2 s and 5 ns give 2000000005.
FileVersion version_of(const fs::path& file) {
    struct stat info;
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return {static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// A stop in the middle of a scan kills the probe that does not answer and ends the scan; what
// was finished by then is remembered, so that the next start only asks about the rest.
TEST(MediaScan, AStopKillsTheProbeInHandAndTheCacheKeepsWhatWasFinished) {
    test::TempDir data;
    test::TempDir bin;
    const fs::path media = data / "Media";
    fs::create_directories(media);
    for (const char* name : {"a.mp4", "b.mp4", "hangs.mp4"}) fs::copy_file(test::test_clip(), media / name);
    const fs::path probed = bin / "probed";
    const fs::path hung = bin / "hung";
    // With hang set, the script handles hangs.mp4 by writing its own pid to a temporary file and
    // renaming it into place, so a reader never sees a partial pid. It then execs sleep, which
    // keeps that pid. Every other file, and every call once hang is false, goes to the real
    // ffprobe. Each call first appends the file name to probed.
    auto install_ffprobe = [&](bool hang) {
        test::write_script(bin.path(), "ffprobe",
                           "for a in \"$@\"; do last=$a; done\n"
                           "echo \"${last##*/}\" >> '" + probed.string() + "'\n" +
                               (hang ? "case \"$last\" in *hangs*) echo $$ > '" + hung.string() + ".tmp'; mv '" +
                                           hung.string() + ".tmp' '" + hung.string() + "'; exec sleep 1000;; esac\n"
                                     : "") +
                               "exec '" + test::program_path("ffprobe").string() + "' \"$@\"");
    };
    install_ffprobe(true);
    // ffmpeg, mv and sleep are linked into bin because PATH points only there during the scan.
    fs::create_symlink(test::program_path("ffmpeg"), bin / "ffmpeg");
    fs::create_symlink(test::program_path("mv"), bin / "mv");
    fs::create_symlink(test::program_path("sleep"), bin / "sleep");

    test::LogCapture logs;
    std::stop_source stop;
    std::optional<MediaLibrary> library;
    // open runs on another thread with the stop token, so this thread can request the stop while
    // the scan is blocked on hangs.mp4.
    std::jthread scan([&] {
        test::PathOverride path(bin.path());
        if (auto opened = MediaLibrary::open(data.path(), stop.get_token())) library = std::move(*opened);
    });
    const fs::path thumbnails = media / ".thumbnails";
    // The stop waits until hangs.mp4's probe is running and a.mp4 and b.mp4 have thumbnails. The
    // stop and join come before the ASSERT, so a failed wait still ends the scan.
    const bool in_hand = test::wait_until([&] {
        return fs::exists(hung) && fs::exists(thumbnails / "a.mp4.jpg") && fs::exists(thumbnails / "b.mp4.jpg");
    });
    stop.request_stop();
    scan.join();
    ASSERT_TRUE(in_hand) << test::read_file(probed);
    ASSERT_TRUE(library);
    EXPECT_EQ(logs.count("media scan stopped"), 1u);
    EXPECT_EQ(logs.count("ignored unreadable media"), 0u);
    // The pid the script wrote must belong to no live process once open has returned.
    const pid_t probe = static_cast<pid_t>(std::stol(test::read_file(hung)));
    EXPECT_TRUE(test::process_is_gone(probe)) << "the stopped ffprobe is still there";

    // The saved cache must hold accepted answers, with no thumbnail failure, for the two finished
    // files, and nothing for hangs.mp4.
    const ProbeCache cache = ProbeCache::load(ProbeCache::path_in(media));
    for (const char* name : {"a.mp4", "b.mp4"}) {
        const CachedProbe* kept = cache.find(name, version_of(media / name));
        ASSERT_TRUE(kept) << name;
        EXPECT_TRUE(kept->answer.accepted) << name;
        EXPECT_FALSE(kept->thumbnail_failed) << name;
    }
    EXPECT_FALSE(cache.find("hangs.mp4", version_of(media / "hangs.mp4")));

    // With the hang removed, a new start must ask ffprobe only about hangs.mp4. The lines added to
    // probed since the stop must be exactly that one name.
    install_ffprobe(false);
    const std::size_t asked_before = read_lines(probed).size();
    auto again = open_with_path(data.path(), bin.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(names_of(again->clips()), (std::vector<std::string>{"a.mp4", "b.mp4", "hangs.mp4"}));
    const std::vector<std::string> asked = read_lines(probed);
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end()),
              std::vector<std::string>{"hangs.mp4"});
}

// A scan that lasts says how far it has come, every 2 s at most.
TEST(MediaScan, ALongScanLogsItsProgress) {
    test::TempDir data;
    test::TempDir bin;
    fs::create_directories(data / "Media");
    write_file(data / "Media" / "slow.mp4", "video");
    write_file(data / "Media" / "quick.mp4", "video");
    const fs::path release = bin / "release";
    // Probing slow.mp4 blocks until the release file exists. The test creates that file only after
    // the first progress message, so the message is logged while the scan is still under way.
    test::write_script(bin.path(), "ffprobe",
                       "for a in \"$@\"; do last=$a; done\n"
                       "case \"$last\" in *slow*) while [ ! -e '" + release.string() + "' ]; do '" +
                           test::program_path("sleep").string() + "' 0.01; done;; esac\n"
                       "printf '{\"streams\":[{\"width\":64,\"height\":48}]}'");
    install_fake_ffmpeg(bin.path());
    test::LogCapture logs;
    std::optional<MediaLibrary> library;
    std::jthread scan([&] { library = open_with_path(data.path(), bin.path()); });
    ASSERT_TRUE(test::wait_until([&] { return logs.count("scanning media library") > 0; }));
    write_file(release, "");
    scan.join();
    ASSERT_TRUE(library);
    EXPECT_EQ(library->clips().size(), 2u);
    auto progress = logs.with_message("scanning media library")[0];
    EXPECT_EQ(progress.level, log::Level::Info);
    // done is not 2, because slow.mp4 was still unfinished when the first message was written.
    // total counts both files.
    EXPECT_NE(test::field_text(progress, "done"), "2");
    EXPECT_EQ(test::field_text(progress, "total"), "2");
}

}  // namespace
}  // namespace zinth::engine::media
