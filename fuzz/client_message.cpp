// The client-message reader: whatever a browser sends, a command it reads keeps the state within
// the rules the commands keep.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "zinth/protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zinth::protocol;
    auto message = read_client_message(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message) return 0;
    if (const auto* command = std::get_if<ClientMessage::Command>(&message->as_variant())) {
        ControlState state = ControlState::default_state();
        state.apply(command->command);
        zinth::fuzz::check(zinth::fuzz::keeps_the_rules(state), "a command keeps the default state within the rules");
    }
    return 0;
}
