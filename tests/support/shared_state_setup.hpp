#pragma once

#include <chrono>
#include <filesystem>

#include "state/shared_state.hpp"
#include "zinth/protocol/control_state.hpp"

namespace zinth::test {

// A quiet period that outlasts any test: the autosave writes nothing unless it is flushed.
inline constexpr std::chrono::milliseconds AUTOSAVE_NEVER_SETTLES = std::chrono::hours(1);

struct SharedStateSetup {
    protocol::ControlState initial = protocol::ControlState::default_state();
    std::chrono::milliseconds autosave_debounce = AUTOSAVE_NEVER_SETTLES;
    std::filesystem::path project_file = {};  // empty: "Autosave.zinth.json" in the data directory
};

// A shared state on the data directory `dir`: the media library opened there and an autosave of
// the project file. Throws std::runtime_error with the reason when either cannot be opened.
engine::state::SharedState make_shared_state(const std::filesystem::path& dir, SharedStateSetup setup = {});

}  // namespace zinth::test
