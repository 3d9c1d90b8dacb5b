/*
 * Tests for `default_data_dir` and `save`. `save` writes the project file as indented JSON into a
 * sibling `.tmp` file, creating missing parent directories, then moves it onto the target and logs
 * "project autosaved" with the path and revision. On failure, `save` returns an error whose
 * message names the failing step and path, with the system's reason beneath it. The tests check
 * that a symlink to a regular file is written through, while any other link is replaced.
 */
#include "project/project.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "env.hpp"
#include "log_capture.hpp"
#include "files.hpp"
#include "temp_dir.hpp"
#include "zinth/protocol/project_file.hpp"

namespace zinth::engine::project {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// ZINTH_DATA_DIR wins over HOME whenever it is set, even when empty. Without either variable, the
// result is the relative path "./Zinth".
TEST(DefaultDataDir, FollowsTheEnvironment) {
    struct Case {
        std::optional<std::string> data_dir, home;
        fs::path expected;
    };
    const Case cases[] = {
        {"/srv/zinth data", "/home/vj", "/srv/zinth data"},
        {"", "/home/vj", ""},  // empty: files land in the working directory
        {std::nullopt, "/home/vj", "/home/vj/Library/Application Support/Zinth"},
        {std::nullopt, std::nullopt, "./Zinth"},
    };
    for (const Case& c : cases) {
        test::ScopedEnv data("ZINTH_DATA_DIR", c.data_dir);
        test::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(default_data_dir(), c.expected) << c.expected;
    }
}

TEST(Save, WritesTheProjectFileThroughATemporaryFile) {
    test::TempDir dir;
    test::LogCapture logs;
    fs::path path = dir / "nested/deeper" / PROJECT_FILE_NAME;
    // The temporary file sits beside the target, under the full file name plus ".tmp".
    EXPECT_EQ(temporary_path(path), dir / "nested/deeper/Autosave.zinth.json.tmp");

    protocol::ControlState controls;
    controls.revision = 42;
    // Neither nested directory exists yet, so `save` has to create both.
    ASSERT_TRUE(save(path, controls));

    std::string text = read_file(path);
    // This pins the two-space indentation and the key order: format_version, name, then controls.
    EXPECT_TRUE(text.starts_with("{\n  \"format_version\": 1,\n  \"name\": \"Autosave\",\n  \"controls\": {\n"))
        << text;
    EXPECT_EQ(protocol::read_project_file(text), (protocol::ProjectFile{1, "Autosave", controls}));
    EXPECT_TRUE(text.ends_with("}"));
    // A successful save leaves no temporary file, because it was moved onto the target.
    EXPECT_FALSE(fs::exists(temporary_path(path)));

    auto saved = logs.with_message("project autosaved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].target, "zinth_engine::project");
    EXPECT_EQ(test::field_text(saved[0], "path"), path.string());
    // Log fields are compared as text, so the revision 42 reads as "42".
    EXPECT_EQ(test::field_text(saved[0], "revision"), "42");
}

TEST(Save, EmptyDataDirectoryWritesIntoTheWorkingDirectory) {
    test::TempDir dir;
    fs::path old = fs::current_path();
    // The working directory is process-wide and is restored before any assertion can end the test
    // early.
    fs::current_path(dir.path());
    auto saved = save(fs::path("") / PROJECT_FILE_NAME, protocol::ControlState{});
    fs::current_path(old);
    ASSERT_TRUE(saved) << saved.error().what();
    EXPECT_TRUE(fs::is_regular_file(dir / "Autosave.zinth.json"));
}

TEST(Save, FailuresNameTheStepThatFailed) {
    test::TempDir dir;
    std::ofstream(dir / "plain-file") << "x";
    // A directory in place of the temporary file makes the write step fail. A directory in place
    // of the target makes the replace step fail.
    fs::create_directories(dir / "tmp-blocked/Autosave.zinth.json.tmp");
    fs::create_directories(dir / "target-is-dir/Autosave.zinth.json/inside");

    struct Case {
        fs::path path;
        std::string context;
    };
    // The empty path and the root both fail with the same context and no system reason beneath it.
    const Case cases[] = {
        {"", "autosave path has no parent"},
        {"/", "autosave path has no parent"},
        {dir / "plain-file/Autosave.zinth.json", "create " + (dir / "plain-file").string()},
        {dir / "tmp-blocked/Autosave.zinth.json",
         "write " + (dir / "tmp-blocked/Autosave.zinth.json.tmp").string()},
        {dir / "target-is-dir/Autosave.zinth.json", "replace " + (dir / "target-is-dir/Autosave.zinth.json").string()},
    };
    for (const Case& c : cases) {
        auto saved = save(c.path, protocol::ControlState{});
        ASSERT_FALSE(saved) << c.path;
        EXPECT_EQ(saved.error().what(), c.context);
        // The system's reason is kept below the context, except where there is none.
        if (c.context != "autosave path has no parent") {
            // The chain holds two entries: the step's context, then the operating system's error.
            EXPECT_EQ(saved.error().chain().size(), 2u);
        }
    }
    // A failed rename leaves the temporary file behind for the next save to overwrite.
    EXPECT_TRUE(fs::is_regular_file(dir / "target-is-dir/Autosave.zinth.json.tmp"));
}

TEST(Save, ALinkToARegularFileIsSavedThroughAndStays) {
    test::TempDir dir;
    fs::create_directories(dir / "shows");
    const fs::path target = dir / "shows/gig.json";
    std::ofstream(target) << "old";
    const fs::path link = dir / "data" / PROJECT_FILE_NAME;
    fs::create_directories(link.parent_path());
    // The relative link target is resolved from data/, so it points at shows/gig.json.
    fs::create_symlink("../shows/gig.json", link);

    protocol::ControlState controls;
    controls.revision = 3;
    ASSERT_TRUE(save(link, controls));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(protocol::read_project_file(read_file(target)), (protocol::ProjectFile{1, "Autosave", controls}));
    // Only gig.json is in shows/, so no temporary file was left beside the link's target.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir / "shows"), {}), std::vector<fs::path>{target});

    // A link to anything but a regular file is replaced, never written through.
    fs::remove(link);
    // /dev/null is a device, not a regular file.
    fs::create_symlink("/dev/null", link);
    ASSERT_TRUE(save(link, controls));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(protocol::read_project_file(read_file(link)), (protocol::ProjectFile{1, "Autosave", controls}));
}

TEST(Save, AFullDiskKeepsTheOldFileAndRemovesTheTemporaryFile) {
    test::TempDir dir;
    const fs::path path = dir / PROJECT_FILE_NAME;
    std::ofstream(path) << "the last good save";
    // Writes through this temporary file fail with ENOSPC, as on a full disk.
    fs::create_symlink("/dev/full", temporary_path(path));

    auto saved = save(path, protocol::ControlState{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().what(), "write " + temporary_path(path).string());
    EXPECT_EQ(saved.error().innermost(), "No space left on device");
    EXPECT_EQ(read_file(path), "the last good save");
    // `fs::exists` on the plain path would follow the link to /dev/full, which exists.
    // `symlink_status` checks that the link itself was removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_path(path))));
}

}  // namespace
}  // namespace zinth::engine::project
