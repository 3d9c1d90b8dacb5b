#pragma once

// The smoothing formulas that the frame's audio conditioning and the demo director share.

#include <algorithm>
#include <cmath>
#include <limits>

namespace zinth {

// x moved towards target by 1 - e^(-rate dt): time-based smoothing with a rate per second.
inline float smooth_towards(float x, float target, float rate, float dt) {
    return x + (1.0f - std::exp(-rate * dt)) * (target - x);
}

// 0 at 0, 1 at 1, flat at both ends; t in [0, 1].
inline float smoothstep(float t) { return t * t * (3.0f - 2.0f * t); }

// Soft noise gate of a value with threshold t: 0 at or below t, the value unchanged from
// t + max(0.35 t, 0.006) on, a smooth ramp between; no gate when t is tiny.
inline float soft_gate(float value, float threshold) {
    if (threshold <= std::numeric_limits<float>::epsilon()) return value;
    const float width = std::max(0.35f * threshold, 0.006f);
    return value * smoothstep(std::clamp((value - threshold) / width, 0.0f, 1.0f));
}

}  // namespace zinth
