// Commands and frames while the autosave writes to a slow disk.
//
// The shared state, the autosave and the control server run in this process, with one control
// session on loopback and a frame loop at 60 Hz that applies 13 demo-director commands per frame
// (the most one frame gives), the shared-state work of a rendered frame. Every sync to the disk
// takes 100 ms more, so that one save (the file, then its directory) lasts about 200 ms. In
// each round the session sends commands while a save is under way, then as many while none is,
// which starts the next save one quiet period later; the frames fall in either group by whether
// a save was under way when they began. Reports the command round trip (sent to its "controls"
// message back) and the frame's time in both groups, and their ratio.
//
// Usage: bench_slow_save_bench [rounds, default 20]

#include <sys/stat.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "http_client.hpp"
#include "project/autosave.hpp"
#include "server/server.hpp"
#include "shared_state_setup.hpp"
#include "state/shared_state.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr auto SYNC_DELAY = std::chrono::milliseconds(100);
constexpr int COMMANDS_PER_PHASE = 5;
constexpr auto COMMAND_SPACING = std::chrono::milliseconds(20);
constexpr int DIRECTOR_COMMANDS_PER_FRAME = 13;
constexpr auto FRAME_PERIOD = std::chrono::microseconds(16'667);

// From the first sync of a save to the end of the last one, its directory's.
std::atomic<bool> g_saving{false};

bool is_directory(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Stands in for the C library's fsync in this program: the slow disk.
extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    g_saving.store(true);
    std::this_thread::sleep_for(SYNC_DELAY);
    const int result = real(fd);
    if (is_directory(fd)) g_saving.store(false);
    return result;
}

namespace {

using namespace zinth;

struct Samples {
    std::vector<double> during_save, without_save;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(const char* what, const Samples& s) {
    const double median_ratio = percentile(s.during_save, 0.5) / percentile(s.without_save, 0.5);
    const double p99_ratio = percentile(s.during_save, 0.99) / percentile(s.without_save, 0.99);
    std::printf("%s during a save: n %zu, median %.3f ms, p99 %.3f ms, max %.3f ms\n", what, s.during_save.size(),
                percentile(s.during_save, 0.5), percentile(s.during_save, 0.99), percentile(s.during_save, 1.0));
    std::printf("%s without a save: n %zu, median %.3f ms, p99 %.3f ms, max %.3f ms\n", what, s.without_save.size(),
                percentile(s.without_save, 0.5), percentile(s.without_save, 0.99), percentile(s.without_save, 1.0));
    std::printf("%s ratio (during / without): median %.2f, p99 %.2f\n", what, median_ratio, p99_ratio);
}

// The frame loop's shared-state work: the director reads the live state, applies its commands
// with persistence off, and the frame reads the state again.
class FrameLoop {
public:
    explicit FrameLoop(engine::state::SharedState shared)
        : shared_(std::move(shared)), thread_([this](std::stop_token stop) { run(stop); }) {}

    Samples samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    void run(std::stop_token stop) {
        auto next = Clock::now();
        float value = 0.0f;
        while (!stop.stop_requested()) {
            next += FRAME_PERIOD;
            const bool saving = g_saving.load();
            const auto start = Clock::now();
            auto before = shared_.controls->copy();
            for (int i = 0; i < DIRECTOR_COMMANDS_PER_FRAME; ++i) {
                value = value >= 1.0f ? 0.0f : value + 0.01f;
                shared_.apply_command_with_persistence(protocol::ControlCommand::SetCrossfader{value},
                                                      engine::state::Persistence::LiveOnly);
            }
            auto after = shared_.controls->copy();
            const double took = Ms(Clock::now() - start).count();
            if (after.revision <= before.revision) std::abort();
            {
                std::lock_guard lock(mutex_);
                (saving ? samples_.during_save : samples_.without_save).push_back(took);
            }
            std::this_thread::sleep_until(next);
        }
    }

    engine::state::SharedState shared_;
    std::mutex mutex_;
    Samples samples_;
    std::jthread thread_;
};

// Sends set_bpm and waits for the first "controls" message that carries it.
double round_trip(test::WsClient& session, int bpm) {
    const std::string marker = "\"bpm\":" + std::to_string(bpm) + ".0";
    const auto sent = Clock::now();
    session.send_text(R"({"type":"command","command":{"type":"set_bpm","value":)" + std::to_string(bpm) + "}}");
    for (;;) {
        const std::string message = session.read(std::chrono::seconds(30));
        if (message.starts_with(R"({"type":"controls")") && message.find(marker) != std::string::npos)
            return Ms(Clock::now() - sent).count();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    ::setenv("ZINTH_LOG", "error", 1);
    log::init_from_env();

    const test::TempDir dir;
    auto shared = test::make_shared_state(dir.path(), {.autosave_debounce = engine::project::AUTOSAVE_DEBOUNCE});
    auto server = engine::server::ControlServer::spawn(shared, dir / "ui", 0);
    if (!server || !server->port()) return std::fprintf(stderr, "control server did not listen\n"), 1;
    auto session = test::WsClient::connect(*server->port());
    if (!session) return std::fprintf(stderr, "no control session\n"), 1;
    session->read();  // the snapshot

    Samples commands;
    int bpm = 60;
    auto next_bpm = [&] { return bpm = bpm >= 200 ? 61 : bpm + 1; };
    std::optional<FrameLoop> frames(std::in_place, shared);
    // The first command starts the first save one quiet period later.
    round_trip(*session, next_bpm());
    for (int round = 0; round < rounds; ++round) {
        if (!test::wait_until([] { return g_saving.load(); }, std::chrono::seconds(30)))
            return std::fprintf(stderr, "no save started\n"), 1;
        for (int i = 0; i < COMMANDS_PER_PHASE && g_saving.load(); ++i) {
            commands.during_save.push_back(round_trip(*session, next_bpm()));
            std::this_thread::sleep_for(COMMAND_SPACING);
        }
        test::wait_until([] { return !g_saving.load(); });
        for (int i = 0; i < COMMANDS_PER_PHASE; ++i) {
            commands.without_save.push_back(round_trip(*session, next_bpm()));
            std::this_thread::sleep_for(COMMAND_SPACING);
        }
    }
    Samples frame_times = frames->samples();
    frames.reset();

    std::printf("slow save: each sync %lld ms longer, %d rounds\n", static_cast<long long>(SYNC_DELAY.count()), rounds);
    report("command round trip", commands);
    report("frame time", frame_times);
    session->close();
    server->stop();
    return 0;
}
