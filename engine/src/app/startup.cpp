#include "app/startup.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <system_error>

#include "app/log_target.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "zinth/protocol/project_file.hpp"

namespace zinth::engine::app {
namespace {

bool holds_index(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / "index.html", ec);
}

// The whole file; none when there is none. Only a regular file (links followed) is read: the
// open does not wait on a FIFO, and a device such as /dev/zero is refused, not read without end.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path) {
    auto os_error = [] { return fail(std::error_code{errno, std::generic_category()}.message()); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return os_error();
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info;
    if (::fstat(fd, &info) != 0) return os_error();
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return bytes;
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// The file's control state; none when there is no file.
Result<std::optional<protocol::ControlState>> read_project(const std::filesystem::path& path) {
    ZINTH_TRY_ASSIGN_CONTEXT(const auto bytes, read_regular_file(path), "read " + path.string());
    if (!bytes) return std::nullopt;
    auto file = protocol::read_project_file(*bytes);
    if (!file) return fail(Error(file.error().what()).context("parse " + path.string()));
    if (file->format_version != 1)
        return fail("unsupported project format " + std::to_string(file->format_version) + " (expected 1)");
    return std::optional(std::move(file->controls));
}

// Renames `from` to `to` unless `to` exists.
std::error_code rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL) return {errno, std::generic_category()};
    // A file system without the flag: a second link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    ::unlink(from.c_str());
    return {};
}

// Moves a project file that could not be restored out of the way of the save that follows, to
// "{name}.unrestored-{n}" beside it, never over an earlier one. None when there was nothing to
// keep (no regular file there) or it could not be moved (logged).
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    for (unsigned n = 1; n <= 100'000; ++n) {
        std::filesystem::path kept = path;
        kept += ".unrestored-" + std::to_string(n);
        ec = rename_without_replacing(path, kept);
        if (!ec) return kept;
        if (ec != std::errc::file_exists) break;
    }
    log::warn(LOG_TARGET, "could not keep the unrestorable project file",
              {{"error", ec.message()}, {"path", path.string()}});
    return std::nullopt;
}

}  // namespace

protocol::ControlState restore_controls(const std::filesystem::path& project_file) {
    auto restored = read_project(project_file);
    if (!restored) {
        const std::string& error = restored.error().what();
        if (auto kept = keep_aside(project_file))
            log::warn(LOG_TARGET, "could not restore autosave; using defaults", {{"error", error}, {"kept", kept->string()}});
        else
            log::warn(LOG_TARGET, "could not restore autosave; using defaults", {{"error", error}});
        return protocol::ControlState{};
    }
    if (!*restored) return protocol::ControlState{};
    protocol::ControlState controls = protocol::ControlState::normalized_for_runtime(std::move(**restored));
    log::info(LOG_TARGET, "restored autosave", {{"path", project_file.string()}});
    return controls;
}

void clear_missing_media(const media::MediaLibrary& library, protocol::ControlState& controls) {
    for (protocol::LayerState& layer : controls.layers) {
        if (!layer.active_clip) continue;
        const std::string& id = *layer.active_clip;
        // A clip whose file is still there keeps its place even when it could not be probed
        // (ffprobe missing, say), so that it is back once the file reads again.
        if (protocol::generator_code(id) || library.find(id) || library.holds_file_of(id)) continue;
        log::warn(LOG_TARGET, "cleared missing media reference",
                  {{"clip_id", id}, {"layer", static_cast<std::uint8_t>(layer.id + 1)}});
        layer.active_clip.reset();
    }
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
    return port;
}

std::uint16_t control_port() {
    const char* raw = std::getenv("ZINTH_PORT");
    if (!raw) return DEFAULT_CONTROL_PORT;
    std::string value = unicode::lossy_utf8(raw);
    if (auto port = parse_port(value)) return *port;
    log::warn(LOG_TARGET, "invalid ZINTH_PORT; using 3030", {{"value", value}});
    return DEFAULT_CONTROL_PORT;
}

std::filesystem::path find_control_surface_dir(const std::optional<std::filesystem::path>& ui_dir_env,
                                               const std::optional<std::filesystem::path>& executable) {
    if (ui_dir_env) return *ui_dir_env;
    if (executable && executable->has_parent_path()) {
        std::filesystem::path dir = executable->parent_path();
        if (holds_index(dir / "ui")) return dir / "ui";
        if (dir.has_parent_path() && dir.parent_path() != dir) {
            std::filesystem::path bundled = dir.parent_path() / "Resources/ui";
            if (holds_index(bundled)) return bundled;
        }
    }
    return std::filesystem::path(ZINTH_SOURCE_UI_DIR);
}

std::filesystem::path control_surface_dir() {
    std::optional<std::filesystem::path> env;
    if (const char* dir = std::getenv("ZINTH_UI_DIR")) env = std::filesystem::path(dir);
    std::optional<std::filesystem::path> executable;
    std::error_code ec;
    if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) executable = exe;

    std::filesystem::path dir = find_control_surface_dir(env, executable);
    if (!holds_index(dir)) log::warn(LOG_TARGET, "control-surface build is missing", {{"path", dir.string()}});
    return dir;
}

}  // namespace zinth::engine::app
