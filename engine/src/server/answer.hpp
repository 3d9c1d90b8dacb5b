#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zinth::engine::server {

// One HTTP answer as the handlers build it, kept free of the HTTP library so that handlers and
// their tests need no Beast. The body bytes are shared, never copied: `owner` keeps them alive
// until the answer has been written.
struct Answer {
    unsigned status = 200;
    // Headers of the answer's own; the server adds Content-Length (except for 1xx, 204, 304).
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<const void> owner;
    std::string_view body;
    // For HEAD answers that skip reading a file: the length the body would have had; for
    // answers streamed from `file`, the length to send.
    std::size_t declared_length = 0;
    bool length_declared = false;
    // A descriptor (kept open by `owner`) whose first declared_length bytes are the body,
    // sent in chunks in place of `body`; -1 for none.
    int file = -1;

    static Answer empty(unsigned status) {
        Answer a;
        a.status = status;
        return a;
    }
    static Answer text(unsigned status, std::string content_type, std::string bytes) {
        Answer a;
        a.status = status;
        a.headers.emplace_back("Content-Type", std::move(content_type));
        auto shared = std::make_shared<const std::string>(std::move(bytes));
        a.body = *shared;
        a.owner = std::move(shared);
        return a;
    }
    static Answer json(unsigned status, std::string bytes) {
        return text(status, "application/json", std::move(bytes));
    }

    // The header's value, or an empty view when absent (names compared case-insensitively).
    std::string_view header(std::string_view name) const;
};

}  // namespace zinth::engine::server
