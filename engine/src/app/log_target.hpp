#pragma once

#include <string_view>

namespace zinth::engine::app {

// The engine's own events: start-up and the window handler.
inline constexpr std::string_view LOG_TARGET = "zinth_engine";

}  // namespace zinth::engine::app
