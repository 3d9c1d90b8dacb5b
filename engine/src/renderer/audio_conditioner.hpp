#pragma once

// The frame's audio conditioning: raw band levels in, steady drive values in [0, 1] out.

#include <array>

namespace zinth::engine::renderer {

// Bands in the order low, mid, high, rms.
using Bands = std::array<float, 4>;

// Turns raw band levels into steady drive values in [0, 1] by tracking a floor and a peak.
struct AudioConditioner {
    Bands floor{0, 0, 0, 0};
    Bands peak{0.025f, 0.025f, 0.025f, 0.025f};
    Bands level{0, 0, 0, 0};
    bool primed = false;

    // One frame: gate with `audio_gate`, prime on the first call, track, normalise, smooth.
    void update(const Bands& raw, float audio_gate, float dt);
};

}  // namespace zinth::engine::renderer
