#pragma once

#include <utility>

#include "demo/director.hpp"
#include "state/shared_state.hpp"

namespace zinth::engine::demo {

// The director's commands on the shared state: applied with persistence off, so the live state
// and the control surfaces follow the show while the persisted state keeps what the user set up.
class SharedStateCommands final : public DemoCommands {
public:
    explicit SharedStateCommands(const state::SharedState& shared) : shared_(shared) {}

    protocol::ControlState live_controls() override { return shared_.controls->copy(); }
    protocol::ControlState apply(protocol::ControlCommand command) override {
        return shared_.apply_command_with_persistence(std::move(command), state::Persistence::LiveOnly);
    }
    void restore_persisted_controls() override { shared_.restore_persisted_controls(); }

private:
    const state::SharedState& shared_;
};

}  // namespace zinth::engine::demo
