#pragma once

#include <string_view>

namespace zinth::engine::server {

// What the router picked for a request. API paths match exactly (no trailing slash, same
// letter case); "/media/thumbnails" and everything below it is the thumbnail directory;
// every other path is the control-surface directory.
enum class Route { Health, State, Preview, MediaImport, WebSocket, Thumbnails, ControlSurface };

struct Routed {
    Route route;
    // False when an API path was asked with a method it does not serve (answered 405 with
    // `allow`). The static services check their methods themselves.
    bool method_allowed = true;
    std::string_view allow;
    // For the static services: the path the service looks up ("/" for the service root).
    std::string_view service_path;
};

// `path` is the request target's path, without the query.
Routed route_request(std::string_view method, std::string_view path);

}  // namespace zinth::engine::server
