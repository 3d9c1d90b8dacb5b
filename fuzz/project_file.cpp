// The project-file reader with the repair of a restored state. The input is a project file,
// optionally followed by a NUL byte and one command in its JSON form. For a file that reads:
// the repaired state is written and read back as itself, a second repair changes nothing, and
// the command applied to the repaired state leaves it within the rules.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "zinth/protocol/messages.hpp"
#include "zinth/protocol/project_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zinth::protocol;
    using zinth::fuzz::check;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    auto file = read_project_file(input.substr(0, split));
    if (!file) return 0;

    file->controls = ControlState::normalized_for_runtime(std::move(file->controls));
    auto again = read_project_file(write_project_file(*file));
    check(again.has_value(), "a written project file reads");
    check(*again == *file, "a repaired state is written and read back as itself");
    check(ControlState::normalized_for_runtime(file->controls) == file->controls, "a second repair changes nothing");

    if (split == std::string_view::npos) return 0;
    auto command = read_control_command(input.substr(split + 1));
    if (!command) return 0;
    ControlState state = file->controls;
    state.apply(*command);
    check(zinth::fuzz::keeps_the_rules(state), "a command leaves a repaired state within the rules");
    return 0;
}
