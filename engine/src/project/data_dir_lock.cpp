#include "project/data_dir_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zinth::engine::project {
namespace {

Error os_error(int code) { return Error(std::error_code{code, std::generic_category()}.message()); }

// The descriptor of the lock file in `dir`, locked.
Result<int> lock_file_in(const std::filesystem::path& dir) {
    const std::string context = "lock data directory " + dir.string();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(Error(ec.message()).context("create " + dir.string()).context(context));
    }
    const std::filesystem::path file = dir / LOCK_FILE_NAME;
    // Not inherited by child processes: a decoder outliving the engine must not keep the lock.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error(errno).context("open " + file.string()).context(context));
    // The lock goes with the last descriptor, also when the process is killed. The file itself
    // stays: removing it would let a third engine lock a new file while the second holds the old.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK)
            return fail(Error(file.string() + " is locked")
                            .context("data directory " + dir.string() + " is in use by another engine"));
        return fail(os_error(code).context("lock " + file.string()).context(context));
    }
    return fd;
}

}  // namespace

Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& dir) {
    ZINTH_TRY_ASSIGN(int fd, lock_file_in(dir));
    return DataDirLock(dir, fd);
}

Result<void> DataDirLock::hold() {
    std::lock_guard lock(mutex_);
    struct stat held {}, present {};
    const std::filesystem::path file = dir_ / LOCK_FILE_NAME;
    if (::fstat(fd_, &held) == 0 && ::stat(file.c_str(), &present) == 0 && held.st_dev == present.st_dev &&
        held.st_ino == present.st_ino)
        return ok();
    ZINTH_TRY_ASSIGN(int fd, lock_file_in(dir_));
    ::close(std::exchange(fd_, fd));
    return ok();
}

DataDirLock::~DataDirLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace zinth::engine::project
