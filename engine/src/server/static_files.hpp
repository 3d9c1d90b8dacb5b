#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "server/answer.hpp"

namespace zinth::engine::server {

// Decodes %XX escapes; a '%' that does not start a valid escape stays as it is.
std::string percent_decode(std::string_view text);

// Content type by file extension (application/octet-stream when unknown).
std::string_view content_type_for(const std::filesystem::path& file);

struct StaticRequest {
    std::string_view method;
    std::string_view service_path;   // raw path below the service's directory, starting with '/'
    std::string_view request_path;   // the whole raw request path, for redirects
    std::string_view query;          // raw query without '?', kept on redirects
};

// A static directory service over `root`: GET and HEAD only (405 otherwise); the
// percent-decoded path is looked up below `root` and can never leave it (404); a missing file
// is 404 with an empty body; a directory is answered with its "index.html" when asked with a
// trailing slash and redirected to the slashed path otherwise. There is no fallback page.
// Touches the disk: call it on the blocking pool.
Answer serve_static(const std::filesystem::path& root, const StaticRequest& request);

}  // namespace zinth::engine::server
