/*
 * Runs a private PulseAudio daemon for the tests. The constructor saves HOME, XDG_RUNTIME_DIR and
 * PULSE_SERVER and points them into `dir`. It then writes a startup script for a unix socket and a
 * null sink, starts the daemon and polls pactl until it answers. kill and restart stop and rerun
 * the daemon from the same script and socket. The destructor ends the player, then the daemon, and
 * only then restores the environment.
 */
#include "pulse_server.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "wait.hpp"

namespace zinth::test {

namespace {

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

// Discards all output and throws only when the program cannot be run at all. A nonzero exit is
// returned for the caller to judge, which start's polling loop relies on.
child::ExitStatus run_quietly(const std::string& program, std::vector<std::string> args) {
    auto done = child::run({program, std::move(args), child::Stream::Null, child::Stream::Null},
                           scaled(std::chrono::minutes(1)));
    if (!done) throw std::runtime_error("could not run " + program + ": " + done.error().what());
    return done->status;
}

}  // namespace

PulseServer::PulseServer(const std::filesystem::path& dir)
    : dir_(dir),
      old_home_(get_env("HOME")),
      old_runtime_(get_env("XDG_RUNTIME_DIR")),
      old_server_(get_env("PULSE_SERVER")) {
    namespace fs = std::filesystem;
    const fs::path home = dir / "home", runtime = dir / "runtime";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path socket = runtime / "native";
    server_ = "unix:" + socket.string();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("PULSE_SERVER", server_.c_str(), 1);

    // The script opens the native protocol on the socket with anonymous authentication. It makes a
    // null sink named zinth_test the default sink and that sink's monitor the default source.
    std::ofstream(dir / "default.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                      << socket.string()
                                      << "\nload-module module-null-sink sink_name=zinth_test\n"
                                         "set-default-sink zinth_test\nset-default-source zinth_test.monitor\n";
    start();
}

void PulseServer::start() {
    const std::filesystem::path script = dir_ / "default.pa";
    // -n skips the system script and -F runs ours. --daemonize=no keeps the daemon a direct child
    // that Child can kill and wait for, and --exit-idle-time=-1 keeps it alive with no clients.
    auto daemon = child::Child::spawn({"pulseaudio",
                                       {"-n", "-F", script.string(), "--daemonize=no", "--exit-idle-time=-1",
                                        "--use-pid-file=no", "--log-target=stderr"},
                                       child::Stream::Null, child::Stream::Null});
    if (!daemon) throw std::runtime_error("could not start pulseaudio: " + daemon.error().what());
    daemon_.emplace(std::move(*daemon));
    // Polls pactl info every 50 ms and throws once the scaled WAIT_LIMIT has passed without an
    // answer.
    const auto deadline = std::chrono::steady_clock::now() + scaled(WAIT_LIMIT);
    while (!run_quietly("pactl", {"--server=" + server_, "info"}).success()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pulseaudio did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

PulseServer::~PulseServer() {
    // The player is released before the daemon it talks to, and the environment is put back only
    // after both.
    player_.reset();
    daemon_.reset();
    restore_env("HOME", old_home_);
    restore_env("XDG_RUNTIME_DIR", old_runtime_);
    restore_env("PULSE_SERVER", old_server_);
}

void PulseServer::play(const std::filesystem::path& file) {
    auto player = child::Child::spawn({"paplay", {"--server=" + server_, child::path_argument(file)},
                                       child::Stream::Null, child::Stream::Null});
    if (!player) throw std::runtime_error("could not start paplay: " + player.error().what());
    player_.emplace(std::move(*player));
}

bool PulseServer::sink_running() const {
    // "1	zinth_test	module-null-sink.c	s16le 2ch 44100Hz	RUNNING"
    auto listed =
        child::run({"pactl", {"--server=" + server_, "list", "short", "sinks"}, child::Stream::Pipe, child::Stream::Null},
                   scaled(std::chrono::minutes(1)));
    // True only when the listing names zinth_test and contains RUNNING somewhere; the state is the
    // last column of each line.
    return listed && listed->status.success() && listed->out.find("zinth_test") != std::string::npos &&
           listed->out.find("RUNNING") != std::string::npos;
}

void PulseServer::kill() {
    if (daemon_) {
        // Waiting after the kill, with the status ignored, ensures the daemon has exited before
        // restart spawns another one on the same socket.
        daemon_->kill();
        (void)daemon_->wait();
        daemon_.reset();
    }
    player_.reset();  // its connection went with the daemon
}

void PulseServer::restart() {
    kill();
    start();
}

void write_click_track(const std::filesystem::path& file, double bpm, double seconds) {
    // At 120 bpm the period is 0.5 s, so each beat is a 30 ms click and 0.47 s of padding. For 4
    // seconds, repeats = 8, which gives 9 clicks lasting 4.5 s in all.
    const double period = 60.0 / bpm, click = 0.03;
    const int repeats = static_cast<int>(seconds / period);
    // 30 ms of an 80 Hz tone, then silence to the next beat; "repeat" adds that many copies.
    const auto status = run_quietly(
        "sox", {"-n", "-r", "48000", "-c", "2", "-b", "16", child::path_argument(file), "synth", std::to_string(click),
                "sine", "80", "pad", "0", std::to_string(period - click), "repeat", std::to_string(repeats)});
    if (!status.success()) throw std::runtime_error("sox could not write the click track");
}

}  // namespace zinth::test
