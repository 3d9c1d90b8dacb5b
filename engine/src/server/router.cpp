/*
 * Maps a request's method and path to a route: the API table is searched for an exact path first,
 * then the thumbnail prefix is checked, and every other path goes to the control surface. Only API
 * routes can refuse a method.
 */
#include "server/router.hpp"

namespace zinth::engine::server {
namespace {

struct ApiRoute {
    std::string_view method;
    std::string_view path;
    Route route;
};

// In registration order.
constexpr ApiRoute API_ROUTES[] = {
    {"GET", "/api/health", Route::Health},
    {"GET", "/api/state", Route::State},
    {"GET", "/api/preview.jpg", Route::Preview},
    {"POST", "/api/media/import", Route::MediaImport},
    {"GET", "/api/ws", Route::WebSocket},
};

constexpr std::string_view THUMBNAILS_PREFIX = "/media/thumbnails";

}  // namespace

Routed route_request(std::string_view method, std::string_view path) {
    for (const auto& api : API_ROUTES) {
        // The first entry with this path decides the route; asked with another method it is still
        // that route, flagged as not allowed.
        if (path != api.path) continue;
        // Every GET route answers HEAD as well, except the upgrade, which a HEAD cannot make.
        bool head_too = api.method == "GET" && api.route != Route::WebSocket;
        bool allowed = method == api.method || (head_too && method == "HEAD");
        return Routed{api.route, allowed, head_too ? "GET,HEAD" : api.method, {}};
    }
    if (path == THUMBNAILS_PREFIX) return Routed{Route::Thumbnails, true, {}, "/"};
    // The equality test above means a path that starts with the prefix here is longer than it, so
    // the index is in range; "/media/thumbnailsX" goes to the control surface.
    if (path.starts_with(THUMBNAILS_PREFIX) && path[THUMBNAILS_PREFIX.size()] == '/')
        return Routed{Route::Thumbnails, true, {}, path.substr(THUMBNAILS_PREFIX.size())};
    return Routed{Route::ControlSurface, true, {}, path};
}

}  // namespace zinth::engine::server
