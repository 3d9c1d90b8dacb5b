#pragma once

// Range rules shared by the commands and the repair of a restored state.

#include <cmath>

#include "zinth/protocol/control_state.hpp"

namespace zinth::protocol::ranges {

// On a finite x. A value already in range is kept as it is (so -0 stays -0).
inline float clamp(float x, float lo, float hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

inline float clamp_or(float x, float lo, float hi, float fallback) {
    return std::isfinite(x) ? clamp(x, lo, hi) : fallback;
}

inline Rgb color(const Rgb& value) {
    return {clamp_or(value[0], 0.0f, 1.0f, 0.0f), clamp_or(value[1], 0.0f, 1.0f, 0.0f),
            clamp_or(value[2], 0.0f, 1.0f, 0.0f)};
}

// Wraps into [0, 360] in f32 with no further correction: fmod is exact, and adding 360 to a
// tiny negative remainder rounds to exactly 360, while -360 wraps to -0.
inline float rotation(float degrees) {
    if (!std::isfinite(degrees)) return 0.0f;
    const float remainder = std::fmod(degrees, 360.0f);
    return remainder < 0.0f ? remainder + 360.0f : remainder;
}

inline LayerTransform transform(const LayerTransform& value) {
    LayerTransform result;
    result.position = {clamp_or(value.position[0], -2.0f, 2.0f, 0.0f),
                       clamp_or(value.position[1], -2.0f, 2.0f, 0.0f)};
    result.scale = clamp_or(value.scale, 0.05f, 8.0f, 1.0f);
    result.rotation = rotation(value.rotation);
    return result;
}

}  // namespace zinth::protocol::ranges
