/*
 * Gives a layer its mix weight from its crossfader bus; any bus other than A or B, Off included,
 * falls through to full weight 1.
 */
#include "renderer/bus_weight.hpp"

namespace zinth::engine::renderer {

float bus_weight(protocol::CrossfaderBus bus, float crossfader) {
    switch (bus) {
        case protocol::CrossfaderBus::A: return 1.0f - crossfader;
        case protocol::CrossfaderBus::B: return crossfader;
        case protocol::CrossfaderBus::Off: break;
    }
    return 1.0f;
}

}  // namespace zinth::engine::renderer
