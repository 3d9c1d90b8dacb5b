/*
 * Declares the log target that media code logs under.
 */
#pragma once

#include <string_view>

namespace zinth::engine::media {

inline constexpr std::string_view LOG_TARGET = "zinth_engine::media";

}  // namespace zinth::engine::media
