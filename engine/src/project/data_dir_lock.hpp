#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace zinth::engine::project {

inline constexpr std::string_view LOCK_FILE_NAME = "zinth.lock";

// One engine per data directory: an exclusive lock on "zinth.lock" in it, held while the object
// lives. Two engines on one directory would each overwrite the other's show with its own.
class DataDirLock {
public:
    // Creates the directory when missing and takes the lock without waiting. Fails with
    // "data directory {dir} is in use by another engine" when another process holds it, and with
    // "lock data directory {dir}" when the directory or the lock file cannot be made or locked.
    static Result<DataDirLock> acquire(const std::filesystem::path& dir);

    // Makes sure the lock is held on the lock file that is in the directory now: after the
    // directory or the file was removed while the engine runs, makes them again and takes the
    // lock anew, so that a second engine still refuses the directory. Fails as `acquire` does;
    // the lock held before is kept then. Safe from any thread.
    Result<void> hold();

    DataDirLock(DataDirLock&& other) noexcept : dir_(std::move(other.dir_)), fd_(std::exchange(other.fd_, -1)) {}
    DataDirLock& operator=(DataDirLock&&) = delete;
    DataDirLock(const DataDirLock&) = delete;
    ~DataDirLock();

private:
    DataDirLock(std::filesystem::path dir, int fd) : dir_(std::move(dir)), fd_(fd) {}

    std::mutex mutex_;
    std::filesystem::path dir_;
    int fd_;
};

}  // namespace zinth::engine::project
