#include "project/autosave.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.hpp"
#include "project/project.hpp"
#include "zinth/protocol/project_file.hpp"
#include "files.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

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

TEST(Autosave, AFailedWriteIsRecordedAndTheNextSucceeds) {
    test::TempDir dir;
    test::LogCapture logs;
    fs::path data = dir / "data";
    std::ofstream(data) << "a file where the data directory should be";
    auto autosave = Autosave::spawn(data / PROJECT_FILE_NAME, std::chrono::milliseconds(20));
    ASSERT_TRUE(autosave);

    autosave->request(at_revision(4));
    ASSERT_TRUE(test::wait_until([&] { return autosave->metrics().last_error.has_value(); }));
    EXPECT_EQ(autosave->metrics(), (protocol::ProjectMetrics{0, 4, "create " + data.string()}));
    // The status is recorded before the warning is written.
    ASSERT_TRUE(test::wait_until([&] { return logs.count("could not autosave project") != 0; }));
    auto warnings = logs.with_message("could not autosave project");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "zinth_engine::project");
    EXPECT_EQ(test::field_text(warnings[0], "error"), "create " + data.string());
    EXPECT_EQ(test::field_text(warnings[0], "path"), (data / PROJECT_FILE_NAME).string());

    // The failed state is not retried; the thread goes on with the next request.
    fs::remove(data);
    autosave->request(at_revision(5));
    ASSERT_TRUE(test::wait_until([&] { return autosave->metrics().saved_revision == 5; }));
    EXPECT_EQ(autosave->metrics(), (protocol::ProjectMetrics{5, 5, std::nullopt}));
    EXPECT_EQ(saved_revisions(logs), std::vector<std::string>{"5"});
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

TEST(Autosave, AFailedWriteLogsTheSystemsReason) {
    test::TempDir dir;
    test::LogCapture logs;
    fs::path path = dir / PROJECT_FILE_NAME;
    fs::create_symlink("/dev/full", temporary_path(path));  // writes fail as on a full disk
    auto autosave = Autosave::spawn(path, std::chrono::milliseconds(20));
    ASSERT_TRUE(autosave);

    autosave->request(at_revision(4));
    const std::string write_error = "write " + temporary_path(path).string();
    ASSERT_TRUE(test::wait_until([&] { return logs.count("could not autosave project") != 0; }));
    EXPECT_EQ(autosave->metrics(), (protocol::ProjectMetrics{0, 4, write_error}));
    auto warnings = logs.with_message("could not autosave project");
    EXPECT_EQ(test::field_text(warnings[0], "error"), write_error);
    EXPECT_EQ(test::field_text(warnings[0], "cause"), "No space left on device");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_path(path))));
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
