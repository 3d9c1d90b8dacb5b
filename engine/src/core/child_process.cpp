#include "core/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <optional>
#include <system_error>
#include <utility>
#include <unistd.h>

extern char** environ;

namespace zinth::child {
namespace {

std::string os_error_text(int code) { return std::generic_category().message(code); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Both pipe ends close-on-exec (so no other child inherits them) and above the standard
// descriptors, so that dup2 onto 0..2 in the child never meets an end that already is the target.
Result<void> make_pipe(int (&ends)[2]) {
    int raw[2];
    if (::pipe2(raw, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    for (int& fd : raw) {
        if (fd > 2) continue;
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int saved = errno;
        ::close(fd);
        fd = moved;
        if (moved < 0) {
            close_fd(raw[0]);
            close_fd(raw[1]);
            return fail(os_error_text(saved));
        }
    }
    ends[0] = raw[0];
    ends[1] = raw[1];
    return ok();
}

int open_exit_fd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ExitStatus decode_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

Result<ExitStatus> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    return decode_status(status);
}

// Owns the file actions and attributes of one spawn and the parent's pipe ends.
class Launch {
public:
    Launch() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
    }
    ~Launch() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
        for (int& fd : child_ends_) close_fd(fd);
        close_fd(parent_out_);
        close_fd(parent_err_);
    }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    Result<void> null_input() {
        return check(::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    }

    Result<void> connect_output(int target, Stream mode) {
        switch (mode) {
            case Stream::Inherit:
                return ok();
            case Stream::Null:
                return check(::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0));
            case Stream::Pipe:
                return attach_pipe(target, target == STDOUT_FILENO ? &parent_out_ : &parent_err_);
        }
        return fail(os_error_text(EINVAL));
    }

    // Last of the file actions, after the pipes are in place on 0-2: whatever else is open in
    // the engine, close-on-exec or not (sockets opened by libraries), stays out of the child.
    Result<void> close_the_rest() { return check(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)); }

    Result<pid_t> start(const Command& command) {
        // A parent that blocks or ignores signals (SIGPIPE, typically) must not pass that on.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        // A group of its own, led by the child, so that it can be killed with all it starts.
        ::posix_spawnattr_setpgroup(&attr_, 0);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

        std::vector<char*> argv;
        argv.reserve(command.args.size() + 2);
        argv.push_back(const_cast<char*>(command.program.c_str()));
        for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        pid_t pid = -1;
        int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions_, &attr_, argv.data(), environ);
        for (int& fd : child_ends_) close_fd(fd);
        if (rc != 0) return fail(os_error_text(rc));
        return pid;
    }

    int take_out() { return std::exchange(parent_out_, -1); }
    int take_err() { return std::exchange(parent_err_, -1); }

private:
    Result<void> check(int rc) {
        if (rc != 0) return fail(os_error_text(rc));
        return ok();
    }

    // Connects the output `target` to the write end of a new pipe whose read end goes to `parent`.
    Result<void> attach_pipe(int target, int* parent) {
        int ends[2];
        ZINTH_TRY(make_pipe(ends));
        *parent = ends[0];
        child_ends_.push_back(ends[1]);
        return check(::posix_spawn_file_actions_adddup2(&actions_, ends[1], target));
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    std::vector<int> child_ends_;
    int parent_out_ = -1;
    int parent_err_ = -1;
};

struct KillGroup {
    pid_t pid;
    void operator()() const { kill_group(pid); }
};

struct Started {
    pid_t pid;
    int out;
    int err;
};

Result<Started> start(const Command& command) {
    Launch launch;
    ZINTH_TRY(launch.null_input());
    ZINTH_TRY(launch.connect_output(STDOUT_FILENO, command.out));
    ZINTH_TRY(launch.connect_output(STDERR_FILENO, command.err));
    ZINTH_TRY(launch.close_the_rest());
    ZINTH_TRY_ASSIGN(const pid_t pid, launch.start(command));
    return Started{pid, launch.take_out(), launch.take_err()};
}

}  // namespace

Result<Output> run(const Command& command, std::chrono::milliseconds deadline, const std::stop_token& stop) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    if (stop.stop_requested()) {
        Output output;
        output.status.stopped = true;
        return output;
    }
    ZINTH_TRY_ASSIGN(const Started started, start(command));
    const pid_t pid = started.pid;
    int fds[2] = {started.out, started.err};
    Output output;
    std::string* sinks[2] = {&output.out, &output.err};
    // Held, not returned at once: the pipes, the exit descriptor and the child go first.
    std::optional<Error> read_error;

    // Readable once the child has exited: its exit is awaited with the pipes, under the deadline,
    // even when it closed its outputs early.
    int exit_fd = open_exit_fd(pid);
    if (exit_fd < 0) read_error = Error(os_error_text(errno));
    bool exited = false;

    // Gone before the child is reaped, so a group id the system may reuse is never signalled.
    // The kill wakes the poll: the child's exit descriptor becomes readable.
    std::optional<std::stop_callback<KillGroup>> kill_on_stop(std::in_place, stop, KillGroup{pid});
    char buffer[65536];
    while (!read_error && (fds[0] >= 0 || fds[1] >= 0 || !exited)) {
        if (stop.stop_requested()) {
            output.status.stopped = true;
            break;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            output.status.timed_out = true;
            break;
        }
        pollfd polled[3];
        nfds_t count = 0;
        int which[3];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0) continue;
            polled[count] = {fds[i], POLLIN, 0};
            which[count++] = i;
        }
        if (!exited) {
            polled[count] = {exit_fd, POLLIN, 0};
            which[count++] = 2;
        }
        int ready = ::poll(polled, count, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0) {
            if (errno != EINTR) read_error = Error(os_error_text(errno));
            continue;
        }
        for (nfds_t k = 0; k < count && !read_error; ++k) {
            if (polled[k].revents == 0) continue;
            int i = which[k];
            if (i == 2) {
                // Whatever the child left running would hold the pipes open.
                exited = true;
                kill_group(pid);
                continue;
            }
            ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                close_fd(fds[i]);
            } else if (errno != EINTR) {
                read_error = Error(os_error_text(errno));
            }
        }
    }
    close_fd(fds[0]);
    close_fd(fds[1]);
    close_fd(exit_fd);
    kill_on_stop.reset();
    // Not reaped yet, so the group id is still the child's own.
    kill_group(pid);
    auto reaped = reap(pid);
    if (read_error) return fail(std::move(*read_error));
    ZINTH_TRY_ASSIGN(ExitStatus status, std::move(reaped));
    status.timed_out = output.status.timed_out;
    // Killed by the stop even where the loop had all it waited for before it saw the request.
    status.stopped = output.status.stopped || (stop.stop_requested() && !status.exited);
    output.status = status;
    return output;
}

Result<Child> Child::spawn(const Command& command) {
    ZINTH_TRY_ASSIGN(const Started started, start(command));
    Child child;
    child.pid_ = started.pid;
    child.out_fd_ = started.out;
    child.err_fd_ = started.err;
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        out_fd_ = std::exchange(other.out_fd_, -1);
        err_fd_ = std::exchange(other.err_fd_, -1);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    if (pid_ > 0) {
        kill();
        (void)wait();
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
}

Result<std::size_t> Child::read_stdout(std::span<std::byte> buffer) {
    if (out_fd_ < 0) return fail(os_error_text(EBADF));
    for (;;) {
        ssize_t n = ::read(out_fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

void Child::kill() {
    if (pid_ > 0) kill_group(pid_);
}

Result<ExitStatus> Child::wait() {
    if (pid_ <= 0) return fail(os_error_text(ECHILD));
    auto status = reap(pid_);
    pid_ = -1;
    close_fd(out_fd_);
    close_fd(err_fd_);
    return status;
}

void kill_group(pid_t pid) {
    if (pid > 0) ::kill(-pid, SIGKILL);
}

std::string path_argument(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!text.empty() && text.front() == '/') return text;
    return "./" + text;
}

}  // namespace zinth::child
