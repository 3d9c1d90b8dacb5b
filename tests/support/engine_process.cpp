/*
 * Starts the engine as a child process for tests and supervises it. EngineProcess builds the
 * child's environment from this process's one plus overrides, points stdin at /dev/null and stdout
 * and stderr at log files, and reaps the child with waitpid, caching the exit code in status_ so
 * that stop, wait_exit and the output waits all share one reaped result. start_serving, used by
 * EngineSetup::serve, relaunches on a new port when the engine reports its port taken, restoring
 * the data directory between tries. The other helpers find loopback TCP ports and list the UDP
 * ports a process has bound by way of /proc.
 */
#include "engine_process.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

extern char** environ;

namespace zinth::test {

EngineProcess::EngineProcess(const std::filesystem::path& work_dir, const std::filesystem::path& log_dir,
                             const EnvChanges& env, const std::filesystem::path& program_path)
    : out_path_(log_dir / "engine.out"), err_path_(log_dir / "engine.err") {
    // A map keeps each name once, so the overrides below replace inherited values by name.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Whole strings are moved in: assigning a literal trips GCC 12's -Wrestrict at -O3.
    vars.insert_or_assign("LP_NUM_THREADS", std::string("2"));
    vars.insert_or_assign("NO_COLOR", std::string("1"));
    // Applied after the defaults, so a caller can override them, and an empty value removes a
    // variable: an entry of NO_COLOR with no value leaves NO_COLOR out entirely.
    for (const auto& [name, value] : env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into the strings in entries, which must stay alive until posix_spawn has copied
    // them.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child in order, so these opens happen before the chdir and
    // relative log paths resolve against this process's directory.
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
    // Only with the POSIX_SPAWN_SETSIGDEF flag set do these three go back to default handling, so
    // the SIGTERM from stop can end the child.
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

// The moved-from object gets pid -1, so its destructor's stop returns at once without signalling
// anyone.
EngineProcess::EngineProcess(EngineProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)) {}

// SIGTERM first and a wait of up to limit; if the child is still running, SIGKILL and a blocking
// waitpid that reaps it, and none is returned to show that it had to be killed.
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
    // waitpid gives 0 while the child runs and -1 on error; both count as not yet exited.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    // exit(3) is cached as 3, while death by any signal is cached as -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

bool EngineProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
    // An empty result means the limit passed or the engine ended without printing the text.
    return !wait_for_any({text}, limit).empty();
}

std::string_view EngineProcess::wait_for_any(std::initializer_list<std::string_view> texts,
                                             std::chrono::milliseconds limit) {
    std::string_view found;
    wait_until(
        [&] {
            // Read after the exit check, so that an engine that wrote its line and ended is seen
            // with the line.
            const bool ended = poll_exit();
            const std::string output = out();
            for (std::string_view text : texts) {
                if (output.find(text) != std::string::npos) {
                    found = text;
                    return true;
                }
            }
            // An engine that ended without any of the texts stops the wait early, and found stays
            // empty.
            return ended;
        },
        limit);
    return found;
}

std::optional<int> EngineProcess::wait_exit(std::chrono::milliseconds limit) {
    if (!wait_until([&] { return poll_exit(); }, limit)) return std::nullopt;
    return status_;
}

// Binds port 0 and reads back the port the kernel assigned, then closes the socket; another
// process may take that port before the engine binds it.
std::uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// Keeps listening on its port for the object's lifetime, so anything else that tries to bind that
// port finds it in use.
TakenPort::TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error("could not listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
}

TakenPort::~TakenPort() { ::close(fd_); }

EngineProcess start_serving(const std::filesystem::path& data_dir,
                            const std::function<EngineProcess(std::uint16_t port)>& start) {
    namespace fs = std::filesystem;
    TempDir before;
    const fs::path kept = before / "data";
    // The snapshot lets each retry start from the same data the first try saw.
    if (fs::exists(data_dir)) fs::copy(data_dir, kept, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Many tries, since each lost one took a port from a range that may be small (a network
    // namespace's handful of ephemeral ports); only a port taken meanwhile starts another.
    for (int tries = 1;; ++tries) {
        EngineProcess engine = start(free_tcp_port());
        // Only a stop caused by "Address already in use" leads to another try; a server that
        // listens, or one that stopped for any other reason, is handed back, and so is the
        // hundredth try.
        if (engine.wait_for_any({"control server listening", "control server stopped"}) != "control server stopped" ||
            engine.out().find("Address already in use") == std::string::npos || tries == 100)
            return engine;
        engine.stop();
        // Clears whatever the failed run wrote, then restores the snapshot, or leaves the
        // directory absent if there was none.
        fs::remove_all(data_dir);
        if (fs::exists(kept)) fs::copy(kept, data_dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

// extra goes after the defaults, and the constructor applies entries in order, so an extra
// ZINTH_PORT wins over the one set here.
EnvChanges EngineSetup::env(const EnvChanges& extra) const {
    EnvChanges changes{{"ZINTH_DATA_DIR", data.string()},
                       {"ZINTH_PORT", std::to_string(port)},
                       {"ZINTH_OSC_BIND", "127.0.0.1:0"},
                       {"ZINTH_UI_DIR", (dir / "ui").string()}};
    changes.insert(changes.end(), extra.begin(), extra.end());
    return changes;
}

EngineProcess EngineSetup::serve(const EnvChanges& extra) {
    return start_serving(data, [&](std::uint16_t picked) {
        // port is set before env runs, so ZINTH_PORT always names the port this try uses.
        port = picked;
        return EngineProcess(dir.path(), dir.path(), env(extra));
    });
}

namespace {

// The inodes of the sockets among the descriptors of process `pid`.
std::vector<unsigned long> socket_inodes_of(pid_t pid) {
    std::vector<unsigned long> inodes;
    std::error_code ec;
    // With an error code, a process that is gone yields no entries and so an empty list instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        unsigned long inode = 0;
        // Descriptors whose link cannot be read, or that are not sockets, are skipped.
        if (!ec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.push_back(inode);
    }
    return inodes;
}

}  // namespace

std::vector<std::uint16_t> udp_ports_of(pid_t pid) {
    const std::vector<unsigned long> inodes = socket_inodes_of(pid);
    std::vector<std::uint16_t> ports;
    for (const char* table_path : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream table(table_path);
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            // "  sl  local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            // Splits on whitespace; inode is the tenth field, and malformed lines are skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
            // The local address ends in the port in hex after the last colon: 00000000:1F90 gives
            // 8080.
            ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

}  // namespace zinth::test
