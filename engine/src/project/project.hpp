#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "zinth/protocol/control_state.hpp"

// Where the engine keeps its data and how the project file is written.
namespace zinth::engine::project {

inline constexpr std::string_view PROJECT_FILE_NAME = "Autosave.zinth.json";

// ZINTH_DATA_DIR verbatim (empty gives the empty path: the working directory), else
// $HOME/Library/Application Support/Zinth, else ./Zinth.
std::filesystem::path default_data_dir();

// The temporary file a save writes before renaming it over `path`: the extension "json"
// becomes "json.tmp", so "Autosave.zinth.json" is written as "Autosave.zinth.json.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Writes `controls` as the project file at `path`: creates the parent directory, writes the
// indented JSON to the temporary file, syncs it, renames it over `path` and syncs the directory,
// so the file holds either the old or the new text, also after a power loss. When `path` is a
// link to a regular file, the link's target is replaced and the link stays. A failed write
// removes the temporary file. Logs "project autosaved" on success.
Result<void> save(const std::filesystem::path& path, const protocol::ControlState& controls);

}  // namespace zinth::engine::project
