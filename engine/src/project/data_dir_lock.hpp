#pragma once

#include <filesystem>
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

    DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DataDirLock& operator=(DataDirLock&&) = delete;
    DataDirLock(const DataDirLock&) = delete;
    ~DataDirLock();

private:
    explicit DataDirLock(int fd) : fd_(fd) {}

    int fd_;
};

}  // namespace zinth::engine::project
