/*
 * Starts real engine processes to check the control server. The first test starts one engine on
 * its own port and checks that it serves the UI file and /api/health. It then starts a second
 * engine on the same port, which logs the bind failure and runs on without a server. The second
 * test gets start_serving to give a port that a TakenPort already holds. It checks that the engine
 * is started once more on a port that is free and that the data directory stays as it was.
 */
#include <chrono>
#include <cstdint>
#include <vector>
#include <gtest/gtest.h>

#include "control_server.hpp"
#include "engine_process.hpp"
#include "files.hpp"
#include "http_client.hpp"
#include "temp_dir.hpp"

namespace {

TEST(ControlServerProcess, TheEngineServesItsControlSurfaceAndASecondOneRunsOnWithout) {
    zinth::test::TempDir dir;
    std::uint16_t port = 0;
    zinth::test::write_file(dir / "ui" / "index.html", "<p>surface</p>");
    // The port is captured by reference, so env() uses whatever the start_serving callback last
    // stored. The second engine therefore gets the first one's port.
    auto env = [&](const char* data) {
        return zinth::test::EnvChanges{{"ZINTH_DATA_DIR", (dir / data).string()},
                                       {"ZINTH_PORT", std::to_string(port)},
                                       {"ZINTH_OSC_BIND", "127.0.0.1:0"},
                                       {"ZINTH_UI_DIR", (dir / "ui").string()}};
    };
    std::filesystem::create_directories(dir / "first");
    std::filesystem::create_directories(dir / "second");
    // start_serving calls the factory with a port it picked. The factory stores that port before
    // building the engine, so env() sees it.
    zinth::test::EngineProcess first = zinth::test::start_serving(dir / "data-1", [&](std::uint16_t picked) {
        port = picked;
        return zinth::test::EngineProcess(dir.path(), dir / "first", env("data-1"));
    });
    ASSERT_TRUE(first.wait_for_output("control server listening")) << first.out() << first.err();
    EXPECT_EQ(zinth::test::http_request(port, "GET", "/").body, "<p>surface</p>");
    EXPECT_EQ(zinth::test::http_request(port, "GET", "/api/health").status, 200u);

    // It has its own data directory, so it gets past the data-directory lock and reaches the bind
    // on the shared port.
    zinth::test::EngineProcess second(dir.path(), dir / "second", env("data-2"));
    ASSERT_TRUE(second.wait_for_output("control server stopped")) << second.out() << second.err();
    EXPECT_NE(second.out().find("Address already in use"), std::string::npos) << second.out();
    // If no exit comes within 300 ms, the engine went on without a server. Both engines must still
    // stop with status 0.
    EXPECT_FALSE(second.wait_exit(std::chrono::milliseconds(300)));  // runs on without a server
    EXPECT_EQ(second.stop(), 0) << second.out() << second.err();
    EXPECT_EQ(first.stop(), 0) << first.out() << first.err();
}

// The race that start_serving answers, forced: the first port it gives is one that another
// socket holds. The engine is started again on a fresh port, its data directory as it was.
TEST(ControlServerProcess, AnEngineWhosePortWasTakenMeanwhileStartsAgainOnAFreshOne) {
    zinth::test::TempDir dir;
    zinth::test::write_file(dir / "data" / "kept.txt", "as it was");
    zinth::test::TakenPort taken;
    std::vector<std::uint16_t> ports;
    zinth::test::EngineProcess engine = zinth::test::start_serving(dir / "data", [&](std::uint16_t picked) {
        // The first call gives the port held by TakenPort, so that engine cannot bind. Every later
        // call uses the port start_serving picked.
        ports.push_back(ports.empty() ? taken.port() : picked);
        return zinth::test::EngineProcess(dir.path(), dir.path(),
                                          {{"ZINTH_DATA_DIR", (dir / "data").string()},
                                           {"ZINTH_PORT", std::to_string(ports.back())},
                                           {"ZINTH_OSC_BIND", "127.0.0.1:0"},
                                           {"ZINTH_UI_DIR", (dir / "ui").string()}});
    });
    // Two starts: the one on the taken port and the one that succeeded.
    ASSERT_EQ(ports.size(), 2u);
    ASSERT_TRUE(engine.wait_for_output("control server listening port=" + std::to_string(ports[1])))
        << engine.out() << engine.err();
    EXPECT_EQ(zinth::test::http_request(ports[1], "GET", "/api/health").status, 200u);
    // The file is still there with its contents after the failed start and the restart.
    EXPECT_EQ(zinth::test::read_file(dir / "data" / "kept.txt"), "as it was");
    // The first engine's autosave went with it.
    EXPECT_EQ(engine.out().find("restored autosave"), std::string::npos) << engine.out();
    EXPECT_EQ(engine.stop(), 0) << engine.out() << engine.err();
}

}  // namespace
