#pragma once

#include <string_view>

namespace zinth::engine::server {

inline constexpr std::string_view LOG_TARGET = "zinth_engine::server";
// The per-request lines, filtered apart from the server's own.
inline constexpr std::string_view HTTP_LOG_TARGET = "zinth_engine::http";

}  // namespace zinth::engine::server
