#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/error.hpp"

// Child processes started with posix_spawnp: a program found through PATH, an explicit argument
// vector and explicit standard streams. There is never a shell in between, so no byte of an
// argument is interpreted by anything but the program itself.
//
// Standard input is always /dev/null: a child that read the engine's terminal could stop the
// whole process group when the engine runs as a background job. No descriptor beyond 0-2 is
// inherited, so a child left behind holds none of the engine's sockets or files.
//
// Every child leads a process group of its own, and is killed with the whole group: whatever it
// started itself goes with it, and a terminal's Ctrl-C reaches the engine alone, which then
// ends its children itself.
namespace zinth::child {

// What the child's standard output or error is connected to.
enum class Stream {
    Inherit,  // the parent's own stream
    Null,     // /dev/null
    Pipe,     // a pipe the parent reads
};

// One program to run: its argument vector (never a shell) and where its output and error go.
struct Command {
    std::string program;             // looked up through PATH unless it contains a slash
    std::vector<std::string> args;   // arguments after the program name
    Stream out = Stream::Null;
    Stream err = Stream::Null;
};

struct ExitStatus {
    bool exited = false;  // normal exit; `code` is valid
    int code = 0;
    int signal = 0;       // the terminating signal when not exited
    bool timed_out = false;  // killed because the deadline passed
    bool stopped = false;    // killed because a stop was requested; its output may be cut short

    bool success() const { return exited && code == 0 && !stopped; }
};

struct Output {
    ExitStatus status;
    std::string out;  // everything the child wrote to a Pipe stdout
    std::string err;  // everything the child wrote to a Pipe stderr
};

// Starts the child, reads its piped outputs concurrently until both end (a child filling one
// pipe never blocks on the other) and waits for it. When the child has not exited within
// `deadline`, its process group is killed and the status says `timed_out`. Once the child has
// exited, what is left of its group is killed too, so nothing it started outlives it. A stop
// requested on `stop` kills the group at once and the status says `stopped` (a stop requested
// before the call starts nothing). Fails only when the child cannot be started or read; the
// error text is the operating system's.
Result<Output> run(const Command& command, std::chrono::milliseconds deadline, const std::stop_token& stop = {});

// A running child for long-lived work (streaming its stdout). Destroying a Child that has not
// been reaped kills it with SIGKILL and reaps it, so no zombie is left behind.
class Child {
public:
    static Result<Child> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // Reads up to buffer.size() bytes of stdout (a Pipe); 0 means end of output. EINTR is retried.
    Result<std::size_t> read_stdout(std::span<std::byte> buffer);

    // Sends SIGKILL to the child's process group (ignored once reaped).
    void kill();
    // Waits for the child to exit (EINTR is retried) and closes the remaining pipes.
    Result<ExitStatus> wait();

private:
    Child() = default;
    void release();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// SIGKILL to the process group that the child `pid` leads. Only for a child not yet reaped, so
// that the group id cannot have been reused.
void kill_group(pid_t pid);

// A path as a program argument that the program cannot mistake for an option or a URL scheme:
// a relative path gets a leading "./" (the same file), an absolute one is left as it is.
std::string path_argument(const std::filesystem::path& path);

}  // namespace zinth::child
