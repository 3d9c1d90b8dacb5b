#pragma once

#include <string_view>

namespace zinth::engine::renderer {

inline constexpr std::string_view LOG_TARGET = "zinth_engine::renderer";
// The window handler's warning about a lost surface, which handle_frame_outcome gives for it.
inline constexpr std::string_view WINDOW_LOG_TARGET = "zinth_engine";

}  // namespace zinth::engine::renderer
