#include "engine_process.hpp"

#include <csignal>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.hpp"
#include "wait.hpp"

extern char** environ;

namespace zinth::test {

EngineProcess::EngineProcess(const std::filesystem::path& work_dir, const std::filesystem::path& log_dir,
                             const EnvChanges& env, const std::filesystem::path& program_path)
    : out_path_(log_dir / "engine.out"), err_path_(log_dir / "engine.err") {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Whole strings are moved in: assigning a literal trips GCC 12's -Wrestrict at -O3.
    vars.insert_or_assign("LP_NUM_THREADS", std::string("2"));
    vars.insert_or_assign("NO_COLOR", std::string("1"));
    for (const auto& [name, value] : env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
    std::string program = program_path.string();
    char* argv[] = {program.data(), nullptr};
    // Started as from a terminal: a test runner in the background ignores SIGINT (under nohup, SIGHUP).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + program);
}

EngineProcess::~EngineProcess() { stop(); }

std::optional<int> EngineProcess::stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || poll_exit()) return status_;
    ::kill(pid_, SIGTERM);
    if (auto status = wait_exit(limit)) return status;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = -1;
    return std::nullopt;
}

std::string EngineProcess::out() const { return read_file(out_path_); }
std::string EngineProcess::err() const { return read_file(err_path_); }

bool EngineProcess::poll_exit() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

bool EngineProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
    bool found = false;
    wait_until(
        [&] {
            const bool ended = poll_exit();
            found = out().find(text) != std::string::npos;
            return found || ended;
        },
        limit);
    return found;
}

std::optional<int> EngineProcess::wait_exit(std::chrono::milliseconds limit) {
    if (!wait_until([&] { return poll_exit(); }, limit)) return std::nullopt;
    return status_;
}

std::uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace zinth::test
