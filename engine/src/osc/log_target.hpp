/*
 * Names the target under which the OSC code writes its log entries.
 */
#pragma once

#include <string_view>

namespace zinth::engine::osc {

inline constexpr std::string_view LOG_TARGET = "zinth_engine::osc";

}  // namespace zinth::engine::osc
