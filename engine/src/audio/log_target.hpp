/*
 * Holds the target name that the audio code passes with its log lines.
 */
#pragma once

#include <string_view>

namespace zinth::engine::audio {

inline constexpr std::string_view LOG_TARGET = "zinth_engine::audio";

}  // namespace zinth::engine::audio
