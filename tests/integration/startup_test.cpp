#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_process.hpp"
#include "files.hpp"
#include "http_client.hpp"
#include "media/probe_cache.hpp"
#include "media_clips.hpp"
#include "processes.hpp"
#include "sanitizers.hpp"
#include "temp_dir.hpp"
#include "text.hpp"
#include "wait.hpp"
#include "x11_window.hpp"
#include "zinth/protocol/project_file.hpp"

namespace zinth::test {
namespace {

namespace fs = std::filesystem;
namespace media = engine::media;

// An engine with its own data directory, port and OSC socket.
struct Engine : EngineSetup {
    fs::path project_file = data / "Autosave.zinth.json";
};

std::optional<protocol::ProjectFile> read_project(const fs::path& path) {
    auto file = protocol::read_project_file(read_file(path));
    if (!file) return std::nullopt;
    return *file;
}

TEST(Startup, WritesTheDefaultProjectAndFlushesItWhenTheWindowCloses) {
    if (zinth::test::UNDER_THREAD_SANITIZER) GTEST_SKIP() << zinth::test::LAVAPIPE_TEARDOWN_RACE;
    Engine engine;
    EngineProcess process = engine.serve();

    ASSERT_TRUE(process.wait_for_output("project autosaved")) << process.out() << process.err();
    auto file = read_project(engine.project_file);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->format_version, 1u);
    EXPECT_EQ(file->name, "Autosave");
    EXPECT_EQ(file->controls, protocol::ControlState{});
    EXPECT_FALSE(fs::exists(engine.data / "Autosave.zinth.json.tmp"));

    // Waited for: the autosave thread may write its line before the main thread announces.
    EXPECT_TRUE(process.wait_for_output("Zinth control surface: http://127.0.0.1:" + std::to_string(engine.port) + "\n"))
        << process.out();
    EXPECT_EQ(process.out().find("restored autosave"), std::string::npos);  // there was no file

    ASSERT_TRUE(wait_until([&] { return window_title_of(process.pid()).has_value(); })) << process.out();
    EXPECT_EQ(window_title_of(process.pid()), "Zinth — Program Output");
    // The process must also end cleanly while its server waits in accept and its OSC input in
    // a receive.
    ASSERT_TRUE(process.wait_for_output("control server listening")) << process.out();
    ASSERT_TRUE(process.wait_for_output("OSC input listening")) << process.out();
    ASSERT_TRUE(send_close_request(process.pid()));
    // The close request is seen between frames, and one frame of the full-size window can take
    // seconds on the CPU device when the machine is busy.
    EXPECT_EQ(process.wait_exit(std::chrono::seconds(60)), 0) << process.out() << process.err();
    // The close request saved once more, at once.
    EXPECT_EQ(occurrences(process.out(), "project autosaved"), 2u) << process.out();
    // Audio libraries may chat on standard error; a start-up failure report must not be there.
    EXPECT_EQ(process.err().find("Error: "), std::string::npos) << process.err();
}

TEST(Startup, StopSignalsSaveAChangeMadeJustBeforeAndEndWithStatusZero) {
    // SIGHUP: the terminal the engine runs in was closed.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        Engine engine;
        EngineProcess process = engine.serve();
        ASSERT_TRUE(process.wait_for_output("control server listening")) << process.out() << process.err();
        auto session = WsClient::connect(engine.port);
        ASSERT_TRUE(session);
        session->read();  // the snapshot
        session->send_text(R"({"type":"command","command":{"type":"set_bpm","value":123}})");
        // Applied once its "controls" message is back; the autosave would write it 300 ms later.
        while (!session->read().starts_with(R"({"type":"controls")")) {
        }
        ::kill(process.pid(), signal);

        // The session stays open: the server stops under it.
        EXPECT_EQ(process.wait_exit(), 0) << strsignal(signal) << "\n" << process.out() << process.err();
        auto file = read_project(engine.project_file);
        ASSERT_TRUE(file) << strsignal(signal);
        EXPECT_EQ(file->controls.bpm, 123.0f) << strsignal(signal);
    }
}

TEST(Startup, UnusableProjectFileIsKeptAsideAndReplacedByTheDefaults) {
    const std::string written = protocol::write_project_file({1, "Autosave", protocol::ControlState{}});
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> put;  // puts the unusable file at the project path
        std::string error;  // {path} stands for the project file
        bool kept;  // a regular file: kept aside, since it may hold a show
    };
    auto text = [](std::string bytes) { return [bytes](const fs::path& file) { std::ofstream(file) << bytes; }; };
    const Case cases[] = {
        {"newer format", text(protocol::write_project_file({2, "Autosave", protocol::ControlState{}})),
         "unsupported project format 2 (expected 1)", true},
        {"truncated", text(written.substr(0, written.size() / 2)), "parse {path}", true},
        {"byte-order mark", text("\xEF\xBB\xBF" + written), "parse {path}", true},
        // Not regular files: nothing to keep, and nothing that could block the start.
        {"FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, "read {path}", false},
        {"link to a device", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }, "read {path}",
         false},
    };
    for (const Case& c : cases) {
        Engine engine;
        fs::create_directories(engine.data);
        c.put(engine.project_file);
        const std::string original = c.kept ? read_file(engine.project_file) : "";
        std::string error = c.error;
        if (auto at = error.find("{path}"); at != std::string::npos) error.replace(at, 6, engine.project_file.string());
        const fs::path kept = engine.data / "Autosave.zinth.json.unrestored-1";

        EngineProcess process(engine.dir.path(), engine.dir.path(), engine.env());
        ASSERT_TRUE(process.wait_for_output("project autosaved")) << c.what << "\n" << process.out() << process.err();
        std::string out = process.out();
        std::string warning = "WARN zinth_engine: could not restore autosave; using defaults error=\"" + error + "\"";
        if (c.kept) warning += " kept=" + kept.string();
        EXPECT_NE(out.find(warning + "\n"), std::string::npos) << c.what << "\n" << out;
        EXPECT_EQ(fs::exists(kept), c.kept) << c.what;
        if (c.kept) {
            EXPECT_EQ(read_file(kept), original) << c.what;
        }

        auto file = read_project(engine.project_file);
        ASSERT_TRUE(file) << c.what << ": " << read_file(engine.project_file);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(engine.project_file))) << c.what;
        EXPECT_EQ(file->format_version, 1u);
        EXPECT_EQ(file->controls, protocol::ControlState{});
    }
}

TEST(Startup, AClipThatCouldNotBeProbedKeepsItsLayerAndPlaysOnceItReadsAgain) {
    Engine engine;
    fs::create_directories(engine.data / "Media");
    fs::copy_file(test_clip(), engine.data / "Media/clip-1a2b--Loop.mp4");
    protocol::ControlState saved;
    saved.layers[2].active_clip = "clip-1a2b";
    std::ofstream(engine.project_file) << protocol::write_project_file({1, "Autosave", saved});
    auto layer_clip = [&] {
        auto file = read_project(engine.project_file);
        return file ? file->controls.layers[2].active_clip : std::nullopt;
    };

    {
        // No ffprobe (nor anything else) on the search path: the clip cannot be probed.
        fs::create_directories(engine.dir / "no-tools");
        EngineProcess process(engine.dir.path(), engine.dir.path(), engine.env({{"PATH", (engine.dir / "no-tools").string()}}));
        ASSERT_TRUE(process.wait_for_output("project autosaved")) << process.out() << process.err();
        EXPECT_NE(process.out().find("ignored unreadable media"), std::string::npos) << process.out();
        EXPECT_EQ(process.out().find("cleared missing media reference"), std::string::npos) << process.out();
        EXPECT_EQ(layer_clip(), "clip-1a2b");
    }

    EngineProcess process(engine.dir.path(), engine.dir.path(), engine.env());
    ASSERT_TRUE(process.wait_for_output("video decoder started clip=Loop.mp4")) << process.out() << process.err();
    EXPECT_EQ(layer_clip(), "clip-1a2b");
}

// A text file named like a clip but holding a live playlist: a probe that followed it would wait
// for its segments for ever, and the engine would never serve.
TEST(Startup, APlaylistInTheMediaFolderIsIgnoredAndTheEngineServes) {
    Engine engine;
    fs::create_directories(engine.data / "Media");
    std::ofstream(engine.data / "Media/show.mp4") << LIVE_PLAYLIST;
    fs::copy_file(test_clip(), engine.data / "Media/clip-1a2b--Loop.mp4");
    EngineProcess process = engine.serve();
    ASSERT_TRUE(process.wait_for_output("control server listening")) << process.out() << process.err();
    EXPECT_NE(process.out().find("ignored unreadable media error=\"ffprobe rejected show.mp4: "), std::string::npos)
        << process.out();
    auto state = http_request(engine.port, "GET", "/api/state", {}, "");
    EXPECT_EQ(state.status, 200u);
    EXPECT_NE(state.body.find("\"name\":\"Loop.mp4\""), std::string::npos) << state.body;
    EXPECT_EQ(state.body.find("show.mp4"), std::string::npos) << state.body;
    EXPECT_EQ(process.stop(), 0);
}

// A performer who started on the wrong folder quits during the first scan: the engine ends at
// once with status 0, kills the tools it was running, and remembers the probes it had finished.
// One file's probe never answers, so that the stop certainly comes while the scan runs; every
// tool the engine starts writes its process id down.
TEST(Startup, AStopDuringTheFirstScanEndsItAndKeepsTheFinishedProbes) {
    Engine engine;
    const fs::path media_dir = engine.data / "Media";
    fs::create_directories(media_dir);
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("clip" + std::to_string(i) + ".mp4");
        fs::copy_file(test_clip(), media_dir / names.back());
    }
    fs::copy_file(test_clip(), media_dir / "hangs.mp4");
    const fs::path bin = engine.dir / "bin";
    fs::create_directories(bin);
    const fs::path pids = bin / "pids";
    const fs::path hung = bin / "hung";
    write_script(bin, "ffprobe",
                 "echo $$ >> '" + pids.string() + "'\n"
                 "for a in \"$@\"; do last=$a; done\n"
                 "case \"$last\" in *hangs*) echo $$ > '" + hung.string() + "'; exec '" +
                     program_path("sleep").string() + "' 1000;; esac\n"
                 "exec '" + program_path("ffprobe").string() + "' \"$@\"");
    write_script(bin, "ffmpeg",
                 "echo $$ >> '" + pids.string() + "'\nexec '" + program_path("ffmpeg").string() + "' \"$@\"");

    EngineProcess process(engine.dir.path(), engine.dir.path(), engine.env({{"PATH", bin.string()}}));
    auto thumbnailed = [&] {
        std::vector<std::string> made;
        for (const std::string& name : names)
            if (fs::exists(media_dir / ".thumbnails" / (name + ".jpg"))) made.push_back(name);
        return made;
    };
    ASSERT_TRUE(wait_until([&] { return fs::exists(hung) && thumbnailed().size() >= 3; }))
        << process.out() << process.err();
    // Their probes were finished before the stop: each thumbnail is made after its probe.
    const std::vector<std::string> finished = thumbnailed();
    ::kill(process.pid(), SIGTERM);

    EXPECT_EQ(process.wait_exit(), 0) << process.out() << process.err();
    EXPECT_NE(process.out().find("media scan stopped"), std::string::npos) << process.out();
    EXPECT_EQ(process.out().find("Zinth control surface"), std::string::npos) << process.out();
    std::ifstream started(pids);
    for (std::string pid; std::getline(started, pid);)
        EXPECT_TRUE(process_is_gone(static_cast<pid_t>(std::stol(pid)))) << "tool " << pid << " outlived the engine";

    const media::ProbeCache cache = media::ProbeCache::load(media::ProbeCache::path_in(media_dir));
    auto cached = [&](const std::string& name) {
        struct stat info;
        if (::stat((media_dir / name).c_str(), &info) != 0) return false;
        const media::FileVersion version{
            static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
        const media::CachedProbe* entry = cache.find(name, version);
        return entry && entry->answer.accepted;
    };
    for (const std::string& name : finished) EXPECT_TRUE(cached(name)) << name;
    EXPECT_FALSE(cached("hangs.mp4"));
}

TEST(Startup, DataDirectoryThatCannotBeCreatedEndsStartUp) {
    Engine engine;
    std::ofstream(engine.data) << "a file, not a directory";
    EngineProcess process(engine.dir.path(), engine.dir.path(), engine.env());
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_TRUE(process.err().starts_with("Error: lock data directory " + engine.data.string() + "\n\nCaused by:\n"))
        << process.err();
}

std::vector<fs::path> entries_below(const fs::path& dir) {
    std::vector<fs::path> entries{fs::recursive_directory_iterator(dir), fs::recursive_directory_iterator()};
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(Startup, ASecondEngineOnTheSameDataDirectoryEndsBeforeTouchingIt) {
    Engine engine;
    EngineProcess first(engine.dir.path(), engine.dir.path(), engine.env());
    ASSERT_TRUE(first.wait_for_output("project autosaved")) << first.out() << first.err();
    const std::string project = read_file(engine.project_file);
    const auto entries = entries_below(engine.data);

    // Started again by mistake, with the same settings.
    TempDir logs;
    EngineProcess second(engine.dir.path(), logs.path(), engine.env());
    EXPECT_EQ(second.wait_exit(), 1) << second.out();
    EXPECT_EQ(second.err(), "Error: data directory " + engine.data.string() +
                                " is in use by another engine\n\nCaused by:\n    " +
                                (engine.data / "zinth.lock").string() + " is locked\n");
    EXPECT_EQ(second.out().find("autosave"), std::string::npos) << second.out();
    EXPECT_EQ(read_file(engine.project_file), project);
    EXPECT_EQ(entries_below(engine.data), entries);
}

TEST(Startup, ADataDirectoryRemovedWhileRunningIsLockedAgainWhenMadeAnew) {
    Engine engine;
    EngineProcess first = engine.serve();
    ASSERT_TRUE(first.wait_for_output("control server listening")) << first.out() << first.err();
    auto session = WsClient::connect(engine.port);
    ASSERT_TRUE(session);
    session->read();  // the snapshot

    fs::remove_all(engine.data);
    // The next save makes the directory again.
    session->send_text(R"({"type":"command","command":{"type":"set_bpm","value":99}})");
    ASSERT_TRUE(wait_until([&] {
        auto file = read_project(engine.project_file);
        return file && file->controls.bpm == 99.0f;
    })) << first.out();

    TempDir logs;
    EngineProcess second(engine.dir.path(), logs.path(), engine.env());
    EXPECT_EQ(second.wait_exit(), 1) << second.out();
    EXPECT_TRUE(second.err().starts_with("Error: data directory " + engine.data.string() + " is in use by another engine"))
        << second.err();
}

TEST(Startup, TheControlSurfaceIsAnnouncedOnlyOnceItsPortIsBound) {
    Engine engine;
    TakenPort taken;
    engine.port = taken.port();
    EngineProcess process(engine.dir.path(), engine.dir.path(), engine.env());
    ASSERT_TRUE(process.wait_for_output("control server stopped")) << process.out() << process.err();
    // The window opens once start-up is done, the announcement long past.
    ASSERT_TRUE(wait_until([&] { return window_title_of(process.pid()).has_value(); })) << process.out();
    EXPECT_EQ(process.out().find("Zinth control surface"), std::string::npos) << process.out();
}

TEST(Startup, NoDisplayEndsStartUpAtTheEventLoop) {
    Engine engine;
    // Served: the announcement below needs the port bound.
    EngineProcess process = engine.serve({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_TRUE(process.err().starts_with("Error: create native event loop\n\nCaused by:\n")) << process.err();
    EXPECT_NE(process.out().find("Zinth control surface: http://127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace zinth::test
