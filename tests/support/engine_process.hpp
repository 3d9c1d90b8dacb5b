#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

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
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

    // Waits until standard output holds `text`; false when the limit passed or the engine ended
    // without writing it.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60));

    // The exit status once the engine has exited on its own (-1 for a signal); none when it is
    // still running at the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Asks the engine to end with SIGTERM and gives its exit status; one that does not end
    // within the limit is killed, and the result is none.
    std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    bool poll_exit();

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_path_, err_path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();

}  // namespace zinth::test
