#pragma once

// The range of every scalar setting of the control state, named once: the commands clamp to
// them and the repair of a restored state brings a saved value back into them.

#include <cmath>

#include "zinth/protocol/assert.hpp"
#include "zinth/protocol/control_state.hpp"

namespace zinth::protocol::ranges {

// A closed interval [lo, hi].
struct Range {
    float lo;
    float hi;
};

inline constexpr Range BPM{20.0f, 300.0f};
inline constexpr Range AUDIO_GAIN{0.0f, 8.0f};
inline constexpr Range AUDIO_GATE{0.0f, 1.0f};
inline constexpr Range CROSSFADER{0.0f, 1.0f};
inline constexpr Range INTENSITY{0.0f, 1.0f};
inline constexpr Range SPEED{0.0f, 4.0f};
inline constexpr Range LAYER_OPACITY{0.0f, 1.0f};
inline constexpr Range EFFECT_AMOUNT{0.0f, 1.0f};
inline constexpr Range EFFECT_PARAMETER{0.0f, 1.0f};
inline constexpr Range MODULATION_AMOUNT{-1.0f, 1.0f};
inline constexpr Range COLOR_CHANNEL{0.0f, 1.0f};  // each of r, g, b
inline constexpr Range POSITION{-2.0f, 2.0f};     // each of x, y
inline constexpr Range SCALE{0.05f, 8.0f};
// Degrees of rotation wrap into [0, ROTATION_TURN].
inline constexpr float ROTATION_TURN = 360.0f;

// On a finite x. A value already in range is kept as it is (so -0 stays -0).
inline float clamp(float x, Range range) {
    ZINTH_ASSERT(std::isfinite(x), "clamp of a non-finite value");
    if (x < range.lo) return range.lo;
    if (x > range.hi) return range.hi;
    return x;
}

inline float clamp_or(float x, Range range, float fallback) {
    return std::isfinite(x) ? clamp(x, range) : fallback;
}

inline Rgb color(const Rgb& value) {
    return {clamp_or(value[0], COLOR_CHANNEL, 0.0f), clamp_or(value[1], COLOR_CHANNEL, 0.0f),
            clamp_or(value[2], COLOR_CHANNEL, 0.0f)};
}

// Wraps into [0, 360] in f32 with no further correction: fmod is exact, and adding 360 to a
// tiny negative remainder rounds to exactly 360, while -360 wraps to -0.
inline float rotation(float degrees) {
    if (!std::isfinite(degrees)) return 0.0f;
    const float remainder = std::fmod(degrees, ROTATION_TURN);
    return remainder < 0.0f ? remainder + ROTATION_TURN : remainder;
}

inline LayerTransform transform(const LayerTransform& value) {
    LayerTransform result;
    result.position = {clamp_or(value.position[0], POSITION, 0.0f), clamp_or(value.position[1], POSITION, 0.0f)};
    result.scale = clamp_or(value.scale, SCALE, 1.0f);
    result.rotation = rotation(value.rotation);
    return result;
}

}  // namespace zinth::protocol::ranges
