#include "core/child_process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sys/wait.h>

#include "child_descriptors.hpp"
#include "files.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace zinth::child {
namespace {

using test::process_is_gone;

Command sh(std::string script) {
    return Command{"sh", {"-c", std::move(script)}, Stream::Pipe, Stream::Pipe};
}

// Far beyond anything these children take; a test that needs a deadline gives its own.
const std::chrono::milliseconds PATIENT = zinth::test::scaled(std::chrono::minutes(2));

Result<Output> run(const Command& command) { return child::run(command, PATIENT); }

pid_t first_number(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

TEST(ChildProcess, ArgumentsReachTheProgramVerbatim) {
    // Nothing here may be expanded, split or taken for an option by anyone but printf itself.
    std::vector<std::string> data = {"a b", "$(echo x)", "; rm -rf /tmp/nothing", "`id`", "-n",
                                     "", "*", "'\"\\", "line\nbreak", "--", "é ß"};
    Command command{"printf", {"[%s]\n"}, Stream::Pipe, Stream::Pipe};
    std::string expected;
    for (const auto& d : data) {
        command.args.push_back(d);
        expected += "[" + d + "]\n";
    }
    auto out = run(command);
    ASSERT_TRUE(out) << out.error().what();
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->out, expected);
    EXPECT_EQ(out->err, "");
}

TEST(ChildProcess, CollectsBothFullPipesWithoutDeadlock) {
    // Far more than a pipe buffer on stderr first, then on stdout: a reader that drained one
    // pipe before the other would hang here.
    auto out = run(sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; exit 7"));
    ASSERT_TRUE(out) << out.error().what();
    EXPECT_EQ(out->err.size(), 3000000u);
    EXPECT_EQ(out->out.size(), 2000000u);
    EXPECT_TRUE(out->status.exited);
    EXPECT_EQ(out->status.code, 7);
    EXPECT_FALSE(out->status.success());
}

TEST(ChildProcess, ReportsDeathBySignal) {
    auto out = run(sh("kill -KILL $$"));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->status.exited);
    EXPECT_EQ(out->status.signal, SIGKILL);
    EXPECT_FALSE(out->status.success());
}

// A child that never ends is killed when its deadline passes, together with everything it
// started, whether or not it still holds its outputs open.
TEST(ChildProcess, DeadlineKillsTheWholeProcessGroup) {
    for (const char* script : {"sleep 100 & echo $!; sleep 100", "sleep 100 & echo $!; exec >&- 2>&-; sleep 100"}) {
        auto out = child::run(sh(script), test::scaled(std::chrono::milliseconds(300)));
        ASSERT_TRUE(out) << out.error().what();
        EXPECT_TRUE(out->status.timed_out) << script;
        EXPECT_EQ(out->status.signal, SIGKILL) << script;
        EXPECT_FALSE(out->status.success());
        const pid_t started = first_number(out->out);
        EXPECT_TRUE(test::wait_until([&] { return process_is_gone(started); })) << script;
    }
}

// A stop request ends the child and everything it started at once, whatever its deadline, and
// the status says so; a stop requested before the call starts nothing.
TEST(ChildProcess, StopKillsTheWholeProcessGroupAtOnce) {
    test::TempDir dir;
    const std::filesystem::path started = dir / "started";
    std::stop_source stop;
    std::jthread stopper([&] {
        if (test::wait_until([&] { return std::filesystem::exists(started); })) stop.request_stop();
    });
    auto out = child::run(sh("sleep 100 & echo $! > '" + started.string() + ".tmp'; mv '" + started.string() +
                             ".tmp' '" + started.string() + "'; sleep 100"),
                          PATIENT, stop.get_token());
    stopper.join();
    ASSERT_TRUE(out) << out.error().what();
    EXPECT_TRUE(out->status.stopped);
    EXPECT_FALSE(out->status.timed_out);
    EXPECT_EQ(out->status.signal, SIGKILL);
    EXPECT_FALSE(out->status.success());
    const pid_t left = first_number(test::read_file(started));
    EXPECT_TRUE(test::wait_until([&] { return process_is_gone(left); }));

    const std::filesystem::path touched = dir / "touched";
    auto never = child::run(Command{"touch", {touched.string()}, Stream::Null, Stream::Null}, PATIENT, stop.get_token());
    ASSERT_TRUE(never) << never.error().what();
    EXPECT_TRUE(never->status.stopped);
    EXPECT_FALSE(never->status.success());
    EXPECT_FALSE(std::filesystem::exists(touched));
}

// A child that exits at once but leaves a process behind holding its outputs: the answer comes
// with the child's exit, and what it left is ended.
TEST(ChildProcess, ExitEndsWhatTheChildLeftRunning) {
    auto out = run(sh("sleep 100 & echo $!; exit 3"));
    ASSERT_TRUE(out) << out.error().what();
    EXPECT_FALSE(out->status.timed_out);
    EXPECT_TRUE(out->status.exited);
    EXPECT_EQ(out->status.code, 3);
    const pid_t left = first_number(out->out);
    EXPECT_TRUE(test::wait_until([&] { return process_is_gone(left); }));
}

TEST(ChildProcess, MissingProgramIsAnError) {
    auto out = run(Command{"zinth-no-such-program", {}, Stream::Pipe, Stream::Pipe});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().what(), "No such file or directory");
}

TEST(ChildProcess, NullOutputsSwallowEverything) {
    auto nulls = run(Command{"sh", {"-c", "echo out; echo err >&2"}, Stream::Null, Stream::Null});
    ASSERT_TRUE(nulls);
    EXPECT_TRUE(nulls->status.success());
    EXPECT_EQ(nulls->out, "");
    EXPECT_EQ(nulls->err, "");
}

// The child reads the null device, whatever the engine's own input is (a terminal when it runs
// as a background job), and holds nothing of the engine beyond 0-2.
TEST(ChildProcess, ChildHasNullInputAndNoDescriptorBeyondTheStandardThree) {
    test::ForeignDescriptors foreign;
    auto out = run(sh(test::descriptor_report));
    ASSERT_TRUE(out) << out.error().what();
    EXPECT_EQ(out->out, test::clean_descriptor_report);

    auto child = Child::spawn(Command{"sh", {"-c", test::descriptor_report}, Stream::Pipe, Stream::Null});
    ASSERT_TRUE(child);
    std::string streamed;
    std::array<std::byte, 256> buffer;
    while (auto n = child->read_stdout(buffer)) {
        if (*n == 0) break;
        streamed.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(streamed, test::clean_descriptor_report);
}

TEST(ChildProcess, LongRunningChildIsReadKilledAndReaped) {
    auto child = Child::spawn(Command{"cat", {"/dev/zero"}, Stream::Pipe, Stream::Null});
    ASSERT_TRUE(child) << child.error().what();
    std::array<std::byte, 4096> buffer;
    std::size_t total = 0;
    while (total < 100000) {
        auto n = child->read_stdout(buffer);
        ASSERT_TRUE(n);
        ASSERT_GT(*n, 0u);
        total += *n;
    }
    child->kill();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
    pid_t pid;
    {
        auto child = Child::spawn(Command{"sleep", {"30"}, Stream::Pipe, Stream::Null});
        ASSERT_TRUE(child);
        pid = child->pid();
        Child moved = std::move(*child);
        EXPECT_EQ(moved.pid(), pid);
    }
    // Already reaped: no zombie is left for us.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, KillingALongRunningChildEndsItsGroup) {
    auto child = Child::spawn(Command{"sh", {"-c", "sleep 100 & echo $!; wait"}, Stream::Pipe, Stream::Null});
    ASSERT_TRUE(child);
    std::array<std::byte, 64> buffer;
    std::string text;
    while (text.find('\n') == std::string::npos) {
        auto n = child->read_stdout(buffer);
        ASSERT_TRUE(n && *n > 0);
        text.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    const pid_t started = first_number(text);
    child->kill();
    (void)child->wait();
    EXPECT_TRUE(test::wait_until([&] { return process_is_gone(started); }));
}

TEST(ChildProcess, EndOfOutputReadsAsZero) {
    auto child = Child::spawn(Command{"printf", {"abc"}, Stream::Pipe, Stream::Null});
    ASSERT_TRUE(child);
    std::array<std::byte, 16> buffer;
    std::size_t total = 0;
    for (;;) {
        auto n = child->read_stdout(buffer);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        total += *n;
    }
    EXPECT_EQ(total, 3u);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(ChildProcess, PathArgumentCannotBeReadAsAnOption) {
    struct Case {
        const char* path;
        const char* argument;
    };
    for (const Case& c : {Case{"/data/Media/-x.mp4", "/data/Media/-x.mp4"},
                          Case{"-x.mp4", "./-x.mp4"},
                          Case{"http://host/x.mp4", "./http://host/x.mp4"},
                          Case{"Zinth/Media/a.mp4", "./Zinth/Media/a.mp4"}}) {
        EXPECT_EQ(path_argument(c.path), c.argument) << c.path;
    }
}

}  // namespace
}  // namespace zinth::child
