#include "project/autosave.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "log_capture.hpp"
#include "project/project.hpp"
#include "zinth/protocol/project_file.hpp"
#include "files.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"
#include "waiting_thread.hpp"

namespace zinth::engine::project {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using protocol::ControlState;

ControlState at_revision(std::uint64_t revision) {
    ControlState state;
    state.revision = revision;
    return state;
}

bool holds_revision(const fs::path& path, std::uint64_t revision) {
    auto file = protocol::read_project_file(read_file(path));
    return file && file->controls.revision == revision;
}

std::vector<std::string> saved_revisions(const test::LogCapture& logs) {
    std::vector<std::string> revisions;
    for (const auto& event : logs.with_message("project autosaved"))
        revisions.push_back(test::field_text(event, "revision"));
    return revisions;
}

TEST(Autosave, BurstOfRequestsGivesOneWriteOfTheNewestState) {
    test::TempDir dir;
    test::LogCapture logs;
    fs::path path = dir / PROJECT_FILE_NAME;
    auto autosave = Autosave::spawn(path);
    ASSERT_TRUE(autosave);
    EXPECT_EQ(autosave->metrics(), protocol::ProjectMetrics{});

    for (std::uint64_t revision = 1; revision <= 200; ++revision) {
        autosave->request(at_revision(revision));
        EXPECT_EQ(autosave->metrics().pending_revision, revision);
    }
    ASSERT_TRUE(test::wait_until([&] { return autosave->metrics().saved_revision != 0; }));

    EXPECT_EQ(autosave->metrics(), (protocol::ProjectMetrics{200, 200, std::nullopt}));
    EXPECT_EQ(saved_revisions(logs), std::vector<std::string>{"200"});
    EXPECT_TRUE(holds_revision(path, 200));
}

TEST(Autosave, EachSettledRequestIsWrittenInOrder) {
    test::TempDir dir;
    test::LogCapture logs;
    fs::path path = dir / PROJECT_FILE_NAME;
    auto autosave = Autosave::spawn(path, std::chrono::milliseconds(20));
    ASSERT_TRUE(autosave);
    for (std::uint64_t revision : {3, 9}) {
        autosave->request(at_revision(revision));
        ASSERT_TRUE(test::wait_until([&] { return autosave->metrics().saved_revision == revision; }));
        EXPECT_TRUE(holds_revision(path, revision));
    }
    EXPECT_EQ(saved_revisions(logs), (std::vector<std::string>{"3", "9"}));
}

TEST(Autosave, AFailedWriteIsRetriedUntilItSucceedsWithTheNewestState) {
    test::TempDir dir;
    test::LogCapture logs;
    fs::path data = dir / "data";
    std::ofstream(data) << "a file where the data directory should be";
    auto autosave = Autosave::spawn(data / PROJECT_FILE_NAME, std::chrono::milliseconds(20), AUTOSAVE_MAX_DELAY,
                                    std::chrono::milliseconds(20));
    ASSERT_TRUE(autosave);
    auto failures = [&] { return logs.count("could not autosave project"); };

    autosave->request(at_revision(4));
    ASSERT_TRUE(test::wait_until([&] { return failures() != 0; }));
    auto warnings = logs.with_message("could not autosave project");
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "zinth_engine::project");
    EXPECT_EQ(test::field_text(warnings[0], "error"), "create " + data.string());
    EXPECT_EQ(test::field_text(warnings[0], "path"), (data / PROJECT_FILE_NAME).string());
    // The status names the reason, as the log does.
    const std::string reason = test::field_text(warnings[0], "cause");
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(autosave->metrics(), (protocol::ProjectMetrics{0, 4, "create " + data.string() + ": " + reason}));
    // Tried again without a further request.
    ASSERT_TRUE(test::wait_until([&] { return failures() >= 2; }));

    // A newer state takes the failed one's place: once attempts have been made since, none is
    // left with the older one.
    autosave->request(at_revision(5));
    const std::size_t before = failures();
    ASSERT_TRUE(test::wait_until([&] { return failures() >= before + 2; }));
    fs::remove(data);
    ASSERT_TRUE(test::wait_until([&] { return autosave->metrics().saved_revision == 5; }));
    EXPECT_EQ(autosave->metrics(), (protocol::ProjectMetrics{5, 5, std::nullopt}));
    EXPECT_EQ(saved_revisions(logs), std::vector<std::string>{"5"});
    EXPECT_TRUE(holds_revision(data / PROJECT_FILE_NAME, 5));
}

TEST(Autosave, ASteadyStreamOfRequestsIsStillWritten) {
    test::TempDir dir;
    fs::path path = dir / PROJECT_FILE_NAME;
    // The stream never pauses for the debounce: only the longest delay can let a write through.
    auto autosave = Autosave::spawn(path, std::chrono::hours(1), std::chrono::milliseconds(200));
    ASSERT_TRUE(autosave);
    std::uint64_t revision = 0;
    ASSERT_TRUE(test::wait_until([&] {
        autosave->request(at_revision(++revision));
        return autosave->metrics().saved_revision != 0;
    }));
    EXPECT_TRUE(test::wait_until([&] { return holds_revision(path, autosave->metrics().saved_revision); }));
}

// A fader moved for seconds, or an OSC controller, never lets the requests settle: a state of
// the stream is still written while it goes on.
TEST(Autosave, AStreamOfChangesIsWrittenWhileItGoesOn) {
    test::TempDir dir;
    fs::path path = dir / PROJECT_FILE_NAME;
    auto autosave = Autosave::spawn(path);
    ASSERT_TRUE(autosave);
    std::uint64_t revision = 0;
    bool written_during_stream = false;
    // Five seconds at least, stretched by the time scale.
    const auto requests = static_cast<std::uint64_t>(100 * test::time_scale());
    while (!written_during_stream && revision < requests) {
        autosave->request(at_revision(++revision));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the stream's pace, not a wait
        auto file = protocol::read_project_file(read_file(path));
        written_during_stream = file && file->controls.revision >= 1;
    }
    EXPECT_TRUE(written_during_stream) << "nothing written during " << revision << " requests";
}

TEST(Autosave, AWriteThatFailedOnAFullDiskIsWrittenOnceThereIsRoom) {
    test::TempDir dir;
    test::LogCapture logs;
    fs::path path = dir / PROJECT_FILE_NAME;
    // Writes fail as on a full disk; the failed write removes the temporary file, the link with
    // it, and so clears the fault.
    fs::create_symlink("/dev/full", temporary_path(path));
    auto autosave = Autosave::spawn(path, std::chrono::milliseconds(20), AUTOSAVE_MAX_DELAY,
                                    std::chrono::milliseconds(20));
    ASSERT_TRUE(autosave);

    autosave->request(at_revision(4));
    const std::string write_error = "write " + temporary_path(path).string();
    ASSERT_TRUE(test::wait_until([&] { return logs.count("could not autosave project") != 0; }));
    auto warnings = logs.with_message("could not autosave project");
    EXPECT_EQ(test::field_text(warnings[0], "error"), write_error);
    EXPECT_EQ(test::field_text(warnings[0], "cause"), "No space left on device");

    ASSERT_TRUE(test::wait_until([&] { return autosave->metrics().saved_revision == 4; }));
    EXPECT_EQ(autosave->metrics(), (protocol::ProjectMetrics{4, 4, std::nullopt}));
    EXPECT_TRUE(holds_revision(path, 4));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_path(path))));
}

// The temporary file as a pipe with a small buffer, so that a save stays in its write until the
// test lets it go on; like a very slow disk.
class StalledTemporaryFile {
public:
    explicit StalledTemporaryFile(const fs::path& path) {
        EXPECT_EQ(::mkfifo(temporary_path(path).c_str(), 0644), 0);
        // Opened first, so that the save's open does not wait; the save waits in its write.
        reader_ = ::open(temporary_path(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        capacity_ = ::fcntl(reader_, F_SETPIPE_SZ, 4096);
        EXPECT_GT(capacity_, 0);
    }
    ~StalledTemporaryFile() { ::close(reader_); }

    // The pipe is full: a save is in its write and cannot go on.
    bool holds_a_write() const {
        int queued = 0;
        return ::ioctl(reader_, FIONREAD, &queued) == 0 && queued >= capacity_;
    }
    // Lets the write go on; the save then fails, since a pipe cannot be synced.
    void release() {
        ::fcntl(reader_, F_SETFL, 0);
        char buffer[4096];
        while (::read(reader_, buffer, sizeof buffer) > 0) {
        }
    }

private:
    int reader_ = -1;
    int capacity_ = 0;
};

// A state whose text overflows the stalled file's pipe.
ControlState large_state(std::uint64_t revision) {
    ControlState state = at_revision(revision);
    for (auto& layer : state.layers) layer.name = std::string(1000, 'x');
    return state;
}

TEST(Autosave, AWriteUnderWayHoldsUpNoRequestAndTheFlushStillWritesLast) {
    test::TempDir dir;
    test::LogCapture logs;
    fs::path path = dir / PROJECT_FILE_NAME;
    StalledTemporaryFile stalled(path);
    auto autosave = Autosave::spawn(path, std::chrono::milliseconds(20));
    ASSERT_TRUE(autosave);
    autosave->request(large_state(1));
    ASSERT_TRUE(test::wait_until([&] { return stalled.holds_a_write(); }));

    test::WaitingThread request([&] { autosave->request(at_revision(2)); });
    const bool request_returned = test::wait_until([&] { return request.finished(); });
    Result<void> flushed = ok();
    test::WaitingThread flush([&] { flushed = autosave->flush(at_revision(3)); });
    EXPECT_TRUE(flush.wait_until_blocked());  // behind the write under way
    stalled.release();
    flush.join();
    request.join();

    EXPECT_TRUE(request_returned) << "a request waited for the write under way";
    EXPECT_TRUE(flushed);
    autosave->stop();
    // Neither the failed state nor the one that waited in the slot came after the flush.
    EXPECT_TRUE(holds_revision(path, 3));
    EXPECT_EQ(saved_revisions(logs), std::vector<std::string>{"3"});
    EXPECT_EQ(autosave->metrics(), (protocol::ProjectMetrics{3, 3, std::nullopt}));
}

TEST(Autosave, DroppingEveryHandleWritesTheWaitingStateAtOnce) {
    test::TempDir dir;
    fs::path path = dir / PROJECT_FILE_NAME;
    {
        // A debounce that never ends within the test: only the disconnect can end the wait.
        auto autosave = Autosave::spawn(path, std::chrono::hours(1));
        ASSERT_TRUE(autosave);
        Autosave copy = *autosave;
        copy.request(at_revision(8));
    }
    // The last handle joined the thread, which had written by then.
    EXPECT_TRUE(holds_revision(path, 8));
}

TEST(Autosave, StopWritesTheWaitingStateAtOnceAndNothingAfterIt) {
    test::TempDir dir;
    test::LogCapture logs;
    fs::path path = dir / PROJECT_FILE_NAME;
    auto autosave = Autosave::spawn(path, std::chrono::hours(1));
    ASSERT_TRUE(autosave);
    const Autosave copy = *autosave;  // another holder, as every shared state is
    autosave->request(at_revision(4));
    copy.stop();
    EXPECT_TRUE(holds_revision(path, 4));
    EXPECT_EQ(autosave->metrics().saved_revision, 4u);

    autosave->request(at_revision(5));
    autosave->stop();  // a second stop does nothing
    EXPECT_TRUE(holds_revision(path, 4));
    EXPECT_EQ(saved_revisions(logs), std::vector<std::string>{"4"});
}

TEST(Autosave, FlushWritesAtOnceAndKeepsOnlyNewerWaitingStates) {
    test::TempDir dir;
    test::LogCapture logs;
    fs::path path = dir / PROJECT_FILE_NAME;
    {
        auto autosave = Autosave::spawn(path, std::chrono::hours(1));
        ASSERT_TRUE(autosave);
        ASSERT_TRUE(autosave->flush(at_revision(6)));  // nothing was requested: written anyway
        EXPECT_TRUE(holds_revision(path, 6));
        EXPECT_EQ(autosave->metrics(), (protocol::ProjectMetrics{6, 6, std::nullopt}));

        autosave->request(at_revision(7));
        ASSERT_TRUE(autosave->flush(at_revision(6)));
        EXPECT_EQ(autosave->metrics(), (protocol::ProjectMetrics{6, 6, std::nullopt}));
    }
    // The newer state stayed in the slot; dropping the handle lets the thread write it.
    ASSERT_TRUE(test::wait_until([&] { return logs.count("project autosaved") == 3; }));
    EXPECT_TRUE(holds_revision(path, 7));
    EXPECT_EQ(saved_revisions(logs), (std::vector<std::string>{"6", "6", "7"}));
}

TEST(Autosave, FailedFlushIsRecorded) {
    test::TempDir dir;
    auto autosave = Autosave::spawn("/", std::chrono::hours(1));
    ASSERT_TRUE(autosave);
    auto flushed = autosave->flush(at_revision(2));
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().what(), "autosave path has no parent");
    EXPECT_EQ(autosave->metrics(), (protocol::ProjectMetrics{0, 2, "autosave path has no parent"}));
}

}  // namespace
}  // namespace zinth::engine::project
