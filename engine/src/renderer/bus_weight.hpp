#pragma once

#include "zinth/protocol/control_state.hpp"

namespace zinth::engine::renderer {

// A layer's share of the mix by its crossfader bus: bus a gets 1 - crossfader, bus b the
// crossfader, off the whole.
float bus_weight(protocol::CrossfaderBus bus, float crossfader);

}  // namespace zinth::engine::renderer
