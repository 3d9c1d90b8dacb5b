#include "server/router.hpp"

#include <gtest/gtest.h>

namespace {

using zinth::engine::server::Route;
using zinth::engine::server::route_request;

TEST(Router, ApiPathsMatchExactlyAndAnswerHeadForGet) {
    struct Case {
        const char* method;
        const char* path;
        Route route;
        bool allowed;
        const char* service_path;
    };
    const Case cases[] = {
        {"GET", "/api/health", Route::Health, true, ""},
        {"HEAD", "/api/health", Route::Health, true, ""},
        {"POST", "/api/health", Route::Health, false, ""},
        {"GET", "/api/state", Route::State, true, ""},
        {"DELETE", "/api/state", Route::State, false, ""},
        {"GET", "/api/preview.jpg", Route::Preview, true, ""},
        {"POST", "/api/media/import", Route::MediaImport, true, ""},
        {"GET", "/api/media/import", Route::MediaImport, false, ""},
        {"HEAD", "/api/media/import", Route::MediaImport, false, ""},
        {"GET", "/api/ws", Route::WebSocket, true, ""},
        {"HEAD", "/api/ws", Route::WebSocket, false, ""},
        // Not API routes: looked up as files.
        {"GET", "/api/health/", Route::ControlSurface, true, "/api/health/"},
        {"GET", "/API/health", Route::ControlSurface, true, "/API/health"},
        {"GET", "/api/%68ealth", Route::ControlSurface, true, "/api/%68ealth"},
        {"POST", "/", Route::ControlSurface, true, "/"},
        {"GET", "/media/thumbnails", Route::Thumbnails, true, "/"},
        {"GET", "/media/thumbnails/", Route::Thumbnails, true, "/"},
        {"GET", "/media/thumbnails/clip-1.jpg", Route::Thumbnails, true, "/clip-1.jpg"},
        {"PUT", "/media/thumbnails/clip-1.jpg", Route::Thumbnails, true, "/clip-1.jpg"},
        {"GET", "/media/thumbnailsx", Route::ControlSurface, true, "/media/thumbnailsx"},
        {"GET", "/media", Route::ControlSurface, true, "/media"},
    };
    for (const auto& c : cases) {
        auto r = route_request(c.method, c.path);
        EXPECT_EQ(r.route, c.route) << c.method << " " << c.path;
        EXPECT_EQ(r.method_allowed, c.allowed) << c.method << " " << c.path;
        EXPECT_EQ(r.service_path, c.service_path) << c.method << " " << c.path;
    }
    EXPECT_EQ(route_request("PUT", "/api/health").allow, "GET,HEAD");
    EXPECT_EQ(route_request("GET", "/api/media/import").allow, "POST");
    EXPECT_EQ(route_request("HEAD", "/api/ws").allow, "GET");
}

}  // namespace
