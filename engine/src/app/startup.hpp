#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "media/library.hpp"
#include "zinth/protocol/control_state.hpp"

// Configuration that start-up reads from the environment.
namespace zinth::engine::app {

inline constexpr std::uint16_t DEFAULT_CONTROL_PORT = 3030;

// The control state of the project file, repaired for the runtime; the defaults when there is
// no file (silently) or it cannot be read, parsed or is of another format (with a warning).
protocol::ControlState restore_controls(const std::filesystem::path& project_file);

// Empties every layer whose clip is neither a generator, nor in the library, nor the id of a file
// in the media folder.
void clear_missing_media(const media::MediaLibrary& library, protocol::ControlState& controls);

// A decimal port 1 to 65535 with an optional leading "+", nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// ZINTH_PORT, or 3030 (with the warning "invalid ZINTH_PORT; using 3030" when it is set but
// not a port).
std::uint16_t control_port();

// The directory of the built control surface: ZINTH_UI_DIR verbatim, else "ui" beside the
// executable or "../Resources/ui" from it when it holds an index.html, else the source tree's
// build. Warns "control-surface build is missing" when the choice has no index.html.
std::filesystem::path control_surface_dir();

// The search itself, for a given ZINTH_UI_DIR value and executable path.
std::filesystem::path find_control_surface_dir(const std::optional<std::filesystem::path>& ui_dir_env,
                                               const std::optional<std::filesystem::path>& executable);

}  // namespace zinth::engine::app
