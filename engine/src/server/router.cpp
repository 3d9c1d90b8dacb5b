#include "server/router.hpp"

namespace zinth::engine::server {
namespace {

struct ApiRoute {
    std::string_view method;
    std::string_view path;
    Route route;
};

// In registration order.
constexpr ApiRoute api_routes[] = {
    {"GET", "/api/health", Route::Health},
    {"GET", "/api/state", Route::State},
    {"GET", "/api/preview.jpg", Route::Preview},
    {"POST", "/api/media/import", Route::MediaImport},
    {"GET", "/api/ws", Route::WebSocket},
};

constexpr std::string_view thumbnails_prefix = "/media/thumbnails";

}  // namespace

Routed route_request(std::string_view method, std::string_view path) {
    for (const auto& api : api_routes) {
        if (path != api.path) continue;
        // Every GET route answers HEAD as well.
        bool get_route = api.method == "GET";
        bool allowed = method == api.method || (get_route && method == "HEAD");
        return Routed{api.route, allowed, get_route ? "GET,HEAD" : api.method, {}};
    }
    if (path == thumbnails_prefix) return Routed{Route::Thumbnails, true, {}, "/"};
    if (path.starts_with(thumbnails_prefix) && path[thumbnails_prefix.size()] == '/')
        return Routed{Route::Thumbnails, true, {}, path.substr(thumbnails_prefix.size())};
    return Routed{Route::ControlSurface, true, {}, path};
}

}  // namespace zinth::engine::server
