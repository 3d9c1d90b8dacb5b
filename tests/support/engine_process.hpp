#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "temp_dir.hpp"
#include "wait.hpp"

#ifndef ZINTH_ENGINE_BINARY
#error "a program that starts the engine links zinth_test_engine_process, which names the engine's path"
#endif

namespace zinth::test {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The built engine (ZINTH_ENGINE_BINARY) running as a child process, its standard output and
// error going to files under `log_dir`. The working directory is `work_dir`. Stopped and reaped
// when the object goes away.
class EngineProcess {
public:
    // `program` is this build's engine unless another one is named (benchmarks compare builds).
    EngineProcess(const std::filesystem::path& work_dir, const std::filesystem::path& log_dir,
                  const EnvChanges& env, const std::filesystem::path& program = ZINTH_ENGINE_BINARY);
    ~EngineProcess();
    EngineProcess(EngineProcess&& other) noexcept;
    EngineProcess& operator=(EngineProcess&&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

    // Waits until standard output holds `text`; false when the limit passed or the engine ended
    // without writing it.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = WAIT_LIMIT);
    // Waits until standard output holds one of `texts`, such as a line of success and the line of
    // its failure; the first of them that it holds, or "" when the limit passed or the engine
    // ended without writing any.
    std::string_view wait_for_any(std::initializer_list<std::string_view> texts,
                                  std::chrono::milliseconds limit = WAIT_LIMIT);

    // The exit status once the engine has exited on its own (-1 for a signal); none when it is
    // still running at the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = WAIT_LIMIT);

    // Asks the engine to end with SIGTERM and gives its exit status; one that does not end
    // within the limit is killed, and the result is none.
    std::optional<int> stop(std::chrono::milliseconds limit = WAIT_LIMIT);

private:
    bool poll_exit();

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_path_, err_path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();

// Listens on 127.0.0.1 at a port the system picks, until it goes: a port in use.
class TakenPort {
public:
    TakenPort();
    ~TakenPort();
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Starts an engine whose control server is to listen. ZINTH_PORT cannot ask for port 0, so the
// engine is given a port that was free a moment ago, and a socket that binds it meanwhile makes
// the server stop with "Address already in use". `start(port)` starts the engine; this waits
// until its server listens or stops, and after such a failure ends it, puts `data_dir` back as it
// was before the first start and starts again on a fresh port. Any other outcome is handed back
// as it is, for the test's own checks to report. The server's info lines must not be filtered out.
EngineProcess start_serving(const std::filesystem::path& data_dir,
                            const std::function<EngineProcess(std::uint16_t port)>& start);

// A test's engine: a private directory that holds its data directory "data" and its
// control-surface directory "ui", a control-server port, and its OSC input on a port the system
// picks.
struct EngineSetup {
    TempDir dir;
    std::filesystem::path data = dir / "data";
    std::uint16_t port = free_tcp_port();

    // The engine's environment, `extra` added last.
    EnvChanges env(const EnvChanges& extra = {}) const;
    // Started for a test that talks to its control server (start_serving), `port` updated.
    EngineProcess serve(const EnvChanges& extra = {});
};

// The local ports of the UDP sockets that process `pid` holds, from the kernel's socket tables.
std::vector<std::uint16_t> udp_ports_of(pid_t pid);

}  // namespace zinth::test
