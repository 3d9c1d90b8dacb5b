#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wait.hpp"

// A small blocking HTTP/1.1 and WebSocket client on 127.0.0.1 for tests of the control server.
namespace zinth::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    bool has(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One request on a fresh connection. A HEAD request reads no body. A "Host" among `headers`
// replaces the default "127.0.0.1:{port}".
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = {});

// Sends `bytes` as they are on a fresh connection and gives everything the server sends back
// until it closes the connection (or 30 s pass without a byte).
std::string raw_exchange(std::uint16_t port, const std::string& bytes);

// A WebSocket client session.
class WsClient {
public:
    // Opens /api/ws (or `target`); on a refused handshake gives nullopt and the refusal.
    static std::optional<WsClient> connect(std::uint16_t port, const Headers& headers = {}, HttpReply* refusal = nullptr,
                                           const std::string& target = "/api/ws");
    WsClient(WsClient&&) noexcept;
    WsClient& operator=(WsClient&&) noexcept;
    ~WsClient();

    // The next text message; throws on a timeout or a closed session.
    std::string read(std::chrono::milliseconds timeout = WAIT_LIMIT);
    // True when the server ended the session (read gives end of stream or an error).
    bool closed_by_server(std::chrono::milliseconds timeout = WAIT_LIMIT);
    void send_text(const std::string& text);
    void send_binary(const std::string& bytes);
    void ping();
    // Pongs seen so far; control frames are read while a read waits for a message.
    std::size_t pongs() const;
    // Sends raw bytes on the connection below the WebSocket layer.
    void send_raw(const std::string& bytes);
    void close();

    std::string subprotocol() const { return subprotocol_; }
    // Bytes that have arrived from the server and wait to be read.
    std::size_t bytes_waiting() const;
    // The code of the server's close frame once closed_by_server has seen it; 0 without one.
    std::uint16_t close_code() const;

private:
    struct Impl;
    explicit WsClient(std::unique_ptr<Impl> impl);
    std::optional<boost::system::error_code> read_for(std::chrono::milliseconds timeout);
    std::unique_ptr<Impl> impl_;
    std::string subprotocol_;
};

}  // namespace zinth::test
