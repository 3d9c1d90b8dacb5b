#include "project/project.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

#include "core/log.hpp"
#include "zinth/protocol/project_file.hpp"

namespace zinth::engine::project {
namespace {

constexpr std::string_view LOG_TARGET = "zinth_engine::project";

Error os_error(std::error_code ec) { return Error(ec.message()); }

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error({errno, std::generic_category()}));
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code ec{errno, std::generic_category()};
            ::close(fd);
            return fail(os_error(ec));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return fail(os_error({errno, std::generic_category()}));
    return ok();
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

    std::filesystem::path tmp = temporary_path(path);
    if (auto written = write_whole_file(tmp, text); !written)
        return fail(std::move(written.error()).context("write " + tmp.string()));

    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) return fail(os_error(ec).context("replace " + path.string()));

    log::info(LOG_TARGET, "project autosaved", {{"path", path.string()}, {"revision", controls.revision}});
    return ok();
}

}  // namespace zinth::engine::project
