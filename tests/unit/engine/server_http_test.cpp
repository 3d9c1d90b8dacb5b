/*
 * Runs a real control server on loopback for each test and drives it with HTTP requests, raw bytes
 * and WebSocket handshakes. The tests cover routing, static files, the preview image, the health
 * and state JSON, Host checks, body-size limits, header and progress deadlines, the connection
 * cap, the listening address and the log records. The ControlServer test helper owns the shared
 * state, the UI and thumbnail directories and the port, and tests write files or metrics into it
 * before sending requests. connect_to and rest_of give raw sockets with a receive guard, so a
 * server that never closes shows up as "timed out" instead of a hang. ThreadCap lowers the thread
 * limit for one death test.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <sys/socket.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "control_server.hpp"
#include "http_client.hpp"
#include "log_capture.hpp"
#include "shared_state_setup.hpp"
#include "server/limits.hpp"
#include "server/server.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace {

using zinth::test::ControlServer;
using zinth::test::http_request;
using zinth::test::WsClient;
using zinth::test::write_file;
namespace asio = boost::asio;

// Opens a plain IPv4 loopback connection for tests that send partial requests or hold connections
// open.
std::unique_ptr<asio::ip::tcp::socket> connect_to(asio::io_context& io, std::uint16_t port) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(io);
    socket->connect({asio::ip::address_v4::loopback(), port});
    // Only so that a broken build fails instead of hanging.
    const timeval guard{static_cast<time_t>(zinth::test::scaled(std::chrono::seconds(30)).count() / 1000), 0};
    ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    return socket;
}

// Everything the server sends until it closes; "timed out" when it keeps the connection.
std::string rest_of(asio::ip::tcp::socket& socket) {
    // recv is called directly so that the SO_RCVTIMEO set in connect_to applies. EAGAIN or
    // EWOULDBLOCK means the guard expired, and any bytes already read are dropped for "timed out".
    // Zero (an orderly close) or any other error ends the read with the bytes gathered so far, so
    // an empty result means the server closed without answering.
    std::string got;
    std::array<char, 4096> chunk;
    for (;;) {
        ssize_t n = ::recv(socket.native_handle(), chunk.data(), chunk.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::string("timed out");
        if (n <= 0) return got;
        got.append(chunk.data(), static_cast<std::size_t>(n));
    }
}


// The expected JSON has its keys in sorted order. The float fps is printed as a double, so 0
// appears as 0.0 and 59.94f as 59.939998626708984, and a NaN becomes null. No CORS header is sent.
TEST(ControlServerHttp, HealthIsSortedAndWidensFpsToF64) {
    ControlServer server;
    auto reply = http_request(server.port(), "GET", "/api/health");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body,
              R"({"autosave":{"last_error":null,"pending_revision":0,"saved_revision":0},"fps":0.0,"output":[0,0],)"
              R"("protocol_version":5,"status":"ok","version":"0.1.0"})");
    EXPECT_FALSE(reply.has("access-control-allow-origin"));

    // The written values must reach the next reply, including an error text whose quotes have to
    // come out escaped.
    server.state().metrics->write([](auto& m) {
        m.fps = 59.94f;
        m.width = 1920;
        m.height = 1080;
        m.project.last_error = "create \"x\"";
        m.project.saved_revision = 3;
        m.project.pending_revision = 4;
    });
    EXPECT_EQ(http_request(server.port(), "GET", "/api/health").body,
              R"({"autosave":{"last_error":"create \"x\"","pending_revision":4,"saved_revision":3},)"
              R"("fps":59.939998626708984,"output":[1920,1080],"protocol_version":5,"status":"ok","version":"0.1.0"})");

    server.state().metrics->write([](auto& m) { m.fps = std::numeric_limits<float>::quiet_NaN(); });
    EXPECT_NE(http_request(server.port(), "GET", "/api/health").body.find(R"("fps":null,)"), std::string::npos);
}

// HEAD must give the same status and content type as GET, with a content-length equal to the GET
// body size and no body.
TEST(ControlServerHttp, HeadAnswersLikeGetWithoutBody) {
    ControlServer server;
    auto get = http_request(server.port(), "GET", "/api/state");
    auto head = http_request(server.port(), "HEAD", "/api/state");
    EXPECT_EQ(get.status, 200u);
    EXPECT_TRUE(get.body.starts_with(R"({"type":"snapshot","controls":{"protocol_version":5,)")) << get.body.substr(0, 80);
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("content-type"), "application/json");
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
}

// Before any frame is written, the route answers 204 with neither a body nor a content type.
TEST(ControlServerHttp, PreviewIs204UntilAFrameExistsThenTheSharedJpeg) {
    ControlServer server;
    auto none = http_request(server.port(), "GET", "/api/preview.jpg");
    EXPECT_EQ(none.status, 204u);
    EXPECT_TRUE(none.body.empty());
    EXPECT_FALSE(none.has("content-type"));

    std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0x00, 0x10, 0xff, 0xd9};
    server.state().preview->write([&](auto& frame) {
        frame.jpeg = std::make_shared<const std::vector<std::uint8_t>>(jpeg);
        frame.sequence = 1;
    });
    // Both methods must send no-store caching and the real length; only GET carries the bytes,
    // byte for byte.
    for (const char* method : {"GET", "HEAD"}) {
        auto reply = http_request(server.port(), method, "/api/preview.jpg");
        EXPECT_EQ(reply.status, 200u) << method;
        EXPECT_EQ(reply.header("content-type"), "image/jpeg") << method;
        EXPECT_EQ(reply.header("cache-control"), "no-store, no-cache, must-revalidate") << method;
        EXPECT_EQ(reply.header("content-length"), std::to_string(jpeg.size())) << method;
        if (std::string(method) == "GET") EXPECT_EQ(reply.body, std::string(jpeg.begin(), jpeg.end()));
        else EXPECT_TRUE(reply.body.empty());
    }
}

TEST(ControlServerHttp, RoutesStaticFilesAndRefusals) {
    ControlServer server;
    // Files are written into the served UI tree, with secret.txt placed beside it, so any route
    // that escaped the tree would expose it.
    write_file(server.ui_dir() / "index.html", "<p>surface</p>");
    write_file(server.ui_dir() / "app" / "index.html", "<p>app</p>");
    write_file(server.ui_dir() / "assets" / "main.js", "export {}");
    write_file(server.ui_dir().parent_path() / "secret.txt", "outside");
    write_file(server.thumbnail_dir() / "clip-1.jpg", "thumb");

    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;
        const char* header;  // "name: value" expected, or ""
    };
    // Directories redirect with 307 to the slashed path and keep the query. API paths match
    // exactly and case-sensitively. Known paths under a wrong method get 405, with Allow where
    // listed. The thumbnail directory itself is 404, and so is every traversal, literal or
    // percent-encoded, including an encoded backslash and upper-case escapes.
    const Case cases[] = {
        {"GET", "/", 200, "<p>surface</p>", "content-type: text/html"},
        {"GET", "/index.html", 200, "<p>surface</p>", ""},
        {"GET", "/app", 307, "", "location: /app/"},
        {"GET", "/app?x=1", 307, "", "location: /app/?x=1"},
        {"GET", "/app/", 200, "<p>app</p>", ""},
        {"GET", "/assets/main.js", 200, "export {}", "content-type: text/javascript"},
        {"GET", "/no/such/route", 404, "", ""},
        {"GET", "/api/health/", 404, "", ""},
        {"GET", "/API/health", 404, "", ""},
        {"POST", "/", 405, "", ""},
        {"DELETE", "/assets/main.js", 405, "", ""},
        {"POST", "/api/health", 405, "", "allow: GET,HEAD"},
        {"PUT", "/api/state", 405, "", ""},
        {"GET", "/api/media/import", 405, "", "allow: POST"},
        {"GET", "/media/thumbnails/clip-1.jpg", 200, "thumb", "content-type: image/jpeg"},
        {"GET", "/media/thumbnails", 404, "", ""},
        {"GET", "/media/thumbnails/", 404, "", ""},
        {"GET", "/media/thumbnails/../../ui/index.html", 404, "", ""},
        {"GET", "/media/thumbnails/%2e%2e/%2e%2e/ui/index.html", 404, "", ""},
        {"GET", "/../secret.txt", 404, "", ""},
        {"GET", "/%2e%2e/secret.txt", 404, "", ""},
        {"GET", "/app/..%2f..%2fsecret.txt", 404, "", ""},
        {"GET", "/%2E%2E%5Csecret.txt", 404, "", ""},
    };
    for (const auto& c : cases) {
        auto reply = http_request(server.port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
        std::string header = c.header;
        // A case with an empty header checks only status and body; otherwise the text is split at
        // the first ": " into a header name and its expected value.
        if (!header.empty()) {
            auto colon = header.find(": ");
            EXPECT_EQ(reply.header(header.substr(0, colon)), header.substr(colon + 2)) << c.method << " " << c.target;
        }
    }
}

TEST(ControlServerHttp, LogsEveryRequestAtDebugOnTheHttpTarget) {
    // Overrides the log filter so that debug records on the http target pass, then re-reads it.
    // The end of the test removes the variable and re-reads again, so later tests get the default
    // filter.
    setenv("ZINTH_LOG", "zinth_engine=info,zinth_engine::http=debug", 1);
    zinth::log::init_from_env();
    ControlServer server;
    zinth::test::LogCapture log;
    http_request(server.port(), "GET", "/api/health?x=1");
    // The finished record can be written after the client already has its reply, so the test polls
    // for it instead of checking at once.
    ASSERT_TRUE(zinth::test::wait_until([&] { return log.count("finished processing request") == 1; }));
    auto started = log.with_message("started processing request");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].level, zinth::log::Level::Debug);
    EXPECT_EQ(started[0].target, "zinth_engine::http");
    EXPECT_EQ(zinth::test::field_text(started[0], "method"), "GET");
    EXPECT_EQ(zinth::test::field_text(started[0], "uri"), "/api/health?x=1");
    EXPECT_EQ(zinth::test::field_text(started[0], "version"), "HTTP/1.1");
    auto finished = log.with_message("finished processing request")[0];
    EXPECT_EQ(zinth::test::field_text(finished, "status"), "200");
    EXPECT_FALSE(zinth::test::field_text(finished, "latency_ms").empty());
    EXPECT_EQ(log.count("response failed"), 0u);
    unsetenv("ZINTH_LOG");
    zinth::log::init_from_env();
}

TEST(ControlServerHttp, EveryAnswerOf500OrMoreIsLoggedAsAnErrorUnderTheDefaultFilter) {
    ControlServer server;
    // A symlink named loop that points at itself by relative name cannot be resolved, which makes
    // the static-file route fail with 500.
    std::filesystem::create_symlink("loop", server.ui_dir() / "loop");
    zinth::test::LogCapture log;
    EXPECT_EQ(http_request(server.port(), "GET", "/loop").status, 500u);
    ASSERT_TRUE(zinth::test::wait_until([&] { return log.count("response failed") == 1; }));
    auto failed = log.with_message("response failed")[0];
    EXPECT_EQ(failed.level, zinth::log::Level::Error);
    EXPECT_EQ(failed.target, "zinth_engine::http");
    EXPECT_EQ(zinth::test::field_text(failed, "status"), "500");
    EXPECT_EQ(zinth::test::field_text(failed, "uri"), "/loop");
    EXPECT_FALSE(zinth::test::field_text(failed, "latency_ms").empty());
    EXPECT_EQ(log.count("finished processing request"), 0u);  // debug records stay filtered
}

TEST(ControlServerHttp, MalformedRequestsAreRefusedWith400) {
    ControlServer server;
    // Each request is invalid in a different place: a control byte in the target, a character not
    // allowed in a method name, and a header line without a colon.
    for (std::string raw : {"GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n", "G@T / HTTP/1.1\r\n\r\n",
                            "GET / HTTP/1.1\r\nBad Header\r\n\r\n"}) {
        std::string reply = zinth::test::raw_exchange(server.port(), raw);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << raw << " -> " << reply;
    }
}

// An upload refused before its body is read: the client is still sending when the answer
// leaves, and the answer must reach it rather than a reset of the connection.
TEST(ControlServerHttp, AnAnswerGivenBeforeTheBodyIsReadReachesTheClient) {
    ControlServer server;
    // 32 MiB of body, sent from its own thread so the main thread can read the reply while the
    // write is still under way.
    const std::string body(32 << 20, 'x');
    const std::string head =
        "POST /api/media/import HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), server.port()});
    // The sender ignores write errors, since the server may stop reading once it has answered, and
    // then shuts down its sending side.
    std::thread sender([&] {
        boost::system::error_code ignored;
        boost::asio::write(socket, std::array{boost::asio::buffer(head), boost::asio::buffer(body)}, ignored);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    });
    // The reply is read until EOF or any error; read_some returns 0 bytes on error, so the last
    // append adds nothing.
    std::string reply;
    boost::system::error_code ec;
    std::array<char, 4096> chunk;
    while (!ec) reply.append(chunk.data(), socket.read_some(boost::asio::buffer(chunk), ec));
    sender.join();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << ec.message() << ": " << reply;
    EXPECT_NE(reply.find("media imports are limited to the local control surface"), std::string::npos);
}

// Bodies over 2 GiB are refused from their declared length, before any of them is read.
TEST(ControlServerHttp, ADeclaredBodyOverTheLimitIsRefused) {
    ControlServer server;
    struct Case {
        std::string request_line, origin;
        std::string answer;  // start of the reply
        std::string body_text;
    };
    // 2^31 + 1 = 2147483649 bytes, one over the 2 GiB limit. No body bytes follow the header at
    // all, so any refusal must come from the declared length.
    const std::string limit_plus_one = std::to_string((std::uint64_t{1} << 31) + 1);
    // On the import route, a local Origin gets the multipart 400 and a foreign one gets 403, not
    // 413; the other route answers 413.
    const Case cases[] = {
        {"POST /api/media/import", "http://127.0.0.1:5173", "HTTP/1.1 400 ", "Error parsing `multipart/form-data` request"},
        {"POST /api/media/import", "http://evil.example", "HTTP/1.1 403 ", "limited to the local control surface"},
        {"POST /api/health", "", "HTTP/1.1 413 ", ""},
    };
    for (const Case& c : cases) {
        std::string head = c.request_line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                           "boundary=b\r\nContent-Length: " + limit_plus_one + "\r\n";
        if (!c.origin.empty()) head += "Origin: " + c.origin + "\r\n";
        head += "\r\n";
        std::string reply = zinth::test::raw_exchange(server.port(), head);
        EXPECT_TRUE(reply.starts_with(c.answer)) << c.request_line << " -> " << reply;
        EXPECT_NE(reply.find(c.body_text), std::string::npos) << reply;
    }
    // No refused import may leave a thumbnail behind.
    EXPECT_TRUE(std::filesystem::is_empty(server.state().media.root() / ".thumbnails"));
}

// DNS rebinding: a page on another name that resolves to 127.0.0.1 sends that name as Host.
TEST(ControlServerHttp, AHostOtherThanALoopbackNameIsRefusedOnEveryRouteWithoutALogRecord) {
    ControlServer server;
    write_file(server.ui_dir() / "index.html", "<p>surface</p>");
    write_file(server.thumbnail_dir() / "clip-1.jpg", "thumb");
    // A preview frame and files are set up so that each route gives its normal status when the
    // Host is a loopback name.
    server.state().preview->write([](auto& p) { p.jpeg = std::make_shared<const std::vector<std::uint8_t>>(3, 0xff); });
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* method;
        const char* target;
        unsigned status;  // with a loopback Host
    };
    const Case routes[] = {
        {"GET", "/api/health", 200},      {"GET", "/api/state", 200},
        {"GET", "/api/preview.jpg", 200}, {"HEAD", "/api/preview.jpg", 200},
        {"GET", "/media/thumbnails/clip-1.jpg", 200}, {"GET", "/", 200},
        {"GET", "/no/such/file", 404},    {"POST", "/api/media/import", 400},
        {"GET", "/api/ws", 400},          {"DELETE", "/api/state", 405},
    };
    zinth::test::LogCapture log;
    for (const auto& route : routes) {
        // Each of these three Host forms must get the route's normal status.
        for (const std::string& host : std::vector<std::string>{"localhost:" + port, "127.0.0.1", "[::1]:" + port})
            EXPECT_EQ(http_request(server.port(), route.method, route.target, {{"Host", host}}).status, route.status)
                << route.method << " " << route.target << " Host: " << host;
        // Each of these is refused with 403, an empty body and content-length 0: a foreign name, a
        // name that starts with localhost, an upper-case LOCALHOST, another 127/8 address,
        // userinfo before localhost, and an empty Host.
        for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "localhost.evil.example",
                                                                 "LOCALHOST:" + port, "127.0.0.2",
                                                                 "user@localhost:" + port, ""}) {
            auto reply = http_request(server.port(), route.method, route.target, {{"Host", host}});
            EXPECT_EQ(reply.status, 403u) << route.method << " " << route.target << " Host: " << host;
            EXPECT_TRUE(reply.body.empty());
            EXPECT_EQ(reply.header("content-length"), "0");
        }
    }
    // A second Host field cannot smuggle a foreign name past the check.
    EXPECT_TRUE(zinth::test::raw_exchange(server.port(), "GET /api/state HTTP/1.1\r\nHost: localhost\r\n"
                                                         "Host: evil.example\r\n\r\n")
                    .starts_with("HTTP/1.1 403 "));
    // A request without Host is served as before.
    auto bare = zinth::test::raw_exchange(server.port(), "GET /api/health HTTP/1.0\r\n\r\n");
    // An HTTP/1.0 request without Host gets an HTTP/1.0 status line.
    EXPECT_TRUE(bare.starts_with("HTTP/1.0 200 ")) << bare;

    // The WebSocket upgrade too, even from a trusted origin.
    zinth::test::HttpReply refusal;
    // connect fills `refusal` with the reply to the rejected handshake.
    EXPECT_FALSE(WsClient::connect(server.port(), {{"Host", "evil.example:" + port}, {"Origin", "http://localhost"}},
                                   &refusal));
    EXPECT_EQ(refusal.status, 403u);
    EXPECT_TRUE(refusal.body.empty());
    // Held open until the log is read: a client gone meanwhile may leave a receive warning.
    auto session = WsClient::connect(server.port(), {{"Host", "localhost:" + port}});
    EXPECT_TRUE(session);
    // No route, accepted or refused, may have written a log record while the capture was active.
    EXPECT_TRUE(log.events().empty());
}

// A client that has not sent a whole request header within the deadline (shortened here from
// 30 s) loses its connection, whether it sends nothing, trickles bytes that never finish the
// header, or goes quiet after an answered request. A prompt request is answered.
TEST(ControlServerHttp, AConnectionWithoutAWholeHeaderBeforeTheDeadlineIsClosed) {
    // The header deadline is cut to 300 ms, while the progress deadline stays at its default.
    ControlServer server(zinth::test::short_deadlines(std::chrono::milliseconds(300),
                                                      zinth::engine::server::DEFAULT_PROGRESS_TIMEOUT));
    asio::io_context io;
    auto connect = [&] { return connect_to(io, server.port()); };

    auto silent = connect();
    // Empty means the server closed the connection; "timed out" would mean only the receive guard
    // ended the wait.
    EXPECT_EQ(rest_of(*silent), "");

    auto trickling = connect();
    std::atomic<bool> stop{false};
    // The partial header is more than 400 bytes sent one every 50 ms, over 20 s in all, so it
    // cannot finish within the 300 ms deadline; `stop` ends the thread once the server has closed.
    std::thread trickle([&] {
        const std::string partial = "GET /api/health HTTP/1.1\r\nX-Slow: " + std::string(400, 'a');
        boost::system::error_code ec;
        for (std::size_t i = 0; i < partial.size() && !ec && !stop; ++i) {
            asio::write(*trickling, asio::buffer(&partial[i], 1), ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_EQ(rest_of(*trickling), "");
    stop = true;
    trickle.join();

    auto kept_alive = connect();
    // After answering, the server closes the kept-alive connection when no new header arrives
    // within the deadline, so rest_of returns the answer instead of timing out.
    asio::write(*kept_alive, asio::buffer(std::string("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    auto answered = rest_of(*kept_alive);
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 ")) << answered;
    EXPECT_NE(answered.find("\"status\":\"ok\""), std::string::npos);

    // A fresh request still works after the three closed connections.
    EXPECT_EQ(http_request(server.port(), "GET", "/api/health").status, 200u);
}

// After the header, a body that stops coming and an answer that the client stops taking
// close the connection once they have made no progress for the deadline.
TEST(ControlServerHttp, ABodyOrAnAnswerWithoutProgressBeforeTheDeadlineClosesTheConnection) {
    // Only the progress deadline is short here; the 30 s header deadline is far beyond the test's
    // waits.
    ControlServer server(zinth::test::short_deadlines(std::chrono::seconds(30),
                                                      std::chrono::milliseconds(300)));
    // A 32 MiB file, so that sending it stalls once the client stops reading.
    write_file(server.ui_dir() / "big.bin", std::string(32u << 20, 'x'));
    asio::io_context io;

    // Each request declares a 100-byte body that is never sent. Whatever the route answers, the
    // server must close the connection before the receive guard expires.
    for (const char* target : {"/api/health", "/index.html", "/api/media/import"}) {
        auto stalled = connect_to(io, server.port());
        std::string method = std::string(target) == "/api/media/import" ? "POST" : "GET";
        asio::write(*stalled, asio::buffer(method + " " + target +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                                           "boundary=b\r\nContent-Length: 100\r\n\r\n"));
        EXPECT_NE(rest_of(*stalled), "timed out") << target;
    }

    // A client that asks for a large file and never reads it.
    auto not_reading = connect_to(io, server.port());
    asio::write(*not_reading, asio::buffer(std::string("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    // The client never reads, so the server must drop the connection by itself; the count is
    // polled until the server holds none.
    EXPECT_TRUE(zinth::test::wait_until([&] { return zinth::test::open_server_connections(server.port()) == 0; }));
    EXPECT_EQ(http_request(server.port(), "GET", "/api/health").status, 200u);
}

TEST(ControlServerHttp, StaticFilesAreStreamedWhole) {
    ControlServer server;
    // The bytes follow i*7 mod 251. Since 251 is prime, the pattern does not repeat at any
    // power-of-two offset, so a lost, repeated or reordered chunk would show as a mismatch.
    std::string bytes(5u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    write_file(server.ui_dir() / "clip.bin", bytes);
    auto reply = http_request(server.port(), "GET", "/clip.bin");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-length"), std::to_string(bytes.size()));
    // EXPECT_TRUE on == avoids printing two 5 MiB strings when they differ.
    EXPECT_TRUE(reply.body == bytes);
    auto head = http_request(server.port(), "HEAD", "/clip.bin");
    EXPECT_EQ(head.header("content-length"), std::to_string(bytes.size()));
    EXPECT_TRUE(head.body.empty());
}

// Connections beyond the cap are answered 503 at once and closed, so that the engine keeps
// descriptors of its own; one freed slot lets the next client in.
TEST(ControlServerHttp, ConnectionsBeyondTheCapAre503) {
    using zinth::engine::server::MAX_CONNECTIONS;
    // Each connection takes two descriptors in this one process, the client end and the server
    // end, plus headroom; the test is skipped when allow_descriptors cannot grant that many.
    if (!zinth::test::allow_descriptors(2 * MAX_CONNECTIONS + 256)) GTEST_SKIP() << "descriptor limit too low";
    ControlServer server;
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
    for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) idle.push_back(connect_to(io, server.port()));
    // The server must have accepted every idle connection before the extra one is tried; otherwise
    // the extra request could take a free slot.
    ASSERT_TRUE(zinth::test::wait_until([&] { return zinth::test::open_server_connections(server.port()) == MAX_CONNECTIONS; }));

    auto refused = http_request(server.port(), "GET", "/api/health");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_TRUE(refused.body.empty());

    // Closing one idle connection frees its slot; the request is retried until the server has
    // noticed and answers 200.
    idle.pop_back();
    EXPECT_TRUE(zinth::test::wait_until([&] { return http_request(server.port(), "GET", "/api/health").status == 200u; }));
}

TEST(ControlServerHttp, HeadOnTheWebSocketRouteIs405) {
    ControlServer server;
    // The WebSocket route allows only GET, so HEAD is not served like GET there.
    auto reply = http_request(server.port(), "HEAD", "/api/ws");
    EXPECT_EQ(reply.status, 405u);
    EXPECT_EQ(reply.header("allow"), "GET");
}

TEST(ControlServerHttp, ListensOnIpv4LoopbackOnlyAndASecondServerOnThePortStops) {
    ControlServer server;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket v6(io);
    boost::system::error_code ec;
    // Connecting to the IPv6 loopback must fail, since the server binds only IPv4 loopback.
    v6.connect({boost::asio::ip::address_v6::loopback(), server.port()}, ec);
    EXPECT_TRUE(ec) << "something answers on [::1]";

    zinth::test::LogCapture log;
    // spawn on an occupied port still returns a server, but one without a port, and it logs a
    // single error record that names the bind failure.
    auto second = zinth::engine::server::ControlServer::spawn(server.state(), server.ui_dir(), server.port());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->port(), std::nullopt);
    ASSERT_EQ(log.count("control server stopped"), 1u);
    auto stopped = log.with_message("control server stopped")[0];
    EXPECT_EQ(stopped.level, zinth::log::Level::Error);
    EXPECT_EQ(stopped.target, "zinth_engine::server");
    EXPECT_NE(zinth::test::field_text(stopped, "error").find("Address already in use"), std::string::npos);
    // The first server still serves.
    EXPECT_EQ(http_request(server.port(), "GET", "/api/health").status, 200u);
}

// While it lives, this process runs under a user id that no other process has, with its count
// of threads capped at those it has plus `more`: the kernel refuses the next one (EAGAIN), as on
// a machine out of threads. Only root may take another user's id; it keeps its own as the saved
// id to come back.
class ThreadCap {
public:
    // Saves the current limit for the destructor. setresuid keeps 0 as the saved user id so the
    // process can switch back later. RLIMIT_NPROC counts threads per real user, so the cap is this
    // process's threads already under the new id plus `more`.
    explicit ThreadCap(std::size_t more) {
        ::getrlimit(RLIMIT_NPROC, &saved_);
        // Adding the pid to a fixed base gives each test process its own id.
        const auto uid = static_cast<uid_t>(0x7ff00000u + static_cast<unsigned>(::getpid()));
        if (::setresuid(uid, uid, 0) != 0) throw std::runtime_error("setresuid failed");
        rlimit cap = saved_;
        cap.rlim_cur = threads_of(uid) + more;
        ::setrlimit(RLIMIT_NPROC, &cap);
    }
    ThreadCap(const ThreadCap&) = delete;
    ThreadCap& operator=(const ThreadCap&) = delete;
    // The limit is restored only if switching back to root succeeds; copying is deleted so this
    // happens once.
    ~ThreadCap() {
        if (::setresuid(0, 0, 0) == 0) ::setrlimit(RLIMIT_NPROC, &saved_);
    }

private:
    // The threads of this process that the kernel counts for `uid`: a thread that a sanitizer
    // started by itself keeps its own id.
    static std::size_t threads_of(uid_t uid) {
        // Reads the Uid: line of each task's status file; stoul skips the leading tab, parses the
        // first field (the real user id) and stops at the next whitespace.
        std::size_t n = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream status(task.path() / "status");
            std::string line;
            while (std::getline(status, line)) {
                if (!line.starts_with("Uid:")) continue;
                n += std::stoul(line.substr(4)) == uid;
                break;
            }
        }
        return n;
    }

    rlimit saved_{};
};

// A runtime that cannot start its threads stops the server before it listens; the thread's
// word on standard error names every step down to the system's reason.
TEST(ControlServerHttp, ARuntimeThatCannotStartStopsTheServerAndTellsTheWholeCause) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can take a user id of its own";
    // The threadsafe style runs the death test in a freshly started child, so the thread cap and
    // the change of user id never reach the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto serve_out_of_threads = [] {
        {
            zinth::test::TempDir dir;
            auto state = zinth::test::make_shared_state(dir / "data");
            ThreadCap cap(1);  // the server's own thread, and none of its runtime's
            auto server = zinth::engine::server::ControlServer::spawn(state, dir / "ui", 0);
            if (!server || server->port()) std::exit(1);
        }
        std::exit(0);
    };
    // The expected standard error is a regular expression, so its parentheses are escaped; it must
    // show each context level down to the OS message.
    EXPECT_EXIT(serve_out_of_threads(), testing::ExitedWithCode(0),
                "create control-server runtime: spawn control-server worker thread: "
                "Resource temporarily unavailable \\(os error 11\\)");
}

}  // namespace
