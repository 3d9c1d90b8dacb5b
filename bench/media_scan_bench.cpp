// The media library at start-up and files that would hang the tools, with the real engine program:
//   - restart with 1,000 unchanged clips against an empty library, runs alternating;
//   - first scan of 200 clips, this build against another engine program given as the first
//     argument (the build of an older commit), runs alternating;
//   - a live playlist named show.mp4 uploaded, and already in the media folder at start-up;
//   - SIGTERM while the start-up probe hangs (a stand-in ffprobe that never answers).
// Every figure is the time from starting the engine (or sending) to what is awaited; the load
// average is printed with each part, so that only ratios of one run are compared.
//
// Usage: bench_media_scan_bench [other engine] [runs]. Without another engine only this build is
// measured.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.hpp"
#include "engine_process.hpp"
#include "files.hpp"
#include "http_client.hpp"
#include "media/tools.hpp"
#include "media_clips.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zinth::test::EngineProcess;

// The engine's probe deadline in seconds. The playlist and hanging-probe waits allow this plus 5
// s, and the printed goals are this plus 2 s.
const double DEADLINE_S = std::chrono::duration<double>(zinth::engine::media::PROBE_DEADLINE).count();

// The 1, 5 and 15 minute load averages are the first three fields of /proc/loadavg.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The values are taken by copy so they can be sorted. An even count picks the upper middle, e.g.
// {1,2,3,4} gives 3, and an empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// A 3 s 320x240 clip, as a performer's short loop.
fs::path make_clip(const fs::path& dir) {
    fs::path clip = dir / "loop.mp4";
    zinth::child::Command command{"ffmpeg",
                                  {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=320x240:rate=25", "-t", "3", "-c:v", "mpeg4", "-y", clip.string()},
                                  zinth::child::Stream::Null,
                                  zinth::child::Stream::Pipe};
    auto made = zinth::child::run(command, std::chrono::minutes(2));
    // A failed or timed-out ffmpeg throws, which ends the whole benchmark.
    if (!made || !made->status.success()) throw std::runtime_error("ffmpeg could not generate the clip");
    return clip;
}

// A data directory whose media folder holds `count` copies (hard links) of the clip.
void fill_media(const fs::path& data, const fs::path& clip, int count) {
    // Any previous contents are removed first, so each call leaves exactly `count` clips.
    fs::remove_all(data);
    fs::create_directories(data / "Media");
    for (int i = 0; i < count; ++i) {
        char name[64];
        // Example: i = 7 gives "clip-000007--Loop 7.mp4". Hard links share the clip's data, so
        // 1000 copies take no extra file data.
        std::snprintf(name, sizeof name, "clip-%06d--Loop %d.mp4", i, i);
        fs::create_hard_link(clip, data / "Media" / name);
    }
}

// One engine start: the program to run, a directory used as both working directory and UI root,
// the data directory, and extra environment entries.
struct Run {
    fs::path program;
    fs::path dir;
    fs::path data;
    zinth::test::EnvChanges extra = {};
};

zinth::test::EnvChanges engine_env(const Run& run, std::uint16_t port) {
    zinth::test::EnvChanges env{{"ZINTH_DATA_DIR", run.data.string()},
                                {"ZINTH_UI_DIR", (run.dir / "ui").string()},
                                {"ZINTH_PORT", std::to_string(port)},
                                {"ZINTH_OSC_BIND", "127.0.0.1:0"}};
    // The extra entries are appended after the standard four, e.g. the PATH override used for the
    // hanging probe.
    env.insert(env.end(), run.extra.begin(), run.extra.end());
    return env;
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only numeric entries in /proc are processes, so every other entry is skipped.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The command name in parentheses may itself contain spaces or ')', so parsing starts
        // after the last ')', where the state and the parent pid follow.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        // Zombies are skipped because they have already exited.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid && state != 'Z')
            found.push_back(std::stoi(name));
    }
    return found;
}

// Ends an engine that does not end by itself, and what it left running (an old build's probe
// that follows a playlist for ever).
void end_engine(EngineProcess& engine) {
    // Children are listed before the engine is stopped, because once it exits they no longer have
    // its pid as their parent.
    std::vector<pid_t> left = children_of(engine.pid());
    if (!engine.stop(std::chrono::seconds(5))) std::printf("    (the engine did not end on SIGTERM within 5 s; killed)\n");
    // Every child found is killed, whether or not the engine ended on SIGTERM.
    for (pid_t child : left) ::kill(child, SIGKILL);
}

// Seconds from the start until the control server listens; none within `limit`.
std::optional<double> time_to_serve(const Run& run, std::chrono::seconds limit) {
    // Timed from the start of the engine that got its port.
    auto start = Clock::now();
    EngineProcess engine = zinth::test::start_serving(run.data, [&](std::uint16_t port) {
        // start is reset inside the factory, so the time leaves out whatever start_serving does
        // before creating the engine.
        start = Clock::now();
        return EngineProcess(run.dir, run.dir, engine_env(run, port), run.program);
    });
    const bool served = engine.wait_for_output("control server listening", limit);
    const double seconds = seconds_since(start);
    // The engine is ended even when it never served, before the timeout is reported as no value.
    end_engine(engine);
    if (!served) return std::nullopt;
    return seconds;
}

std::string shown(const std::optional<double>& seconds) {
    if (!seconds) return "none";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", *seconds);
    return text;
}

// Empty and full starts alternate so that load changes affect both medians alike. The first full
// start is reported on its own, since it is the one that processes all 1000 clips.
void restart_with_many_clips(const fs::path& self, const fs::path& clip, const fs::path& root, int runs) {
    std::printf("== restart with 1000 unchanged clips (load %s)\n", load_average().c_str());
    Run full{self, root, root / "full"};
    Run empty{self, root, root / "empty"};
    fill_media(full.data, clip, 1000);
    fs::create_directories(empty.data);
    auto first = time_to_serve(full, std::chrono::minutes(10));
    std::printf("first start (probes and thumbnails 1000 clips): %s\n", shown(first).c_str());
    std::vector<double> restarts, empties;
    for (int i = 0; i < runs; ++i) {
        if (auto s = time_to_serve(empty, std::chrono::minutes(1))) empties.push_back(*s);
        if (auto s = time_to_serve(full, std::chrono::minutes(10))) restarts.push_back(*s);
    }
    const double r = median(restarts), e = median(empties);
    std::printf("empty library: median %.2f s; restart with 1000 clips: median %.2f s (%zu runs, load %s)\n", e, r,
                restarts.size(), load_average().c_str());
    // There are two pass marks: an absolute 2 s, and a bound relative to the empty start. For
    // example, an empty median of 0.4 s allows 2.2 s.
    std::printf("restart <= 2 s: %s; restart <= 3 x empty + 1 s (%.2f s): %s\n", r <= 2.0 ? "yes" : "NO",
                3 * e + 1, r <= 3 * e + 1 ? "yes" : "NO");
}

void first_scan(const fs::path& self, const fs::path& other, const fs::path& clip, const fs::path& root, int runs) {
    std::printf("== first scan of 200 clips (load %s)\n", load_average().c_str());
    std::vector<double> mine, theirs;
    for (int i = 0; i < runs; ++i) {
        // The other build runs first in each round, and the data directory is refilled before
        // every start, so each start is a first scan. The other build is skipped when no path was
        // given.
        for (const fs::path& program : {other, self}) {
            if (program.empty()) continue;
            Run run{program, root, root / "scan200"};
            fill_media(run.data, clip, 200);
            auto s = time_to_serve(run, std::chrono::minutes(20));
            std::printf("  %s: %s (load %s)\n", program == self ? "this build" : "other", shown(s).c_str(),
                        load_average().c_str());
            // Failed starts are left out of the medians. If every start fails, median gives 0.
            if (s) (program == self ? mine : theirs).push_back(*s);
        }
    }
    std::printf("this build: median %.2f s", median(mine));
    if (!theirs.empty())
        std::printf("; other: median %.2f s; ratio %.1fx (goal >= 4x)", median(theirs), median(theirs) / median(mine));
    std::printf("\n");
}

// Builds one multipart part named file, with the filename show.mp4, holding the given content.
std::string upload_body(const std::string& boundary, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"show.mp4\"\r\n"
           "Content-Type: video/mp4\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

void playlists(const fs::path& program, const std::string& label, const fs::path& root) {
    std::printf("== live playlist, %s (deadline %.0f s, load %s)\n", label.c_str(), DEADLINE_S, load_average().c_str());
    {
        Run run{program, root, root / "upload"};
        fs::remove_all(run.data);
        std::uint16_t port = 0;
        EngineProcess engine = zinth::test::start_serving(run.data, [&](std::uint16_t picked) {
            port = picked;
            return EngineProcess(run.dir, run.dir, engine_env(run, port), program);
        });
        if (engine.wait_for_output("control server listening", std::chrono::seconds(60))) {
            const std::string boundary = "----zinthScanBench";
            std::optional<zinth::test::HttpReply> reply;
            const auto start = Clock::now();
            // The client gives up a little after the deadline.
            std::jthread client([&] {
                try {
                    reply = zinth::test::http_request(port, "POST", "/api/media/import",
                                                      {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                                      upload_body(boundary, zinth::test::LIVE_PLAYLIST));
                } catch (const std::exception&) {
                    // The engine was ended before it answered.
                }
            });
            zinth::test::wait_until([&] { return reply.has_value(); },
                                    std::chrono::milliseconds(static_cast<int>(DEADLINE_S * 1000) + 5000));
            if (reply) {
                std::printf("upload answered %u in %.2f s: %s\n", reply->status, seconds_since(start), reply->body.c_str());
                client.join();
            } else {
                std::printf("upload: no answer within %.0f s\n", DEADLINE_S + 5);
                // Without an answer, the engine is ended first so the blocked request can end,
                // which lets the join return.
                end_engine(engine);
                client.join();
            }
        }
        // This also runs when the engine never reported listening, and after an answered upload it
        // ends the engine that is still running.
        end_engine(engine);
    }
    {
        Run run{program, root, root / "at-start"};
        fs::remove_all(run.data);
        fs::create_directories(run.data / "Media");
        // The playlist is written into the media folder before start-up, so the start-up scan
        // finds it.
        std::ofstream(run.data / "Media" / "show.mp4") << zinth::test::LIVE_PLAYLIST;
        auto served = time_to_serve(run, std::chrono::seconds(static_cast<int>(DEADLINE_S) + 5));
        std::printf("start with show.mp4 in Media: serves after %s (goal: within %.0f s)\n", shown(served).c_str(),
                    DEADLINE_S + 2);
    }
}

void sigterm_during_hanging_probe(const fs::path& program, const std::string& label, const fs::path& clip,
                                  const fs::path& root) {
    std::printf("== SIGTERM while the start-up probe hangs, %s (load %s)\n", label.c_str(), load_average().c_str());
    Run run{program, root, root / "hang"};
    fill_media(run.data, clip, 1);
    const fs::path bin = root / "hang-bin";
    fs::create_directories(bin);
    const fs::path pid_file = bin / "probe.pid";
    fs::remove(pid_file);
    // The ffprobe script records its pid, then execs sleep, so the recorded pid is the very
    // process that hangs.
    zinth::test::write_script(bin, "ffprobe",
                              "echo $$ > '" + pid_file.string() + "'\nexec '" +
                                  zinth::test::program_path("sleep").string() + "' 100000");
    // PATH holds only this directory, so ffmpeg is linked in from its real location, and the
    // script calls sleep by its full path.
    fs::create_symlink(zinth::test::program_path("ffmpeg"), bin / "ffmpeg");
    run.extra = {{"PATH", bin.string()}};
    const std::uint16_t port = zinth::test::free_tcp_port();
    // The engine is started directly rather than through start_serving. The wait that follows is
    // on the probe's pid file, not on the listening message.
    EngineProcess engine(run.dir, run.dir, engine_env(run, port), program);
    pid_t probe = 0;
    // SIGTERM is sent only once the probe is known to be running.
    zinth::test::wait_until([&] { return (std::ifstream(pid_file) >> probe) && probe > 0; });
    const auto start = Clock::now();
    ::kill(engine.pid(), SIGTERM);
    auto status = engine.wait_exit(std::chrono::milliseconds(static_cast<int>(DEADLINE_S * 1000) + 5000));
    const double seconds = seconds_since(start);
    // kill with signal 0 sends nothing and only checks that the process still exists.
    const bool probe_left = probe > 0 && ::kill(probe, 0) == 0;
    if (status)
        std::printf("exit status %d after %.2f s (goal: 0 within %.0f s); probe left running: %s\n", *status, seconds,
                    DEADLINE_S + 2, probe_left ? "YES" : "no");
    else
        std::printf("no exit within %.0f s; probe left running: %s\n", DEADLINE_S + 5, probe_left ? "YES" : "no");
    end_engine(engine);
    // The probe is killed in every case, so it does not outlive the run.
    if (probe > 0) ::kill(probe, SIGKILL);
    fs::remove_all(bin);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = ZINTH_ENGINE_BINARY;
    const fs::path other = argc > 1 ? fs::path(argv[1]) : fs::path();
    // Runs default to 3 and are at least 1. The first scan uses at most 2 of them.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const zinth::test::TempDir root;
    const fs::path clip = make_clip(root.path());

    // For each program, the playlist and hanging-probe parts run before the timing parts. An empty
    // other path is skipped.
    for (const fs::path& program : {self, other}) {
        if (program.empty()) continue;
        const std::string label = program == self ? "this build" : "other";
        playlists(program, label, root.path());
        sigterm_during_hanging_probe(program, label, clip, root.path());
    }
    std::fflush(stdout);
    first_scan(self, other, clip, root.path(), std::min(runs, 2));
    std::fflush(stdout);
    restart_with_many_clips(self, clip, root.path(), runs);
    return 0;
}
