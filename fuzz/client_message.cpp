// The client-message reader: whatever a browser sends, a command it reads keeps the state within
// the rules the commands keep; and the command reader, which reads straight from the text,
// agrees with the reader of a parsed value on every command and every fault.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "zinth/protocol/json.hpp"
#include "zinth/protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zinth::protocol;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto from_text = read_control_command(text);
    if (auto parsed = json::parse(text); !parsed) {
        zinth::fuzz::check(!from_text, "a text that is no JSON document is no command");
    } else {
        auto from_value = read_control_command(*parsed);
        zinth::fuzz::check(from_text.has_value() == from_value.has_value(), "both command readers accept the same texts");
        if (from_text) zinth::fuzz::check(*from_text == *from_value, "both command readers read the same command");
        else zinth::fuzz::check(from_text.error().message == from_value.error().message, "both command readers fail alike");
    }

    auto message = read_client_message(text);
    if (!message) return 0;
    if (const auto* command = std::get_if<ClientMessage::Command>(&message->as_variant())) {
        ControlState state = ControlState::default_state();
        state.apply(command->command);
        zinth::fuzz::check(zinth::fuzz::keeps_the_rules(state), "a command keeps the default state within the rules");
    }
    return 0;
}
