/*
 * Decides which layers a frame draws: any_layer_solo is worked out once over all layers and passed
 * to layer_visible for each layer, which wants a source, no mute and, when any layer is soloed,
 * its own solo.
 */
#include "renderer/layer_visibility.hpp"

#include <algorithm>

namespace zinth::engine::renderer {

bool any_layer_solo(const protocol::ControlState& controls) {
    return std::any_of(controls.layers.begin(), controls.layers.end(),
                       [](const protocol::LayerState& l) { return l.solo; });
}

bool layer_visible(const protocol::LayerState& layer, bool any_solo, const LayerMediaInfo& media) {
    const bool has_source =
        (layer.active_clip && protocol::generator_code(*layer.active_clip).has_value()) || media.ready;
    // E.g. layer A soloed and B not: any_solo is true, so B is hidden even when it is unmuted and
    // has a source.
    return has_source && !layer.muted && (!any_solo || layer.solo);
}

}  // namespace zinth::engine::renderer
