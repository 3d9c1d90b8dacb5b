#pragma once

#include <string_view>

namespace zinth::engine::state {

// The control server's target: the shutdown flush is reported beside the server's lines.
inline constexpr std::string_view LOG_TARGET = "zinth_engine::server";

}  // namespace zinth::engine::state
