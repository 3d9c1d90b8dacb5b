/*
 * Checks that DataDirLock::acquire gives one holder per data directory: it creates missing
 * directories and the lock file, a second acquire fails while the first holder lives, and the lock
 * frees when that holder goes out of scope. hold takes the lock again after the lock file or the
 * whole directory is removed, unless another acquire took the new directory first. A regular file
 * in the directory's place fails with a two-level error chain.
 */
#include "project/data_dir_lock.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"

namespace zinth::engine::project {
namespace {

namespace fs = std::filesystem;

TEST(DataDirLock, OneHolderAtATime) {
    test::TempDir dir;
    const fs::path data = dir / "new/data";
    {
        auto first = DataDirLock::acquire(data);  // creates the missing directories
        ASSERT_TRUE(first) << first.error().one_line();
        EXPECT_TRUE(fs::is_regular_file(data / LOCK_FILE_NAME));

        // A second open of the file conflicts as another process's would.
        auto second = DataDirLock::acquire(data);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().what(), "data directory " + data.string() + " is in use by another engine");
    }
    // The block's end destroyed first and second, so this acquire finds the directory free.
    EXPECT_TRUE(DataDirLock::acquire(data));  // released with its holder
}

TEST(DataDirLock, HoldTakesTheLockAgainInADirectoryMadeAnew) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    auto lock = DataDirLock::acquire(data);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->hold());  // nothing changed

    // The lock file is removed first, then the whole directory; in both cases hold restores a lock
    // that a fresh acquire then runs into.
    for (const fs::path& removed : {data / LOCK_FILE_NAME, data}) {
        fs::remove_all(removed);
        ASSERT_TRUE(lock->hold()) << removed;
        auto second = DataDirLock::acquire(data);
        ASSERT_FALSE(second) << removed;
        EXPECT_EQ(second.error().what(), "data directory " + data.string() + " is in use by another engine");
    }

    // Another engine that came first keeps the new directory.
    fs::remove_all(data);
    auto other = DataDirLock::acquire(data);
    ASSERT_TRUE(other);
    auto held = lock->hold();
    // The other holder got the new directory first, so hold reports the conflict instead of taking
    // it over.
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().what(), "data directory " + data.string() + " is in use by another engine");
}

TEST(DataDirLock, ADirectoryThatCannotBeMadeIsNamed) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    std::ofstream(data) << "a file where the data directory should be";
    auto lock = DataDirLock::acquire(data);
    ASSERT_FALSE(lock);
    // The outer message names the directory and the second link names the failed create, so the
    // cause is visible in the chain.
    EXPECT_EQ(lock.error().what(), "lock data directory " + data.string());
    EXPECT_EQ(lock.error().chain().at(1), "create " + data.string());
}

}  // namespace
}  // namespace zinth::engine::project
