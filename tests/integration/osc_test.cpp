/*
 * Drives the engine's OSC input with UDP datagrams built by oscpack and reads the effects back. It
 * reads them either from the autosaved project file or from /api/state. wait_for_osc_port finds
 * the port the kernel gave the engine's socket, since the bind asks for port 0. send_packet
 * delivers one datagram to loopback. occurrences counts substrings in the engine's output and
 * state.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <oscpack/osc/OscOutboundPacketStream.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "engine_process.hpp"
#include "files.hpp"
#include "http_client.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"
#include "zinth/protocol/project_file.hpp"

namespace zinth::test {
namespace {

namespace fs = std::filesystem;

// Waits until the engine's OSC input, bound to a port of 127.0.0.1 that the system picks, listens;
// that port, from the kernel's table of the engine's sockets, or none.
std::optional<std::uint16_t> wait_for_osc_port(EngineProcess& process) {
    // wait_for_any returns whichever line appears first. Anything but the listening line, a
    // failure or a timeout, gives no port.
    if (process.wait_for_any({"OSC input listening", "could not open OSC input"}) != "OSC input listening") {
        return std::nullopt;
    }
    const auto ports = udp_ports_of(process.pid());
    // Exactly one UDP socket is required. With none or several, the OSC port cannot be told apart.
    if (ports.size() != 1) return std::nullopt;
    return ports.front();
}

void send_packet(std::uint16_t port, const ::osc::OutboundPacketStream& s) {
    // A socket is opened for each packet and closed after one send.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Loopback, because the engine binds 127.0.0.1.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, s.Data(), s.Size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

TEST(OscInput, EngineAppliesDatagramsWithPersistence) {
    TempDir dir;
    const fs::path data = dir / "data";
    EngineProcess process(dir.path(), dir.path(),
                          {{"ZINTH_DATA_DIR", data.string()},
                           {"ZINTH_PORT", std::to_string(free_tcp_port())},
                           {"ZINTH_OSC_BIND", "127.0.0.1:0"},
                           {"ZINTH_UI_DIR", (dir / "ui").string()}});
    const auto osc_port = wait_for_osc_port(process);
    ASSERT_TRUE(osc_port) << process.out() << process.err();
    // The log shows the bind as configured, port 0. The real port came from the kernel's socket
    // table above.
    ASSERT_TRUE(process.wait_for_output("OSC input listening bind=127.0.0.1:0")) << process.out();

    std::array<char, 256> buffer{};
    ::osc::OutboundPacketStream s(buffer.data(), buffer.size());
    // One bundle carries two messages: an int bpm, and a colour given as a float, a double and a
    // float. Both are expected to apply.
    s << ::osc::BeginBundleImmediate << ::osc::BeginMessage("/zinth/bpm") << 140 << ::osc::EndMessage
      << ::osc::BeginMessage("/zinth/color/b") << 0.0f << 1.0 << 0.5f << ::osc::EndMessage << ::osc::EndBundle;
    send_packet(*osc_port, s);
    // Read back through the project file, which the autosave writes after the change settles.
    std::optional<protocol::ProjectFile> file;
    ASSERT_TRUE(wait_until([&] {
        // A missing or half-written file gives no value, and the last good read is kept.
        auto read = protocol::read_project_file(read_file(data / "Autosave.zinth.json"));
        if (read) file = *read;
        return file && file->controls.bpm == 140.0f;
    })) << process.out();
    EXPECT_EQ(file->controls.color_b, (protocol::Rgb{0.0f, 1.0f, 0.5f}));
    // Revision 2: one change for each message in the bundle.
    EXPECT_EQ(file->controls.revision, 2u);
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    // The search resumes one byte after each match, so overlapping matches count. For example,
    // "aa" in "aaa" counts 2. An empty needle matches at every position, giving size + 1.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Demo mode switched on over OSC: the renderer's director takes over the live state (deck 0 on
// both sides) while the project keeps the user's layers; switched off, they come back.
TEST(OscInput, DemoModeRunsTheDirectorOnTheLiveStateOnly) {
    TempDir dir;
    const fs::path data = dir / "data";
    std::uint16_t http_port = 0;
    EngineProcess process = start_serving(data, [&](std::uint16_t port) {
        http_port = port;
        return EngineProcess(dir.path(), dir.path(),
                             {{"ZINTH_DATA_DIR", data.string()},
                              {"ZINTH_PORT", std::to_string(port)},
                              {"ZINTH_OSC_BIND", "127.0.0.1:0"},
                              {"ZINTH_UI_DIR", (dir / "ui").string()}});
    });
    const auto osc_port = wait_for_osc_port(process);
    ASSERT_TRUE(osc_port) << process.out() << process.err();
    ASSERT_TRUE(process.wait_for_output("control server listening")) << process.out() << process.err();
    bool reported = false;
    // A failed request is reported once and yields an empty body, so the polls around it keep
    // running.
    auto state = [&] {
        try {
            return http_request(http_port, "GET", "/api/state").body;
        } catch (const std::exception& e) {
            if (!std::exchange(reported, true)) ADD_FAILURE() << e.what() << "\n" << process.out() << process.err();
            return std::string();
        }
    };
    // Sends /zinth/demo with a bool argument, in a single message without a bundle.
    auto demo = [&](bool on) {
        std::array<char, 64> buffer{};
        ::osc::OutboundPacketStream s(buffer.data(), buffer.size());
        s << ::osc::BeginMessage("/zinth/demo") << on << ::osc::EndMessage;
        send_packet(*osc_port, s);
    };

    // The default live state holds the neon-tunnel clip once.
    ASSERT_EQ(occurrences(state(), "gen:neon-tunnel"), 1u);
    demo(true);
    ASSERT_TRUE(wait_until([&] {
        const std::string body = state();
        // Molten-flow in quotes twice and no neon-tunnel means the director has replaced the live
        // layers.
        return occurrences(body, "\"gen:molten-flow\"") == 2 && occurrences(body, "gen:neon-tunnel") == 0;
    })) << state() << process.out();
    // The autosave records demo mode, but the project's layers below still hold what the user had.
    ASSERT_TRUE(wait_until([&] {
        auto file = protocol::read_project_file(read_file(data / "Autosave.zinth.json"));
        return file && file->controls.demo_mode;
    })) << process.out();
    auto file = protocol::read_project_file(read_file(data / "Autosave.zinth.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->controls.layers[1].active_clip, "gen:neon-tunnel");
    EXPECT_FALSE(file->controls.layers[2].muted);

    demo(false);
    // With demo mode off, the live state shows the user's clip once more.
    ASSERT_TRUE(wait_until([&] { return occurrences(state(), "gen:neon-tunnel") == 1; })) << state();
    EXPECT_EQ(process.stop(), 0) << process.out() << process.err();
}

}  // namespace
}  // namespace zinth::test
