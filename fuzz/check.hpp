#pragma once

// Shared by the fuzz targets: an oracle that fails stops the run the way a crash does, so
// libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

#include "zinth/protocol/control_state.hpp"

namespace zinth::fuzz {

inline void check(bool holds, const char* oracle) {
    if (holds) return;
    std::fprintf(stderr, "broken oracle: %s\n", oracle);
    std::abort();
}

// The repair changes nothing but the revision of a state that keeps every rule.
inline bool keeps_the_rules(const protocol::ControlState& state) {
    protocol::ControlState repaired = protocol::ControlState::normalized_for_runtime(state);
    repaired.revision = state.revision;
    return repaired == state;
}

}  // namespace zinth::fuzz
