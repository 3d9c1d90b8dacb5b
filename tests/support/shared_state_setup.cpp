/*
 * Builds a shared state for tests on one data directory: the autosave is spawned on the project
 * file first, then the media library is opened in that directory, and both are moved into the
 * state together with the initial controls.
 */
#include "shared_state_setup.hpp"

#include <stdexcept>
#include <utility>

#include "media/library.hpp"
#include "project/autosave.hpp"
#include "project/project.hpp"

namespace zinth::test {

engine::state::SharedState make_shared_state(const std::filesystem::path& dir, SharedStateSetup setup) {
    const std::filesystem::path project_file =
        setup.project_file.empty() ? dir / engine::project::PROJECT_FILE_NAME : setup.project_file;
    auto autosave = engine::project::Autosave::spawn(project_file, setup.autosave_debounce);
    // Each failure throws with its one-line reason, prefixed by the step that failed.
    if (!autosave) throw std::runtime_error("spawn autosave: " + autosave.error().one_line());
    auto library = engine::media::MediaLibrary::open(dir);
    if (!library) throw std::runtime_error("open media library: " + library.error().one_line());
    return engine::state::SharedState::create(std::move(setup.initial), std::move(*autosave), std::move(*library));
}

}  // namespace zinth::test
