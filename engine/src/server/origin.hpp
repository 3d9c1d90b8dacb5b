#pragma once

#include <optional>
#include <string_view>

namespace zinth::engine::server {

// True when a request may act on the engine: it carries no Origin (not a browser's
// cross-site request) or its first Origin is an http(s) URI whose host is exactly
// "localhost", "127.0.0.1" or "[::1]" (any port).
bool trusted_origin(std::optional<std::string_view> first_origin);

}  // namespace zinth::engine::server
