#include <chrono>
#include <gtest/gtest.h>

#include "control_server.hpp"
#include "engine_process.hpp"
#include "http_client.hpp"
#include "temp_dir.hpp"

namespace {

TEST(ControlServerProcess, TheEngineServesItsControlSurfaceAndASecondOneRunsOnWithout) {
    zinth::test::TempDir dir;
    auto port = zinth::test::free_tcp_port();
    zinth::test::write_file(dir / "ui" / "index.html", "<p>surface</p>");
    auto env = [&](const char* data) {
        return zinth::test::EnvChanges{{"ZINTH_DATA_DIR", (dir / data).string()},
                                       {"ZINTH_PORT", std::to_string(port)},
                                       {"ZINTH_OSC_BIND", "127.0.0.1:0"},
                                       {"ZINTH_UI_DIR", (dir / "ui").string()}};
    };
    std::filesystem::create_directories(dir / "first");
    std::filesystem::create_directories(dir / "second");
    zinth::test::EngineProcess first(dir.path(), dir / "first", env("data-1"));
    ASSERT_TRUE(first.wait_for_output("control server listening")) << first.out() << first.err();
    EXPECT_EQ(zinth::test::http_request(port, "GET", "/").body, "<p>surface</p>");
    EXPECT_EQ(zinth::test::http_request(port, "GET", "/api/health").status, 200u);

    zinth::test::EngineProcess second(dir.path(), dir / "second", env("data-2"));
    ASSERT_TRUE(second.wait_for_output("control server stopped")) << second.out() << second.err();
    EXPECT_NE(second.out().find("Address already in use"), std::string::npos) << second.out();
    EXPECT_FALSE(second.wait_exit(std::chrono::milliseconds(300)));  // runs on without a server
    EXPECT_EQ(second.stop(), 0) << second.out() << second.err();
    EXPECT_EQ(first.stop(), 0) << first.out() << first.err();
}

}  // namespace
