#pragma once

// Which layers a frame shows.

#include "zinth/protocol/control_state.hpp"

#include <cstdint>

namespace zinth::engine::renderer {

// What the frame needs to know of a layer slot's media texture.
struct LayerMediaInfo {
    bool ready = false;
    std::uint32_t width = 2;
    std::uint32_t height = 2;
};

// A layer has a source (a generator, or media that delivered a frame), is not muted and passes
// the solo rule. Opacity does not enter.
bool layer_visible(const protocol::LayerState& layer, bool any_solo, const LayerMediaInfo& media);
bool any_layer_solo(const protocol::ControlState& controls);

}  // namespace zinth::engine::renderer
