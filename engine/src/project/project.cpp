#include "project/project.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

#include "core/log.hpp"
#include "project/log_target.hpp"
#include "zinth/protocol/project_file.hpp"

namespace zinth::engine::project {
namespace {

Error os_error(std::error_code ec) { return Error(ec.message()); }
Error last_os_error() { return os_error({errno, std::generic_category()}); }

// Writes the whole text and syncs it to the disk. A failed write removes the file again, so
// that no empty or partial temporary file is left behind.
Result<void> write_durably(const std::filesystem::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(last_os_error());
    auto abandon = [&] {
        Error failed = last_os_error();
        ::close(fd);
        ::unlink(path.c_str());
        return fail(std::move(failed));
    };
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon();
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return abandon();
    if (::close(fd) != 0) {
        Error failed = last_os_error();
        ::unlink(path.c_str());
        return fail(std::move(failed));
    }
    return ok();
}

// Makes a rename in `dir` durable.
Result<void> sync_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    if (::fsync(fd) != 0) {
        Error failed = last_os_error();
        ::close(fd);
        return fail(std::move(failed));
    }
    ::close(fd);
    return ok();
}

// The file a save replaces: a link to a regular file is saved through, so the link stays and
// its target gets the new text. Anything else at the path (a link to a device, say) is replaced.
std::filesystem::path replaced_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec) || !std::filesystem::is_regular_file(path, ec)) return path;
    std::filesystem::path target = std::filesystem::canonical(path, ec);
    return ec ? path : target;
}

}  // namespace

std::filesystem::path default_data_dir() {
    if (const char* dir = std::getenv("ZINTH_DATA_DIR")) return std::filesystem::path(dir);
    if (const char* home = std::getenv("HOME"))
        return std::filesystem::path(home) / "Library/Application Support" / "Zinth";
    return std::filesystem::path(".") / "Zinth";
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp.replace_extension(".json.tmp");
    return tmp;
}

Result<void> save(const std::filesystem::path& path, const protocol::ControlState& controls) {
    // A root or the empty path names no file in any directory.
    if (path.empty() || !path.has_relative_path()) return fail("autosave path has no parent");
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(os_error(ec).context("create " + parent.string()));
    }

    // Writing the JSON text cannot fail for any control state.
    const std::string text = protocol::write_project_file(protocol::ProjectFile{1, "Autosave", controls});

    const std::filesystem::path file = replaced_file(path);
    const std::filesystem::path tmp = temporary_path(file);
    ZINTH_TRY_CONTEXT(write_durably(tmp, text), "write " + tmp.string());

    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    if (ec) return fail(os_error(ec).context("replace " + file.string()));
    ZINTH_TRY_CONTEXT(sync_directory(file.parent_path()), "replace " + file.string());

    log::info(LOG_TARGET, "project autosaved", {{"path", path.string()}, {"revision", controls.revision}});
    return ok();
}

}  // namespace zinth::engine::project
