#pragma once

#include <string_view>

namespace zinth::gpu {

// Validation-layer and driver messages as well as the layer's own failures.
inline constexpr std::string_view LOG_TARGET = "gpu";

}  // namespace zinth::gpu
