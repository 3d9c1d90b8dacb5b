/*
 * Converts a ProjectFile to and from JSON text: writing goes through the pretty writer and the
 * generic record writer, and reading parses in the project-file dialect, turning a thrown Failure
 * into an error result.
 */
#include "zinth/protocol/project_file.hpp"

#include <utility>

#include "json_reader.hpp"
#include "records.hpp"

namespace zinth::protocol {

std::string write_project_file(const ProjectFile& file) {
    std::string out;
    out.reserve(8192);
    json::Writer writer(out, /*pretty=*/true);
    json::detail::write(writer, file);
    return out;
}

json::Result<ProjectFile> read_project_file(std::string_view bytes) {
    try {
        json::detail::Reader reader(bytes);
        ProjectFile file;
        json::detail::read_text(reader, file);
        reader.end_document();
        return file;
    } catch (json::detail::Failure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

}  // namespace zinth::protocol
