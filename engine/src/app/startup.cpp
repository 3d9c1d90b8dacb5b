#include "app/startup.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <system_error>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "zinth/protocol/project_file.hpp"

namespace zinth::engine::app {
namespace {

constexpr std::string_view LOG_TARGET = "zinth_engine";

bool holds_index(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / "index.html", ec);
}

std::error_code read_whole_file(const std::filesystem::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code ec{errno, std::generic_category()};
            ::close(fd);
            return ec;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

// The file's control state; none when there is no file.
Result<std::optional<protocol::ControlState>> read_project(const std::filesystem::path& path) {
    std::string bytes;
    if (std::error_code ec = read_whole_file(path, bytes)) {
        if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
        return fail(Error(ec.message()).context("read " + path.string()));
    }
    auto file = protocol::read_project_file(bytes);
    if (!file) return fail(Error(file.error().what()).context("parse " + path.string()));
    if (file->format_version != 1)
        return fail("unsupported project format " + std::to_string(file->format_version) + " (expected 1)");
    return std::optional(std::move(file->controls));
}

}  // namespace

protocol::ControlState restore_controls(const std::filesystem::path& project_file) {
    auto restored = read_project(project_file);
    if (!restored) {
        log::warn(LOG_TARGET, "could not restore autosave; using defaults", {{"error", restored.error().what()}});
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
        if (protocol::generator_code(id) || library.find(id)) continue;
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
