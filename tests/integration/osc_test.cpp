#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <oscpack/osc/OscOutboundPacketStream.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "engine_process.hpp"
#include "files.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"
#include "zinth/protocol/project_file.hpp"

namespace zinth::test {
namespace {

namespace fs = std::filesystem;

std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

void send_bundle(std::uint16_t port) {
    std::array<char, 256> buffer{};
    ::osc::OutboundPacketStream s(buffer.data(), buffer.size());
    s << ::osc::BeginBundleImmediate << ::osc::BeginMessage("/zinth/bpm") << 140 << ::osc::EndMessage
      << ::osc::BeginMessage("/zinth/color/b") << 0.0f << 1.0 << 0.5f << ::osc::EndMessage << ::osc::EndBundle;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, s.Data(), s.Size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

TEST(OscInput, EngineAppliesDatagramsWithPersistence) {
    TempDir dir;
    const fs::path data = dir / "data";
    const std::uint16_t osc_port = free_udp_port();
    const std::string bind = "127.0.0.1:" + std::to_string(osc_port);
    EngineProcess process(dir.path(), dir.path(),
                          {{"ZINTH_DATA_DIR", data.string()},
                           {"ZINTH_PORT", std::to_string(free_tcp_port())},
                           {"ZINTH_OSC_BIND", bind},
                           {"ZINTH_UI_DIR", (dir / "ui").string()}});
    ASSERT_TRUE(process.wait_for_output("OSC input listening bind=" + bind)) << process.out() << process.err();

    send_bundle(osc_port);
    // Read back through the project file, which the autosave writes after the change settles.
    std::optional<protocol::ProjectFile> file;
    ASSERT_TRUE(wait_until([&] {
        auto read = protocol::read_project_file(read_file(data / "Autosave.zinth.json"));
        if (read) file = *read;
        return file && file->controls.bpm == 140.0f;
    })) << process.out();
    EXPECT_EQ(file->controls.color_b, (protocol::Rgb{0.0f, 1.0f, 0.5f}));
    EXPECT_EQ(file->controls.revision, 2u);
}

}  // namespace
}  // namespace zinth::test
