// The OSC packet decoder: any datagram decodes or fails, and the commands of what decodes keep
// the state within the rules.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "check.hpp"
#include "osc/packet.hpp"

namespace {

namespace osc = zinth::engine::osc;

void apply(const osc::Packet& packet, zinth::protocol::ControlState& state) {
    if (const auto* bundle = std::get_if<osc::Bundle>(&packet.content)) {
        for (const osc::Packet& element : bundle->elements) apply(element, state);
    } else if (auto command = osc::command_for(std::get<osc::Message>(packet.content))) {
        state.apply(*command);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = osc::decode(std::span(reinterpret_cast<const char*>(data), size));
    if (!packet) {
        zinth::fuzz::check(!packet.error().what().empty(), "a decoding failure says what failed");
        return 0;
    }
    auto state = zinth::protocol::ControlState::default_state();
    apply(*packet, state);
    zinth::fuzz::check(zinth::fuzz::keeps_the_rules(state), "OSC commands keep the state within the rules");
    return 0;
}
