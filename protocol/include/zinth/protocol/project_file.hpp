#pragma once

// The project file "Autosave.zinth.json": the persisted control state between runs.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "zinth/protocol/control_state.hpp"
#include "zinth/protocol/json.hpp"
#include "zinth/protocol/reflect.hpp"
#include "zinth/protocol/version.hpp"

namespace zinth::protocol {

struct ProjectFile {
    static constexpr std::string_view type_name = "ProjectFile";
    std::uint32_t format_version = PROJECT_FORMAT_VERSION;  // checked by the start-up, not the reader
    std::string name = "Autosave";
    ControlState controls;

    static constexpr auto fields() {
        return std::tuple{
            Field{"format_version", &ProjectFile::format_version},
            Field{"name", &ProjectFile::name},
            Field{"controls", &ProjectFile::controls},
        };
    }
    bool operator==(const ProjectFile&) const = default;
};

// The file's bytes: pretty layout, two spaces per level, no final line feed.
std::string write_project_file(const ProjectFile& file);

// Strict JSON without a byte-order mark. Members of the state and its layers that are absent take
// their defaults; anything present must have the right type. Ranges are not checked here (the
// repair does that).
json::Result<ProjectFile> read_project_file(std::string_view bytes);

}  // namespace zinth::protocol
