#pragma once

#include <cstdint>

namespace zinth::protocol {

// The control-surface protocol version that every state the engine produces carries.
inline constexpr std::uint32_t PROTOCOL_VERSION = 5;

// The only project file format this engine reads and writes.
inline constexpr std::uint32_t PROJECT_FORMAT_VERSION = 1;

std::uint32_t protocol_version();

}  // namespace zinth::protocol
