/*
 * Names the log target under which the autosave warnings and the "project autosaved" message are
 * logged.
 */
#pragma once

#include <string_view>

namespace zinth::engine::project {

inline constexpr std::string_view LOG_TARGET = "zinth_engine::project";

}  // namespace zinth::engine::project
