#pragma once

#include <optional>
#include <string_view>

namespace zinth::engine::server {

// True when a request may act on the engine: it carries no Origin (not a browser's
// cross-site request) or its first Origin is an http(s) URI whose host is exactly
// "localhost", "127.0.0.1" or "[::1]" (any port).
bool trusted_origin(std::optional<std::string_view> first_origin);

// True when a request was addressed to this machine by a loopback name: it carries no Host
// (served as before) or its Host is "localhost", "127.0.0.1" or "[::1]", with any port. A page
// on another name that resolves to 127.0.0.1 (DNS rebinding) sends that name and is refused.
bool trusted_host(std::optional<std::string_view> host);

}  // namespace zinth::engine::server
