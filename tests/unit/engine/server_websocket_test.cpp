#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <regex>
#include <sys/socket.h>
#include <thread>

#include "control_server.hpp"
#include "http_client.hpp"
#include "log_capture.hpp"
#include "server/limits.hpp"
#include "server/server.hpp"
#include "wait.hpp"

namespace {

using zinth::test::ControlServer;
using zinth::test::WsClient;
using zinth::protocol::ControlCommand;
constexpr auto LiveOnly = zinth::engine::state::Persistence::LiveOnly;

WsClient open_session(const ControlServer& server, const zinth::test::Headers& headers = {}) {
    auto client = WsClient::connect(server.port(), headers);
    if (!client) throw std::runtime_error("handshake refused");
    return std::move(*client);
}

// A session subscribes to the broadcast only after its snapshot has gone out: wait for that
// before anything is broadcast that it must see.
void wait_for_subscribers(ControlServer& server, std::size_t n) {
    ASSERT_TRUE(zinth::test::wait_until([&] { return server.state().events.receiver_count() == n; }));
}

std::string type_of(const std::string& message) {
    std::smatch m;
    std::regex_search(message, m, std::regex(R"re(^\{"type":"([a-z_]+)")re"));
    return m.size() > 1 ? m[1].str() : "";
}

std::uint64_t revision_of(const std::string& message) {
    std::smatch m;
    if (!std::regex_search(message, m, std::regex(R"re("revision":(\d+))re"))) return 0;
    return std::stoull(m[1].str());
}

std::string set_bpm(int bpm) {
    return R"({"type":"command","command":{"type":"set_bpm","value":)" + std::to_string(bpm) + "}}";
}

TEST(ControlServerWebSocket, FirstMessageIsTheSnapshotThatGetStateGives) {
    ControlServer server;
    auto client = open_session(server);
    auto first = client.read();
    EXPECT_TRUE(first.starts_with(R"({"type":"snapshot","controls":{)"));
    EXPECT_EQ(first, zinth::test::http_request(server.port(), "GET", "/api/state").body);
    EXPECT_TRUE(client.subprotocol().empty());
}

TEST(ControlServerWebSocket, CommandsReachEverySessionInOneOrder) {
    ControlServer server;
    auto a = open_session(server);
    auto b = open_session(server);
    a.read();
    b.read();
    wait_for_subscribers(server, 2);
    constexpr int PER_CLIENT = 25;
    std::thread sender_b([&] {
        for (int i = 0; i < PER_CLIENT; ++i) b.send_text(set_bpm(100 + i));
    });
    for (int i = 0; i < PER_CLIENT; ++i) a.send_text(set_bpm(60 + i));
    sender_b.join();

    std::vector<std::uint64_t> seen_a, seen_b;
    for (int i = 0; i < 2 * PER_CLIENT; ++i) {
        auto ma = a.read();
        auto mb = b.read();
        ASSERT_EQ(type_of(ma), "controls");
        ASSERT_EQ(ma, mb);  // the same message, in the same place
        seen_a.push_back(revision_of(ma));
    }
    for (std::size_t i = 0; i < seen_a.size(); ++i) EXPECT_EQ(seen_a[i], i + 1);
    EXPECT_EQ(server.state().controls->copy().revision, 2u * PER_CLIENT);
}

// Large messages are read away from the threads that serve the sockets; a session's messages
// are still handled one after another, in the order they were sent.
TEST(ControlServerWebSocket, LargeAndSmallMessagesOfASessionKeepTheirOrder) {
    ControlServer server;
    auto a = open_session(server);
    a.read();
    wait_for_subscribers(server, 1);
    auto large = [](const std::string& message) {
        std::string junk = R"({"junk":[)";
        while (junk.size() < (1u << 20)) junk += "[0,1],";
        return junk + R"([0]],)" + message.substr(1);
    };
    a.send_text(large(set_bpm(61)));
    a.send_text(set_bpm(62));
    a.send_text(large(R"({"type":"command","command":{"type":"set_bpm"}})"));
    a.send_text(set_bpm(63));
    a.send_text(large(set_bpm(64)));
    a.send_text(set_bpm(65));

    std::vector<std::string> bpms;
    bool error_seen = false;
    while (bpms.size() < 5 || !error_seen) {
        auto m = a.read();
        if (type_of(m) == "error") {
            EXPECT_NE(m.find("missing field `value`"), std::string::npos) << m;
            error_seen = true;
        } else if (type_of(m) == "controls") {
            std::smatch bpm;
            ASSERT_TRUE(std::regex_search(m, bpm, std::regex(R"re("bpm":([0-9.]+))re")));
            bpms.push_back(bpm[1].str());
        }
    }
    EXPECT_EQ(bpms, (std::vector<std::string>{"61.0", "62.0", "63.0", "64.0", "65.0"}));
}

TEST(ControlServerWebSocket, ErrorsAndSnapshotsGoToTheAskingSessionOnly) {
    ControlServer server;
    auto a = open_session(server);
    auto b = open_session(server);
    a.read();
    b.read();
    wait_for_subscribers(server, 2);

    a.send_text("hello");
    EXPECT_EQ(a.read(), R"({"type":"error","message":"invalid message: expected value at line 1 column 1"})");
    a.send_text(R"({"type":"command"})");
    EXPECT_EQ(a.read(), R"({"type":"error","message":"invalid message: missing field `command` at line 1 column 18"})");
    a.send_text(R"({"type":"request_snapshot"})");
    EXPECT_EQ(type_of(a.read()), "snapshot");
    // Binary frames are ignored and pings answered with a pong; the session stays open.
    a.send_binary("\x01\x02");
    a.ping();
    a.send_text(set_bpm(120));
    auto to_a = a.read();
    EXPECT_EQ(type_of(to_a), "controls");
    EXPECT_EQ(a.pongs(), 1u);
    EXPECT_NE(to_a.find(R"("bpm":120.0)"), std::string::npos);
    // b saw none of a's answers: its next message is the broadcast.
    EXPECT_EQ(b.read(), to_a);
}

TEST(ControlServerWebSocket, UntrustedOriginIsRefusedWith403AfterTheHandshakeCheck) {
    ControlServer server;
    struct Case {
        zinth::test::Headers headers;
        bool accepted;
        unsigned refusal;
    };
    const Case cases[] = {
        {{}, true, 0},
        {{{"Origin", "http://localhost:3030"}}, true, 0},
        {{{"Origin", "http://[::1]:5173"}, {"Sec-WebSocket-Protocol", "zinth, chat"}}, true, 0},
        {{{"Origin", "http://192.168.1.20:3030"}}, false, 403},
        {{{"Origin", "null"}}, false, 403},
        {{{"Origin", "http://localhost.evil.example"}}, false, 403},
    };
    for (const auto& c : cases) {
        zinth::test::HttpReply refusal;
        auto client = WsClient::connect(server.port(), c.headers, &refusal);
        EXPECT_EQ(client.has_value(), c.accepted) << (c.headers.empty() ? "" : c.headers[0].second);
        if (client) {
            EXPECT_TRUE(client->subprotocol().empty());
            EXPECT_EQ(type_of(client->read()), "snapshot");
        } else {
            EXPECT_EQ(refusal.status, c.refusal);
            EXPECT_TRUE(refusal.body.empty());
        }
    }
    // A handshake that is not one is refused by the WebSocket layer, whatever the origin.
    auto broken = zinth::test::http_request(server.port(), "GET", "/api/ws",
                                            {{"Origin", "http://192.168.1.20:3030"}, {"Connection", "Upgrade"},
                                             {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}});
    EXPECT_EQ(broken.status, 400u);
    auto plain = zinth::test::http_request(server.port(), "GET", "/api/ws");
    EXPECT_EQ(plain.status, 400u);
}

// A client may send its first frame in the same packet as the handshake; the server reads
// both at once and must hand the frame's bytes on to the session.
TEST(ControlServerWebSocket, AFrameSentWithTheHandshakeReachesTheSession) {
    ControlServer server;
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), server.port()});
    const std::string request = R"({"type":"request_snapshot"})";
    // Masked with the key 0, so the payload goes as it is.
    std::string frame = {'\x81', static_cast<char>(0x80 | request.size()), 0, 0, 0, 0};
    asio::write(socket, asio::buffer("GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                     "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
                                     frame + request));
    const timeval guard{static_cast<time_t>(zinth::test::scaled(std::chrono::seconds(30)).count() / 1000), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    // recv itself, so that the guard ends a wait (Asio's read would wait again).
    std::string received;
    auto take = [&](std::size_t n) {
        char chunk[4096];
        while (received.size() < n) {
            ssize_t got = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
            if (got <= 0) throw std::runtime_error("nothing more arrived");
            received.append(chunk, static_cast<std::size_t>(got));
        }
        std::string bytes = received.substr(0, n);
        received.erase(0, n);
        return bytes;
    };
    std::string head;
    while (!head.ends_with("\r\n\r\n")) head += take(1);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;

    // Server frames are unmasked: opcode, length (7, 16 or 64 bits), payload.
    auto next_message = [&] {
        std::string header = take(2);
        std::uint64_t length = static_cast<unsigned char>(header[1]) & 0x7f;
        if (length >= 126) {
            std::string extended = take(length == 126 ? 2 : 8);
            length = 0;
            for (char c : extended) length = (length << 8) | static_cast<unsigned char>(c);
        }
        return take(length);
    };
    const std::string first = next_message();
    EXPECT_EQ(type_of(first), "snapshot");
    EXPECT_EQ(next_message(), first);  // the answer to the frame sent with the handshake
}

// The header deadline ends with the upgrade: a thousand sessions idle past it still follow
// every change.
TEST(ControlServerWebSocket, SessionsUpToTheConnectionCapOutliveTheHeaderDeadline) {
    using zinth::engine::server::MAX_CONNECTIONS;
    // Each client holds its socket and its own event loop's descriptors; the server one more.
    if (!zinth::test::allow_descriptors(8 * MAX_CONNECTIONS)) GTEST_SKIP() << "descriptor limit too low";

    ControlServer server(zinth::test::short_deadlines(std::chrono::milliseconds(200),
                                                      zinth::engine::server::DEFAULT_PROGRESS_TIMEOUT));
    std::vector<WsClient> clients;
    clients.reserve(MAX_CONNECTIONS);
    for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
        clients.push_back(open_session(server));
        ASSERT_EQ(type_of(clients.back().read()), "snapshot") << i;
    }
    wait_for_subscribers(server, MAX_CONNECTIONS);
    zinth::test::HttpReply refusal;
    EXPECT_FALSE(WsClient::connect(server.port(), {}, &refusal));
    EXPECT_EQ(refusal.status, 503u);
    std::this_thread::sleep_for(zinth::test::scaled(std::chrono::milliseconds(600)));  // three deadlines

    clients.front().send_text(set_bpm(90));
    for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
        auto message = clients[i].read();
        ASSERT_EQ(type_of(message), "controls") << i;
        ASSERT_EQ(revision_of(message), 1u) << i;
    }
}

// A client's close frame, masked, with `code` and no reason.
std::string close_frame(std::uint16_t code) {
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string frame = {'\x88', '\x82', char(mask[0]), char(mask[1]), char(mask[2]), char(mask[3])};
    frame += char((code >> 8) ^ mask[0]);
    frame += char((code & 0xff) ^ mask[1]);
    return frame;
}

// Codes a peer may send are echoed; the others close with 1002 (protocol error).
TEST(ControlServerWebSocket, ACloseCodeAPeerMayNotSendIsAnsweredWithProtocolError) {
    ControlServer server;
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {
        {1000, 1000}, {1001, 1001}, {3000, 3000}, {4999, 4999}, {5000, 1002},
        {65535, 1002}, {999, 1002}, {1005, 1002}, {2999, 1002}};
    for (auto [sent, answered] : cases) {
        auto client = open_session(server);
        client.read();
        client.send_raw(close_frame(sent));
        EXPECT_TRUE(client.closed_by_server()) << sent;
        EXPECT_EQ(client.close_code(), answered) << sent;
    }

    // The code's two bytes in reads of their own.
    auto client = open_session(server);
    client.read();
    const std::string frame = close_frame(5000);
    client.send_raw(frame.substr(0, 7));
    ASSERT_TRUE(zinth::test::wait_until([&] { return zinth::test::unread_bytes_at(server.port()) == 0; }));
    client.send_raw(frame.substr(7));
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(client.close_code(), 1002);
}

TEST(ControlServerWebSocket, FrameOverTheLimitEndsTheSessionWithAReceiveError) {
    ControlServer server;
    zinth::test::LogCapture log;
    auto client = open_session(server);
    client.read();
    // A masked text frame header announcing 16 MiB + 1 bytes of payload.
    std::string header = {'\x81', '\xff', 0, 0, 0, 0, 1, 0, 0, 1, 1, 2, 3, 4};
    client.send_raw(header);
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(client.close_code(), 1009);  // message too big
    ASSERT_TRUE(zinth::test::wait_until([&] { return log.count("websocket receive error") == 1; }));
    EXPECT_EQ(log.with_message("websocket receive error")[0].level, zinth::log::Level::Warn);
}

// The sessions that have heard from the server since their snapshot.
std::size_t answered(const std::vector<WsClient>& clients) {
    return std::count_if(clients.begin(), clients.end(), [](const WsClient& c) { return c.bytes_waiting() > 0; });
}

// A masked text frame header announcing 16 MiB, whose payload never comes.
const std::string LARGEST_FRAME = {'\x81', '\xff', 0, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4};

// Seventeen sessions that have each sent LARGEST_FRAME: one more than the budget holds.
std::vector<WsClient> sessions_past_the_budget(const ControlServer& server) {
    std::vector<WsClient> clients;
    for (int i = 0; i < 17; ++i) {
        clients.push_back(open_session(server));
        clients.back().read();
        clients.back().send_raw(LARGEST_FRAME);
    }
    return clients;
}

// The frames announced and not yet read by all sessions of a server together may hold 256 MiB:
// sixteen frames of the largest size fit, a seventeenth is refused as too big.
TEST(ControlServerWebSocket, FramesBeyondTheSharedBudgetOfUnreadBytesAreRefused) {
    ControlServer server;
    auto clients = sessions_past_the_budget(server);
    // Whichever frame came last to the server: its session alone hears from it, with the close.
    ASSERT_TRUE(zinth::test::wait_until([&] { return answered(clients) > 0; }));
    EXPECT_EQ(answered(clients), 1);
    for (auto& client : clients) {
        if (client.bytes_waiting() == 0) continue;
        EXPECT_TRUE(client.closed_by_server());
        EXPECT_EQ(client.close_code(), 1009);
    }

    // Once those sessions are gone, their share is free again.
    clients.clear();
    ASSERT_TRUE(zinth::test::wait_until([&] { return server.state().events.receiver_count() == 0; }));
    auto next = open_session(server);
    next.read();
    next.send_raw(LARGEST_FRAME);
    EXPECT_FALSE(next.closed_by_server(std::chrono::milliseconds(300)));
}

// The budget is each server's own: one whose sessions hold all of theirs leaves another's
// sessions free to send.
TEST(ControlServerWebSocket, AServerWithItsBudgetSpentLeavesAnotherServersSessionsAlone) {
    ControlServer spent;
    ControlServer other;
    auto clients = sessions_past_the_budget(spent);
    ASSERT_TRUE(zinth::test::wait_until([&] { return answered(clients) > 0; }));  // the budget is full
    auto client = open_session(other);
    client.read();
    client.send_text(R"({"type":"request_snapshot"})");
    EXPECT_EQ(type_of(client.read()), "snapshot");
}

TEST(ControlServerWebSocket, ASessionThatTakesNothingIsDroppedAfterTheDeadline) {
    ControlServer server(zinth::test::short_deadlines(zinth::engine::server::DEFAULT_HEADER_TIMEOUT,
                                                      std::chrono::milliseconds(300)));
    auto client = open_session(server);
    client.read();
    wait_for_subscribers(server, 1);
    // More than the socket buffers hold, while the client reads nothing.
    const zinth::protocol::ServerMessage big{zinth::protocol::ServerMessage::ErrorNotice{std::string(1 << 20, '.')}};
    for (int n = 0; n < 24; ++n) server.state().events.send(big);
    EXPECT_TRUE(zinth::test::wait_until([&] { return server.state().events.receiver_count() == 0; }));
}

TEST(ControlServerWebSocket, ReceiveErrorWarningsAreRateLimited) {
    ControlServer server;
    zinth::test::LogCapture log;
    for (int i = 0; i < 10; ++i) {
        auto client = open_session(server);
        client.read();
        client.send_raw(std::string("\x81\x00", 2));  // unmasked: a protocol violation
        EXPECT_TRUE(client.closed_by_server()) << i;
    }
    ASSERT_TRUE(zinth::test::wait_until([&] { return server.state().events.receiver_count() == 0; }));
    EXPECT_GE(log.count("websocket receive error"), 1u);
    EXPECT_LE(log.count("websocket receive error"), 2u);
}

TEST(ControlServerWebSocket, ACommandAppliedRightAfterTheSnapshotReachesTheNewSession) {
    ControlServer server;
    // The command is applied the moment the snapshot has arrived, racing the session's start.
    for (int trial = 0; trial < 200; ++trial) {
        auto client = open_session(server);
        const auto snapshot_revision = revision_of(client.read());
        server.state().apply_command_with_persistence(ControlCommand::SetBpm{100.0f + trial % 50}, LiveOnly);
        auto next = client.read();
        ASSERT_EQ(type_of(next), "controls") << trial;
        ASSERT_EQ(revision_of(next), snapshot_revision + 1) << trial;
    }
}

TEST(ControlServerWebSocket, ASessionThatFellBehindGetsASnapshotAndNothingOlderAfterIt) {
    ControlServer server;
    zinth::test::LogCapture log;
    auto client = open_session(server);
    client.read();
    wait_for_subscribers(server, 1);

    // Large messages fill the socket buffers while the client does not read, so the session
    // stalls in a send; the commands that follow overrun the channel's 256 slots.
    constexpr std::size_t BIG = 24, COMMANDS = 300;
    const zinth::protocol::ServerMessage big{zinth::protocol::ServerMessage::ErrorNotice{std::string(1 << 20, '.')}};
    for (std::size_t n = 0; n < BIG; ++n) server.state().events.send(big);
    ASSERT_TRUE(zinth::test::wait_until([&] { return zinth::test::unsent_bytes_from(server.port()) > 0; }));
    for (std::size_t n = 0; n < COMMANDS; ++n)
        server.state().apply_command_with_persistence(ControlCommand::SetBpm{100.0f + n % 50}, LiveOnly);

    std::string message = client.read();
    std::uint64_t last_revision = 0;
    while (type_of(message) != "snapshot") {
        if (type_of(message) == "controls") last_revision = revision_of(message);
        message = client.read();
    }
    const auto snapshot_revision = revision_of(message);
    EXPECT_GT(snapshot_revision, last_revision);
    server.state().apply_command_with_persistence(ControlCommand::SetBpm{60.0f}, LiveOnly);
    // Whatever follows is newer than the snapshot, in order, up to the last command.
    std::uint64_t expected = snapshot_revision + 1;
    do {
        message = client.read();
        ASSERT_EQ(type_of(message), "controls");
        ASSERT_EQ(revision_of(message), expected++);
    } while (expected <= COMMANDS + 1);

    auto lagged = log.with_message("control client lagged behind");
    ASSERT_EQ(lagged.size(), 1u);
    EXPECT_EQ(lagged[0].level, zinth::log::Level::Warn);
    EXPECT_NE(zinth::test::field_text(lagged[0], "skipped"), "0");
}

TEST(ControlServerWebSocket, StoppingTheServerEndsItsSessionsWhileBroadcastsGoOn) {
    ControlServer fixture;  // the shared state; its own server has no session
    auto server = zinth::engine::server::ControlServer::spawn(fixture.state(), fixture.ui_dir(), 0);
    ASSERT_TRUE(server);
    const auto port = server->port();
    ASSERT_TRUE(port);
    auto client = WsClient::connect(*port);
    ASSERT_TRUE(client);
    client->read();
    wait_for_subscribers(fixture, 1);

    // Other threads keep broadcasting, and so keep waking the session, while the runtime goes.
    std::atomic<bool> sending = true;
    const zinth::protocol::ServerMessage message{zinth::protocol::ServerMessage::ErrorNotice{"x"}};
    std::thread broadcaster([&] {
        while (sending) fixture.state().events.send(message);
    });
    server->stop();
    sending = false;
    broadcaster.join();

    EXPECT_EQ(server->port(), std::nullopt);
    EXPECT_EQ(fixture.state().events.receiver_count(), 0u);
    EXPECT_TRUE(client->closed_by_server());
    EXPECT_THROW(zinth::test::http_request(*port, "GET", "/api/health"), std::exception);
}

}  // namespace
